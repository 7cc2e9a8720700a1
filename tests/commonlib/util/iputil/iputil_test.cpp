/*
 * Checks IPv4 conversion between a 32-bit integer, four bytes with the highest first, and dotted
 * text, by running the same rows through the conversions. It then pins down how loosely text is
 * parsed and how byte arrays of the wrong length are treated. The last test reads the real
 * addresses of the machine it runs on, so it can check only their form and not fixed values.
 */
#include "commonlib/util/iputil/iputil.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <sstream>

#include "commonlib/io/decode_error.h"

namespace vondle::iputil {
namespace {

TEST(IpUtilTest, IntegersAndDottedText) {
  const struct {
    int32_t ip;
    const char* text;
  } cases[] = {
      {0x0A010203, "10.1.2.3"},
      {-1, "255.255.255.255"},
      {0, "0.0.0.0"},
      {static_cast<int32_t>(0xC0A80001u), "192.168.0.1"},
      {0x7F000001, "127.0.0.1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToStringFrInt(c.ip), c.text);
    EXPECT_EQ(ToStringInt(c.ip), c.text);
    const io::Bytes b = ToBytes(c.text);
    EXPECT_EQ(ToInt(b), c.ip) << c.text;
    EXPECT_EQ(ToString(b), c.text);
  }
}

TEST(IpUtilTest, ToBytesIsLenient) {
  // Text that does not split into four parts gives four zero bytes. Otherwise a part that is no
  // number becomes 0 and a number keeps its low eight bits: 300 - 256 = 44, and -1 becomes 255.
  const struct {
    const char* text;
    io::Bytes bytes;
  } cases[] = {
      {"", {0, 0, 0, 0}},
      {"10.1.2", {0, 0, 0, 0}},
      {"1.2.3.4.5", {0, 0, 0, 0}},
      {"10.1.x.300", {10, 1, 0, 44}},
      {"256.-1.+7.08", {0, 255, 7, 8}},
      {"1..3.4", {1, 0, 3, 4}},
      {" 1.2.3.4", {0, 2, 3, 4}},
      {"1.2.3.99999999999999999999", {1, 2, 3, 0}},  // beyond 64 bits: not a number
      {"...", {0, 0, 0, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(ToBytes(c.text), c.bytes) << c.text;
}

TEST(IpUtilTest, ShortArraysAreFaultsEmptyOnesAreZero) {
  EXPECT_EQ(ToString({}), "0.0.0.0");
  EXPECT_EQ(ToInt({}), 0);
  const io::Bytes three = {1, 2, 3};
  EXPECT_THROW(ToString(three), io::DecodeError);
  EXPECT_THROW(ToInt(three), io::DecodeError);
  const io::Bytes five = {1, 2, 3, 4, 5};
  EXPECT_EQ(ToString(five), "1.2.3.4");
  EXPECT_EQ(ToInt(five), 0x01020304);
}

TEST(IpUtilTest, HostAddressesLeaveLoopbackOut) {
  const std::string all = GetIPsToString();
  std::stringstream ss(all);
  std::string one;
  // If the host has no address to report, the text is empty, the loop never runs and the test
  // still passes.
  while (std::getline(ss, one, ',')) {
    ASSERT_FALSE(one.empty()) << all;
    EXPECT_NE(one, "::1");
    EXPECT_NE(one.rfind("127.", 0), 0u) << one;
    unsigned char buf[16];
    const bool v4 = inet_pton(AF_INET, one.c_str(), buf) == 1;
    const bool v6 = inet_pton(AF_INET6, one.c_str(), buf) == 1;
    EXPECT_TRUE(v4 || v6) << one;
  }
  EXPECT_EQ(all.find(' '), std::string::npos);
}

}  // namespace
}  // namespace vondle::iputil

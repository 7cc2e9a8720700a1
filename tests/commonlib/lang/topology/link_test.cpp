/*
 * Checks LINK, an address with a port that also serves as a hash key, and the helpers that build
 * one from text. getIPPORT splits a text into address and port, and CreateLINK asks a resolver for
 * the address. The stub resolver fixes the answers, so the rules for IPv6, mapped addresses and
 * failed lookups can be tested without a network. A few IP literals go through the default
 * resolver.
 */
#include "commonlib/lang/topology/link.h"

#include <map>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "commonlib/util/hash/hash.h"

#include "tests/commonlib/lang/topology/stub_resolver.h"

namespace vondle::topology {
namespace {

TEST(LinkTest, ByteForm) {
  LINK l(io::Bytes{10, 0, 0, 5}, 8080);
  io::DataOutputX out;
  l.ToBytes(out);
  // The address is a Blob with length 4, and the port is a four-byte integer, highest byte first:
  // 0x1F90 is 8080.
  EXPECT_EQ(out.ToByteArray(), (io::Bytes{0x04, 0x0A, 0x00, 0x00, 0x05, 0x00, 0x00, 0x1F, 0x90}));
  io::DataInputX in(out.ToByteArray());
  LINK back;
  back.ToObject(in);
  EXPECT_TRUE(back.Equals(l));
  EXPECT_EQ(back.ToString(), "10.0.0.5:8080");
}

TEST(LinkTest, EqualsIncludeAndHash) {
  const LINK any(io::Bytes{10, 0, 0, 5}, 0);
  const LINK web(io::Bytes{10, 0, 0, 5}, 80);
  const LINK alt(io::Bytes{10, 0, 0, 5}, 8080);
  // Port 0 on the including side stands for any port, while the address must still match. Equals
  // has no such wildcard.
  EXPECT_TRUE(any.Include(web));
  EXPECT_FALSE(alt.Include(web));
  EXPECT_TRUE(web.Include(web));
  EXPECT_FALSE(web.Equals(alt));
  EXPECT_FALSE(LINK(io::Bytes{10, 0, 0, 6}, 80).Include(web));
  EXPECT_TRUE(web.Equals(LINK(io::Bytes{10, 0, 0, 5}, 80)));

  // CRC-32 of the four bytes OR-ed with the port.
  const int32_t crc = hash::Hash(web.IP);
  EXPECT_EQ(web.HashCode(), crc | 80);
  // The 32-bit code is sign-extended, so a negative code fills the upper half with ones. Port -1
  // has all bits set, so OR-ing it gives -1 whatever the address.
  EXPECT_EQ(web.Hash(), static_cast<uint64_t>(static_cast<int64_t>(web.HashCode())));
  const LINK neg(io::Bytes{1, 2, 3, 4}, -1);
  EXPECT_EQ(neg.HashCode(), -1);
  EXPECT_EQ(neg.Hash(), ~uint64_t{0});
}

TEST(LinkTest, EqualsAnotherKindOfKeyFaults) {
  struct OtherKey final : hmap::LinkedKey {
    bool Equals(const hmap::LinkedKey&) const override { return false; }
    uint64_t Hash() const override { return 0; }
  };
  const LINK l(io::Bytes{1, 2, 3, 4}, 5);
  const hmap::LinkedKey& same = LINK(io::Bytes{1, 2, 3, 4}, 5);
  EXPECT_TRUE(l.Equals(same));
  // Another key type is an error, not merely unequal, so LINK keys must not be mixed with other
  // kinds where Equals may be called.
  EXPECT_THROW(l.Equals(static_cast<const hmap::LinkedKey&>(OtherKey())), std::invalid_argument);
}

TEST(LinkTest, ToStringOfOddAddress) {
  EXPECT_EQ(LINK(io::Bytes{}, 9).ToString(), "0.0.0.0:9");
  EXPECT_EQ(LINK(io::Bytes{1, 2, 3}, 9).ToString(), "0.0.0.0:9");
  EXPECT_EQ(LINK().ToString(), "0.0.0.0:0");
}

TEST(LinkTest, CreateLinkResolves) {
  StubResolver r;
  r.Add("10.0.0.5", {{10, 0, 0, 5}});
  r.Add("db.local", {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, {10, 0, 0, 7}});
  r.Add("mapped", {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 192, 168, 1, 2}});
  // This name resolves, with an empty address list, and so keeps its port, unlike a name missing
  // from the table.
  r.Add("empty", {});

  EXPECT_EQ(CreateLINK("10.0.0.5", 80, r).ToString(), "10.0.0.5:80");
  // Only the first address counts; an IPv6 one leaves 0.0.0.0 but keeps the port.
  EXPECT_EQ(CreateLINK("db.local", 1433, r).ToString(), "0.0.0.0:1433");
  // An IPv4-mapped IPv6 address, with ten zeros and two 0xFF in front, is reduced to its last four
  // bytes.
  EXPECT_EQ(CreateLINK("mapped", 5, r).ToString(), "192.168.1.2:5");
  EXPECT_EQ(CreateLINK("empty", 5, r).ToString(), "0.0.0.0:5");
  // A name that does not resolve gives port 0 whatever port was given.
  const LINK none = CreateLINK("no.such.host", 80, r);
  EXPECT_EQ(none.IP, (io::Bytes{0, 0, 0, 0}));
  EXPECT_EQ(none.Port, 0);
}

TEST(LinkTest, SystemResolverTakesLiterals) {
  // IP literals never leave the host.
  EXPECT_EQ(CreateLINK("10.1.2.3", 7).ToString(), "10.1.2.3:7");
  EXPECT_EQ(CreateLINK("::ffff:10.1.2.3", 7).ToString(), "10.1.2.3:7");
  EXPECT_EQ(CreateLINK("::1", 7).ToString(), "0.0.0.0:7");
  // With brackets the text is not taken as a literal and ends like a failed lookup, with port 0;
  // ::1 above resolves and keeps its port.
  EXPECT_EQ(CreateLINK("[::]", 7).ToString(), "0.0.0.0:0");
}

TEST(LinkTest, GetIpPort) {
  struct Case {
    const char* text;
    bool ok;
    const char* ip;
    const char* port;
  } cases[] = {
      {"10.0.0.5:80", true, "10.0.0.5", "80"},
      {"[::]:80", true, "[::]", "80"},
      {"[::1]:1433", true, "[::1]", "1433"},
      {"10.0.0.5.80", true, "10.0.0.5", "80"},
      {"host:", true, "host", ""},
      {"localhost", false, "", ""},
      {"", false, "", ""},
  };
  for (const auto& c : cases) {
    // The split is at the last colon, so [::1]:1433 gives [::1] and 1433 with the brackets kept.
    // Without a colon the last dot serves: 10.0.0.5.80 gives port 80. With neither there is no
    // result.
    auto ipo = getIPPORT(c.text);
    ASSERT_EQ(ipo.has_value(), c.ok) << c.text;
    if (!ipo) continue;
    EXPECT_EQ(ipo->IP, c.ip) << c.text;
    EXPECT_EQ(ipo->Port, c.port) << c.text;
  }
  EXPECT_TRUE((IPO{"[::1]", "1"}).IsIPv6());
  EXPECT_FALSE((IPO{"", "1"}).IsIPv6());
  EXPECT_TRUE((IPO{"127.0.0.1", "1"}).IsLocal127());
  EXPECT_FALSE((IPO{"127.0.0.2", "1"}).IsLocal127());
}

}  // namespace
}  // namespace vondle::topology

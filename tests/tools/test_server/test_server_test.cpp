// The test collection server's own access-key and cipher code, checked
// against the agent's: the two are written apart, so they must agree on
// the shared rule without sharing an implementation.
#include "tools/test_server/test_server.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "app/lang/license/license.h"
#include "app/util/crypto/cypher.h"
#include "tests/support/app/scratch_dir.h"

namespace vondle::testserver {
namespace {

TEST(TestServerKey, TheAgentParsesTheServersAccessKey) {
  const std::vector<uint8_t> key = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17};
  // The last code, 2 to the power 40, does not fit in 32 bits, so a key format that cut the code
  // short would fail here. The 17-byte key likewise shows that an odd length survives.
  for (int64_t pcode : {int64_t{1}, int64_t{4242}, int64_t{1} << 40}) {
    const license::AccessKey k = license::Parse(TestServer::MakeAccessKey(pcode, key));
    EXPECT_EQ(k.Pcode, pcode);
    EXPECT_EQ(std::vector<uint8_t>(k.SecurityKey.begin(), k.SecurityKey.end()), key);
  }
}

TEST(TestServerCipher, AgreesWithTheAgentsCipherAtEveryLevel) {
  const std::vector<uint8_t> key = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  for (int32_t level : {0, 128, 192, 256}) {
    // The lengths cover empty input, a single byte, exactly 16 bytes and sizes that are not
    // multiples of 16.
    for (size_t n : {size_t{0}, size_t{1}, size_t{16}, size_t{47}, size_t{100}}) {
      std::vector<uint8_t> data(n);
      // The pattern wraps at 256 (i = 20 gives 261, stored as 5) but repeats no byte within 100,
      // so swapped or repeated blocks would show.
      for (size_t i = 0; i < n; ++i) data[i] = static_cast<uint8_t>(i * 13 + 1);
      const auto agent = crypto::NewCypher(key, 0, level)->Encrypt(data);
      ASSERT_TRUE(agent.has_value());
      EXPECT_EQ(ServerEncrypt(key, level, data), *agent) << level << " " << n;
      const auto back = ServerDecrypt(key, level, *agent);
      ASSERT_TRUE(back.has_value());
      std::vector<uint8_t> want = data;
      // Decryption may return more bytes than went in; the expected data is extended with zeros to
      // that length, so the extra bytes must all be zero.
      want.resize(back->size(), 0);
      EXPECT_EQ(*back, want);
    }
  }
  EXPECT_FALSE(ServerDecrypt(key, 128, std::vector<uint8_t>(15)).has_value());
}

TEST(TestServerConf, WritesAHomeThatPointsAtIt) {
  vondle::testing::ScratchDir dir;
  ServerOptions o;
  o.level = 256;
  o.hosts = {"127.0.0.1", "127.0.0.2"};
  TestServer server(o);
  ASSERT_TRUE(server.WriteConf(dir.path(), "auto_oname_enabled=true\n"));
  std::ifstream f(dir.path() + "/vondle.conf");
  std::stringstream text;
  text << f.rdbuf();
  // Comparing the whole text fixes the order of the lines, the '/' between hosts and the place of
  // the extra text at the end.
  EXPECT_EQ(text.str(), "accesskey=" + server.AccessKey() +
                            "\nvondle.server.host=127.0.0.1/127.0.0.2\nvondle.server.port=" +
                            std::to_string(server.Port()) +
                            "\ncypher_level=256\nauto_oname_enabled=true\n");
}

TEST(TestServerListen, RefusesAddressesBeyondLoopback) {
  ServerOptions o;
  o.hosts = {"10.0.0.1"};
  // The refusal must come from the constructor itself, so no server object ever exists for such an
  // address.
  EXPECT_THROW(TestServer{o}, std::invalid_argument);
}

}  // namespace
}  // namespace vondle::testserver

// Runs the cipher, access-key and parameter-key code with known keys over
// their success and failure paths, then searches every log line of the run
// for the keys: raw, in hex of either case, as access-key groups, and as the
// hide value's digits.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/agent/config/config_store.h"
#include "app/agent/secure/param_security.h"
#include "app/agent/secure/security_master.h"
#include "app/lang/license/license.h"
#include "app/util/crypto/cypher.h"
#include "app/util/logutil/logutil.h"
#include "commonlib/io/data_output_x.h"
#include "commonlib/io/decode_error.h"
#include "commonlib/util/dateutil/clock.h"
#include "commonlib/util/hexa32/hexa32.h"
#include "tests/support/app/config_env.h"
#include "tests/support/app/stdout_capture.h"

namespace vondle::secure {
namespace {

using Bytes = std::vector<uint8_t>;

std::string HexOf(const Bytes& b, bool upper) {
  static const char lower_digits[] = "0123456789abcdef";
  static const char upper_digits[] = "0123456789ABCDEF";
  const char* d = upper ? upper_digits : lower_digits;
  std::string s;
  for (uint8_t x : b) {
    s += d[x >> 4];
    s += d[x & 15];
  }
  return s;
}

// The access-key text of a project code (a 4-byte Decimal) and a key.
std::string AccessKeyText(int32_t pcode, const Bytes& key, std::vector<std::string>* groups) {
  Bytes raw = {4,
               static_cast<uint8_t>(pcode >> 24),
               static_cast<uint8_t>(pcode >> 16),
               static_cast<uint8_t>(pcode >> 8),
               static_cast<uint8_t>(pcode),
               static_cast<uint8_t>(key.size())};
  raw.insert(raw.end(), key.begin(), key.end());
  while (raw.size() % 8 != 0) raw.push_back(0);
  std::string text;
  for (size_t i = 0; i < raw.size(); i += 8) {
    uint64_t v = 0;
    for (size_t j = 0; j < 8; ++j) v = (v << 8) | raw[i + j];
    groups->push_back(hexa32::ToString32(static_cast<int64_t>(v)));
    if (!text.empty()) text += '-';
    text += groups->back();
  }
  return text;
}

TEST(KeyLogTest, NoKeyMaterialReachesTheLog) {
  logutil::SetLogInterval(0);
  const Bytes master = {0xC0, 0xFF, 0xEE, 0x11, 0x5E, 0xC2, 0xE7, 0x4B,
                        0x9A, 0x3D, 0x71, 0x0F, 0xA5, 0x5A, 0xE1, 0x1E};
  Bytes session(32);
  for (size_t i = 0; i < session.size(); ++i) session[i] = static_cast<uint8_t>(0x80 + i * 7);
  const int32_t hide = static_cast<int32_t>(0x7E1A9C3Bu);
  const std::string param_key = "Pk-7e1a9c3b-secret";
  std::vector<std::string> groups;
  const std::string access_key = AccessKeyText(424242, master, &groups);
  const int32_t transfer = static_cast<int32_t>(0x3C5A9E71u);

  // The identity over a configuration of its own.
  testing::ConfigEnv env;
  env.ClearKeyVariables();
  for (const char* v : {"vondle.ip", "vondle.port", "vondle.hostname", "vondle.type",
                        "vondle.process", "vondle.docker", "vondle.ips", "vondle.name",
                        "vondle.oid", "vondle.oname", "vondle.linux_uuid"}) {
    env.Unset(v);
  }
  env.WriteConf("cypher_level=128\naccesskey=" + access_key + "\n", 1000);
  dateutil::ManualClock clock;
  conf::ObserverRegistry observers;

  char tmpl[] = "/tmp/vondle_keylog_XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::filesystem::path home = tmpl;

  std::string log;
  {
    const testsupport::StdoutCapture capture;
    // The access key, good and spoilt in each way the parse refuses; the
    // callers log the fault as the identity's update does.
    const license::AccessKey parsed = license::Parse(access_key);
    EXPECT_EQ(Bytes(parsed.SecurityKey.begin(), parsed.SecurityKey.end()), master);
    for (const std::string& bad : {access_key + "-", access_key + "!", groups[0] + "-" + groups[1],
                                   access_key + "-q", "x" + access_key.substr(1), groups[0]}) {
      try {
        license::Parse(bad);
      } catch (const io::DecodeError& e) {
        logutil::Println("KX10801", " Recover ", e);
      }
    }

    // The master and session ciphers over every path that logs.
    for (int32_t level : {0, 64, 128, 192, 256}) {
      crypto::Cypher m(master, 0, level);
      crypto::Cypher s(session, hide, level);
      for (const crypto::Cypher* c : {&m, &s}) {
        const Bytes plain(40, 0x33);
        const auto enc = c->Encrypt(plain);
        if (enc) {
          const auto dec = c->Decrypt(*enc);
          EXPECT_TRUE(dec.has_value());
        }
        c->Decrypt(Bytes(20, 0));
        Bytes odd(17, 1);
        c->EncryptInPlace(odd);
        c->DecryptInPlace(odd);
        c->Hide(odd);
      }
    }

    // The parameter key: from paramkey.txt, then a blank entry, then a file
    // that cannot be read.
    std::ofstream(home / "paramkey.txt") << param_key << "\n";
    ParamSecurity ps(ParamSecurityOptions{home.string()});
    ps.Reload();
    EXPECT_EQ(ps.Key()->key, param_key);
    std::ofstream(home / "security.conf", std::ios::trunc) << "paramkey =  \n";
    std::filesystem::last_write_time(
        home / "security.conf",
        std::filesystem::file_time_type::clock::now() + std::chrono::seconds(5));
    ps.Reload();
    std::filesystem::remove(home / "security.conf");
    std::filesystem::create_directory(home / "security.conf");
    ps.Reload();

    // The identity: the access key at creation, then spoilt; a decision; key
    // resets that succeed and that fail.
    agentconfig::ConfigStore store(env.Options({"vondle"}, &clock, &observers));
    SecurityMasterOptions o;
    o.source = &store;
    o.lookup = [&](std::string_view k) { return store.LookupRawValue(k); };
    o.file_value = [&](std::string_view k) { return store.FileValue(k); };
    o.set_values = [&](const std::map<std::string, std::string>& v) {
      store.SetValues(v, agentconfig::Origin::kLocal);
    };
    o.observers = &observers;
    SecurityMaster sm(o);
    EXPECT_EQ(sm.PCODE(), 424242);
    env.WriteConf("cypher_level=128\naccesskey=" + access_key + "-q\n", 1001);
    clock.Advance(3000);
    store.Reload();
    EXPECT_EQ(sm.PCODE(), 424242);
    sm.DecideAgentOnameOid("127.0.0.1");
    io::DataOutputX answer;
    answer.WriteInt(transfer).WriteBlob(session).WriteInt(hide).WriteInt(0x7F000001);
    const crypto::Cypher mc(master, 0, 128);
    const Bytes sealed = *mc.Encrypt(answer.ToByteArray());
    SecuritySession ss;
    UpdateNetCypherKey(sm, ss, sealed, 128);
    EXPECT_EQ(ss.TRANSFER_KEY(), transfer);
    for (size_t n : {size_t{0}, size_t{16}, sealed.size() - 1}) {
      try {
        UpdateNetCypherKey(sm, ss, io::ByteSpan(sealed.data(), n), 128);
      } catch (const io::DecodeError& e) {
        logutil::Println("KX10801", " Recover ", e);
      }
    }
    try {
      UpdateNetCypherKey(sm, ss, answer.ToByteArray(), 0);
      UpdateNetCypherKey(sm, ss, io::ByteSpan(answer.ToByteArray().data(), 9), 0);
    } catch (const io::DecodeError& e) {
      logutil::Println("KX10801", " Recover ", e);
    }
    log = capture.Text();
  }
  std::filesystem::remove_all(home);

  // The run did log: the search below looks at real lines.
  for (const char* code : {"[KX10801]", "[KX811]", "[KX812]", "[KX813]", "[KX1002]", "[KX1001]"}) {
    EXPECT_NE(log.find(code), std::string::npos) << code;
  }

  std::vector<std::string> secrets = {access_key, param_key,
                                      HexOf(Bytes(param_key.begin(), param_key.end()), false)};
  for (const Bytes* key : {&master, static_cast<const Bytes*>(&session)}) {
    secrets.emplace_back(key->begin(), key->end());
    secrets.push_back(HexOf(*key, false));
    secrets.push_back(HexOf(*key, true));
    // Half a key is a leak too.
    const Bytes half(key->begin(), key->begin() + static_cast<std::ptrdiff_t>(key->size() / 2));
    secrets.push_back(HexOf(half, false));
    secrets.push_back(HexOf(half, true));
  }
  for (const std::string& g : groups) {
    if (g.size() >= 6) secrets.push_back(g);
  }
  secrets.push_back("7e1a9c3b");
  secrets.push_back("7E1A9C3B");
  secrets.push_back(std::to_string(hide));
  secrets.push_back("3c5a9e71");
  secrets.push_back("3C5A9E71");
  secrets.push_back(std::to_string(transfer));
  for (const std::string& s : secrets) {
    EXPECT_EQ(log.find(s), std::string::npos)
        << "leaked: " << HexOf(Bytes(s.begin(), s.end()), false);
  }
}

}  // namespace
}  // namespace vondle::secure

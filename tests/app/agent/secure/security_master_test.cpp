/*
 * Drives a SecurityMaster over a configuration store on a private file, with environment variables
 * and a manual clock controlled by the Fixture. Access keys arrive by editing the file: the store
 * reloads, its observer runs update, and a new identity snapshot carries the project code, key and
 * cipher. Agent names come from the environment or from a pattern, are hashed into the object id
 * and are published back to the environment, so each fixture must start by clearing what an
 * earlier one left there. The last tests feed encoded answers to UpdateNetCypherKey, which fills a
 * SecuritySession with keys and the master with the public address, or throws and leaves both as
 * they were.
 */
#include "app/agent/secure/security_master.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "app/agent/config/config_store.h"
#include "app/util/crypto/cypher.h"
#include "app/util/logutil/logutil.h"
#include "app/util/oidutil/oidutil.h"
#include "commonlib/io/data_output_x.h"
#include "commonlib/io/decode_error.h"
#include "commonlib/util/dateutil/clock.h"
#include "commonlib/util/envutil/envutil.h"
#include "commonlib/util/hash/hash.h"
#include "commonlib/util/hexa32/hexa32.h"
#include "tests/support/app/access_key_text.h"
#include "tests/support/app/config_env.h"
#include "tests/support/app/stdout_capture.h"

namespace vondle::secure {
namespace {

using Bytes = std::vector<uint8_t>;

// The 16 bytes packed into the access keys of these tests. The same bytes build the reference
// ciphers, so a cipher taken from an access key can be checked against one made directly.
const Bytes kMasterKey = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE,
                          0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};

// Environment variables that naming writes for the whole process. One left over from an earlier
// test would matter: a published vondle.oname is taken as the configured name by the next
// decision.
constexpr const char* kPublished[] = {"vondle.ip",    "vondle.port",      "vondle.hostname",
                                      "vondle.type",  "vondle.process",   "vondle.docker",
                                      "vondle.ips",   "vondle.name",      "vondle.oid",
                                      "vondle.oname", "vondle.linux_uuid"};

// Eight lower-case hex digits with leading zeros. Going through uint32_t prints a negative id as
// its bit pattern, so -1 gives ffffffff.
std::string Hex8(int32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof(buf), "%08x", static_cast<unsigned>(static_cast<uint32_t>(v)));
  return buf;
}

// A private home and configuration file, a store without a thread, and a
// SecurityMaster over it that counts its file rewrites.
class Fixture {
 public:
  // The environment and the name parameters are cleared before the store is built, so that nothing
  // of an earlier test can reach its first load. The type is handed over as the -t argument.
  explicit Fixture(std::string conf, int type = 7) {
    logutil::SetLogInterval(0);  // every line of the run, none dropped
    env.ClearKeyVariables();
    for (const char* v : kPublished) env.Unset(v);
    oidutil::ClearParams();
    env.WriteConf(conf, 1000);
    store = std::make_unique<agentconfig::ConfigStore>(
        env.Options({"vondle", "-t", std::to_string(type)}, &clock, &observers));
  }

  // The callbacks capture this fixture and its store, so the fixture has to outlive the
  // SecurityMaster. The tests ensure it by declaring the fixture first.
  SecurityMasterOptions Options() {
    SecurityMasterOptions o;
    o.source = store.get();
    o.lookup = [this](std::string_view k) { return store->LookupRawValue(k); };
    o.file_value = [this](std::string_view k) { return store->FileValue(k); };
    // Counts the call and then really writes through the store, so a test can check both how often
    // the file was rewritten and what it holds.
    o.set_values = [this](const std::map<std::string, std::string>& v) {
      ++rewrites;
      store->SetValues(v, agentconfig::Origin::kLocal);
    };
    o.hostname = [] { return std::string("host-a"); };
    o.docker_id = [] { return std::string(); };
    // The blanks at both ends are deliberate: vondle.ips is published with them, while the hash
    // used in a name is taken of the trimmed list.
    o.local_ips = [] { return std::string(" 10.20.30.40,fe80::1 "); };
    o.observers = &observers;
    return o;
  }

  // Rewrites the file and lets the store see it (observers included).
  void Edit(std::string conf) {
    // The time is raised before use, so the first edit writes 1001 after the constructor's 1000
    // and no two versions of the file share a modification time.
    env.WriteConf(conf, ++mtime);
    clock.Advance(3000);
    store->Reload();
  }
  // Reloads with the file left as it is, for cases where just the environment changed or where
  // nothing did.
  void ReloadNow() {
    clock.Advance(3000);
    store->Reload();
  }

  testing::ConfigEnv env;
  dateutil::ManualClock clock;
  conf::ObserverRegistry observers;
  // Declared after the clock and the registry it holds pointers to, so it is destroyed before
  // them.
  std::unique_ptr<agentconfig::ConfigStore> store;
  int rewrites = 0;
  int64_t mtime = 1000;
};

TEST(SecurityMasterTest, AccessKeyFollowsTheConfiguration) {
  const std::string key1 = testing::AccessKeyText(4711, kMasterKey);
  Bytes other = kMasterKey;
  // Flips the bits of one byte, 0x10 to 0xEF, which is enough for a different key under a
  // different project code.
  other[0] ^= 0xFF;
  const std::string key2 = testing::AccessKeyText(815, other);

  Fixture f("cypher_level=128\n");
  SecurityMaster m(f.Options());
  // Without an access key there is no identity yet: code 0, no cipher, and the timed wait runs
  // out. The constructor has already registered its one observer, which the edits below depend on.
  EXPECT_EQ(m.PCODE(), 0);
  EXPECT_EQ(m.Cypher(), nullptr);
  EXPECT_FALSE(m.WaitForInitFor(0.01));
  EXPECT_EQ(f.observers.Size(), 1u);

  // The observer runs update; a new key replaces code, key and cipher.
  f.Edit("cypher_level=128\naccesskey=" + key1 + "\n");
  EXPECT_TRUE(m.WaitForInitFor(0.01));
  // This wait has no time limit, so it can return only because the key has been accepted.
  m.WaitForInit();
  ASSERT_NE(m.Cypher(), nullptr);
  EXPECT_EQ(m.PCODE(), 4711);
  // The store keeps its own copy of the code, which must follow the identity.
  EXPECT_EQ(f.store->PCODE.load(), 4711);
  EXPECT_EQ(Bytes(m.Get()->SECURE_KEY.begin(), m.Get()->SECURE_KEY.end()), kMasterKey);
  EXPECT_EQ(m.Get()->lastAccessKey, key1);
  EXPECT_EQ(m.Cypher()->Level(), 128);
  // The master cipher is the access key's: it decrypts what a cipher of
  // the same key encrypted.
  const crypto::Cypher ref(kMasterKey, 0, 128);
  const Bytes plain(32, 0x5A);
  EXPECT_EQ(m.Cypher()->Decrypt(*ref.Encrypt(plain)), plain);

  const crypto::CypherPtr first = m.Cypher();
  f.ReloadNow();
  m.update();  // same key: the cipher is kept
  // Comparing pointers rather than contents tells a kept cipher from an equal one made anew.
  EXPECT_EQ(m.Cypher(), first);

  f.Edit("cypher_level=128\naccesskey=" + key2 + "\n");
  EXPECT_EQ(m.PCODE(), 815);
  EXPECT_NE(m.Cypher(), first);

  // A key that does not parse is logged and keeps the identity.
  std::string log;
  {
    const testsupport::StdoutCapture capture;
    f.Edit("cypher_level=128\naccesskey=" + key2 + "-!\n");
    log = capture.Text();
  }
  EXPECT_NE(log.find("[KX10801]  Recover "), std::string::npos) << log;
  EXPECT_EQ(m.PCODE(), 815);
  EXPECT_EQ(f.store->PCODE.load(), 815);

  // A new level with the same key remakes the master cipher at that level.
  f.Edit("cypher_level=256\naccesskey=" + key2 + "\n");
  ASSERT_NE(m.Cypher(), nullptr);
  EXPECT_EQ(m.Cypher()->Level(), 256);
  // LookupEnv tells a variable set to an empty text from one that is not set. The fixture unset
  // this one, so the empty value was published during the test.
  EXPECT_EQ(envutil::LookupEnv("vondle.linux_uuid"), std::optional<std::string>(""));
}

TEST(SecurityMasterTest, ConfiguredNameKeepsItsBlanks) {
  Fixture f("metering_container_enabled=true\n");
  // Set after the fixture, whose constructor unsets this variable.
  f.env.Set("vondle.oname", " abcdef ");
  SecurityMaster m(f.Options());
  std::string log;
  {
    const testsupport::StdoutCapture capture;
    m.DecideAgentOnameOid("10.20.30.40");
    log = capture.Text();
  }
  const IdentityPtr id = m.Get();
  EXPECT_EQ(id->ONAME, " abcdef ");
  // The hash covers the blanks too; trimming the name on the way would give another object id.
  EXPECT_EQ(id->OID, hash::HashStr(" abcdef "));
  // One address byte per octet, the first one highest: 10, 20, 30, 40 are 0A, 14, 1E, 28.
  EXPECT_EQ(id->IP, 0x0A141E28);
  // With container metering on, MeterIP carries the object id as hex text, not an address.
  EXPECT_EQ(id->MeterIP, Hex8(id->OID));
  EXPECT_EQ(f.store->OID.load(), id->OID);
  EXPECT_EQ(envutil::Getenv("vondle.oid"), std::to_string(id->OID));
  EXPECT_EQ(envutil::Getenv("vondle.oname"), " abcdef ");
  EXPECT_NE(log.find(" ONAME:  abcdef  IP: 10.20.30.40 PID: " + std::to_string(::getpid())),
            std::string::npos)
      << log;
  // A configured name is not written to the file.
  EXPECT_EQ(f.rewrites, 0);
  EXPECT_EQ(f.env.ReadConf().find("OID"), std::string::npos);

  // Metering off: the next update clears MeterIP.
  f.Edit("metering_container_enabled=false\n");
  EXPECT_EQ(m.Get()->MeterIP, "");
  EXPECT_EQ(m.Get()->OID, hash::HashStr(" abcdef "));
}

TEST(SecurityMasterTest, PatternNameIsStoredOnceAndReusedNext) {
  Fixture f("app_process_name=P\nmetering_container_enabled=true\n");
  SecurityMaster m(f.Options());
  m.DecideAgentOnameOid("10.20.30.40");
  // Type 7 gives the prefix, 30 and 40 are the last two octets of the address, and P is
  // app_process_name.
  const std::string want = ".Net-30-40-P";
  const int32_t oid = hash::HashStr(want);
  EXPECT_EQ(m.Get()->ONAME, want);
  EXPECT_EQ(m.Get()->OID, oid);
  EXPECT_EQ(m.Get()->lastOid, oid);
  EXPECT_EQ(m.Get()->MeterIP, Hex8(oid));
  EXPECT_EQ(f.store->OID.load(), oid);
  EXPECT_EQ(envutil::Getenv("vondle.oname"), want);
  // One rewrite stores the new id in the file as an OID line, which later decisions compare with.
  EXPECT_EQ(f.rewrites, 1);
  EXPECT_NE(f.env.ReadConf().find("OID=" + std::to_string(oid)), std::string::npos)
      << f.env.ReadConf();

  // The published name is the configured one at the next connection.
  m.DecideAgentOnameOid("10.20.30.41");
  // The pattern would now give .Net-30-41-P, but the published name wins. Only the address moves
  // on, its last byte 0x29 being 41.
  EXPECT_EQ(m.Get()->ONAME, want);
  EXPECT_EQ(m.Get()->IP, 0x0A141E29);
  EXPECT_EQ(f.rewrites, 1);

  // After a name reset the pattern decides again; the file holds that id
  // already, so it is not written again.
  f.env.Unset("vondle.oname");
  f.ReloadNow();
  m.DecideAgentOnameOid("10.20.30.40");
  EXPECT_EQ(m.Get()->ONAME, want);
  EXPECT_EQ(f.rewrites, 1);
}

// One naming case: the application type, the file text and the exact name expected from them for
// the address 10.20.30.40.
struct PatternCase {
  const char* name;
  int type;
  const char* conf;
  std::string want;
};

TEST(SecurityMasterTest, DefaultPatternsByApplicationType) {
  // The hexa32 text of the hash of the word none, expected in the PHP and 21 names while the
  // fixture's docker id is empty.
  const std::string none = hexa32::ToString32(hash::HashStr("none"));
  const std::string ips = hexa32::ToString32(hash::HashStr("10.20.30.40,fe80::1"));
  const std::vector<PatternCase> cases = {
      {"PHP", 4, "vondle.app_process_name=P\n", "PHP-30-40-P-" + none + "-" + ips},
      {".NET without a process name", 7, "", ".Net-30-40-{process}"},
      {"other types as .NET", 3, "app_name=Py\napp_process_name=w\n", "Py-30-40-w"},
      {"21", 21, "ombrelvix.app_name=T\nombrelvix.app_process_name=Q\n", "QVR-T-30-40-Q-" + none},
      {"8 with unknown placeholders", 8, "app_name=GO\n", "GO-30-40-{cmd}-{cmd_full}"},
      {"10 with the host name", 10, "app_name=OT\n", "OT-host-a-30-40"},
      {"vondle.name wins", 7, "vondle.name={env.VONDLE_T_NAME}-{pid}-{nope}\n",
       "nm-" + std::to_string(::getpid()) + "-{nope}"},
  };
  // Each case needs its own fixture, since the name published by one would be the configured name
  // of the next. In the last case {env.VONDLE_T_NAME} becomes nm and {pid} the process id, while
  // the unknown {nope} stays as written.
  for (const PatternCase& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(c.conf, c.type);
    f.env.Set("VONDLE_T_NAME", "nm");
    SecurityMaster m(f.Options());
    m.DecideAgentOnameOid("10.20.30.40");
    EXPECT_EQ(m.Get()->ONAME, c.want);
    EXPECT_EQ(m.Get()->OID, hash::HashStr(c.want));
  }
}

TEST(SecurityMasterTest, PublishesTheNameParameters) {
  Fixture f("app_name=T\napp_process_name=P\nobject_name={type}\n");
  SecurityMaster m(f.Options());
  // Called directly to look at the published parameters alone. Those without a value are set to an
  // empty text rather than left unset, and vondle.name keeps its placeholder unresolved.
  m.AutoAgentNameOrPattern("1.2.3.4");
  const std::vector<std::pair<const char*, const char*>> want = {
      {"vondle.ip", "1.2.3.4"},
      {"vondle.port", ""},
      {"vondle.hostname", "host-a"},
      {"vondle.type", "T"},
      {"vondle.process", "P"},
      {"vondle.docker", ""},
      {"vondle.ips", " 10.20.30.40,fe80::1 "},
      {"vondle.name", "{type}"}};
  for (const auto& [k, v] : want) {
    EXPECT_EQ(envutil::LookupEnv(k), std::optional<std::string>(v)) << k;
  }
  // An address that is not dotted IPv4 gives IP 0.
  m.DecideAgentOnameOid("not-an-address");
  EXPECT_EQ(m.Get()->IP, 0);
  // The pattern is {type}, published above as T, so the name is resolved even though the address
  // is unusable.
  EXPECT_EQ(m.Get()->ONAME, "T");
}

TEST(SecurityMasterTest, ListenerSeesEveryIdentity) {
  Fixture f("accesskey=" + testing::AccessKeyText(9, kMasterKey) + "\n");
  f.env.Set("vondle.oname", "n1");
  SecurityMaster m(f.Options());
  std::vector<std::pair<int64_t, std::string>> seen;
  m.SetIdentityListener([&](const Identity& id) { seen.emplace_back(id.PCODE, id.ONAME); });
  m.DecideAgentOnameOid("10.0.0.1");
  m.SetPublicIp(0x01020304);
  m.SetPublicIp(0x01020304);  // unchanged: no new identity
  // The three are the identity before a name was decided, the one named n1 and the one with the
  // public address.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], (std::pair<int64_t, std::string>{9, ""}));
  EXPECT_EQ(seen[1], (std::pair<int64_t, std::string>{9, "n1"}));
  EXPECT_EQ(m.Get()->PUBLIC_IP, 0x01020304);
}

// ---- UpdateNetCypherKey ----

Bytes AnswerPayload(int32_t transfer, const Bytes& key, int32_t hide, int32_t public_ip) {
  io::DataOutputX out;
  out.WriteInt(transfer);
  out.WriteBlob(key);
  out.WriteInt(hide);
  out.WriteInt(public_ip);
  return out.ToByteArray();
}

TEST(UpdateNetCypherKeyTest, InstallsTheKeysOfTheAnswer) {
  const Bytes session_key = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7,
                             0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF};
  const Bytes plain = AnswerPayload(0x11223344, session_key, 0x55667788, 0x0A000001);
  for (int32_t level : {0, 128, 256}) {
    SCOPED_TRACE(level);
    Fixture f("cypher_level=" + std::to_string(level) +
              "\naccesskey=" + testing::AccessKeyText(1, kMasterKey) + "\n");
    SecurityMaster m(f.Options());
    SecuritySession s;
    EXPECT_EQ(s.Cypher(), nullptr);
    EXPECT_EQ(s.TRANSFER_KEY(), 0);
    Bytes payload = plain;
    // Above level 0 the answer travels encrypted with the master key at the same level; at level 0
    // it is plain.
    if (level > 0) payload = *crypto::Cypher(kMasterKey, 0, level).Encrypt(plain);
    UpdateNetCypherKey(m, s, payload, level);
    const SessionKeysPtr k = s.Keys();
    EXPECT_EQ(k->TRANSFER_KEY, 0x11223344);
    EXPECT_EQ(k->HIDE_KEY, 0x55667788);
    EXPECT_EQ(Bytes(k->SECURE_KEY.begin(), k->SECURE_KEY.end()), session_key);
    EXPECT_EQ(k->Level, level);
    ASSERT_NE(k->Cypher, nullptr);
    EXPECT_EQ(k->Cypher->Level(), level);
    EXPECT_EQ(m.Get()->PUBLIC_IP, 0x0A000001);
    // The session cipher hides with the answer's hide value.
    Bytes data(8, 0);
    // Hide runs at level 0 too, but only the ciphers above it have a result checked. Hiding eight
    // zero bytes exposes the hide value, highest byte first and repeated.
    k->Cypher->Hide(data);
    if (level > 0) {
      EXPECT_EQ(data, (Bytes{0x55, 0x66, 0x77, 0x88, 0x55, 0x66, 0x77, 0x88}));
      const crypto::Cypher ref(session_key, 0x55667788, level);
      const Bytes text(48, 7);
      const Bytes enc = *ref.Encrypt(text);
      // Decrypt returns as many bytes as the ciphertext has, so the expected text is filled up
      // with zeros to that size before comparing.
      Bytes padded = text;
      padded.resize(enc.size(), 0);
      EXPECT_EQ(*k->Cypher->Decrypt(enc), padded);
    }
  }
}

TEST(UpdateNetCypherKeyTest, ShortOrForeignAnswersChangeNothing) {
  const Bytes session_key(16, 0x42);
  const Bytes plain = AnswerPayload(7, session_key, 8, 9);
  Fixture f("cypher_level=0\n");
  SecurityMaster m(f.Options());
  SecuritySession s;
  // Level 0 needs no master cipher, so this works on a fixture without an access key and gives the
  // session keys that must survive the failures below.
  UpdateNetCypherKey(m, s, plain, 0);
  const SessionKeysPtr before = s.Keys();
  // Every strict prefix is too short (the empty payload of a foreign answer
  // included).
  for (size_t n = 0; n < plain.size(); ++n) {
    SCOPED_TRACE(n);
    // The longest prefixes lack only bytes of the public address, so the keys may be stored only
    // after the whole answer has been read.
    EXPECT_THROW(UpdateNetCypherKey(m, s, io::ByteSpan(plain.data(), n), 0), io::DecodeError);
    EXPECT_EQ(s.Keys(), before);
  }
  // Above level 0: no master cipher yet, a ciphertext of odd length, an
  // empty session key.
  EXPECT_THROW(UpdateNetCypherKey(m, s, Bytes(32, 0), 128), io::DecodeError);
  Fixture g("cypher_level=128\naccesskey=" + testing::AccessKeyText(1, kMasterKey) + "\n");
  SecurityMaster m2(g.Options());
  {
    const testsupport::StdoutCapture capture;  // the cipher logs its refusal
    EXPECT_THROW(UpdateNetCypherKey(m2, s, Bytes(20, 0), 128), io::DecodeError);
  }
  // Decrypts and parses completely; the empty session key alone makes it invalid.
  const Bytes empty_key = *crypto::Cypher(kMasterKey, 0, 128).Encrypt(AnswerPayload(1, {}, 2, 3));
  EXPECT_THROW(UpdateNetCypherKey(m2, s, empty_key, 128), io::DecodeError);
  EXPECT_EQ(s.Keys(), before);
  EXPECT_EQ(m.Get()->PUBLIC_IP, 9);
}

}  // namespace
}  // namespace vondle::secure

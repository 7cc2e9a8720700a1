// Readers of the identity and of the session keys take snapshots while
// writers replace them: every snapshot must be one version whole.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "app/agent/config/config_store.h"
#include "app/agent/secure/security_master.h"
#include "app/util/crypto/cypher.h"
#include "commonlib/io/data_output_x.h"
#include "commonlib/util/dateutil/clock.h"
#include "commonlib/util/envutil/envutil.h"
#include "commonlib/util/hash/hash.h"
#include "tests/support/app/access_key_text.h"
#include "tests/support/app/config_env.h"
#include "tests/support/app/stdout_capture.h"

namespace vondle::secure {
namespace {

using Bytes = std::vector<uint8_t>;

// The writer derives each field from one counter, so a reader can recompute the others from
// TRANSFER_KEY and notice parts of two versions in one snapshot.
TEST(SecuritySessionThreadTest, KeysCipherAndLevelStayTogether) {
  SecuritySession s;
  std::atomic<bool> done{false};
  std::atomic<int> checked{0};
  auto reader = [&] {
    while (!done.load()) {
      const SessionKeysPtr k = s.Keys();
      // A session starts without a cipher; until the first Set there is nothing to compare.
      if (!k->Cypher) continue;
      // Keeps the low byte, as the writer does for the key bytes: version 300 fills the key with
      // 44.
      const auto i = static_cast<uint8_t>(k->TRANSFER_KEY);
      ASSERT_EQ(k->HIDE_KEY, k->TRANSFER_KEY * 3);
      ASSERT_EQ(k->SECURE_KEY, crypto::SecretBytes(16, i));
      ASSERT_EQ(k->Cypher->Level(), k->Level);
      Bytes data(4, 0);
      k->Cypher->Hide(data);
      const auto h = static_cast<uint32_t>(k->HIDE_KEY);
      // Hiding zeros gives the hide key itself, highest byte first. Version 300 has 900, which is
      // 00 00 03 84. This checks the key inside the cipher, not just the field beside it.
      ASSERT_EQ(data, (Bytes{static_cast<uint8_t>(h >> 24), static_cast<uint8_t>(h >> 16),
                             static_cast<uint8_t>(h >> 8), static_cast<uint8_t>(h)}));
      checked.fetch_add(1);
    }
  };
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) readers.emplace_back(reader);
  for (int32_t i = 1; i <= 300; ++i) {
    SessionKeys k;
    k.TRANSFER_KEY = i;
    k.HIDE_KEY = i * 3;
    k.SECURE_KEY = crypto::SecretBytes(16, static_cast<uint8_t>(i));
    // The level changes with each version, so a cipher paired with its neighbour's level fails the
    // check.
    k.Level = i % 2 == 0 ? 128 : 256;
    k.Cypher = crypto::NewCypher(k.SECURE_KEY, k.HIDE_KEY, k.Level);
    s.Set(std::move(k));
  }
  // Let the readers see the last version at least once.
  while (checked.load() < 3) std::this_thread::yield();
  done.store(true);
  for (std::thread& t : readers) t.join();
}

TEST(SecurityMasterThreadTest, IdentitySnapshotsAreWhole) {
  testing::ConfigEnv env;
  env.ClearKeyVariables();
  for (const char* v : {"vondle.ip", "vondle.port", "vondle.hostname", "vondle.type",
                        "vondle.process", "vondle.docker", "vondle.ips", "vondle.name",
                        "vondle.oid", "vondle.oname", "vondle.linux_uuid"}) {
    env.Unset(v);
  }
  // The access key is in the file before the master exists, because the readers expect code 5 and
  // a cipher from their first snapshot on.
  env.WriteConf("accesskey=" + testing::AccessKeyText(5, Bytes(16, 1)) + "\n", 1000);
  dateutil::ManualClock clock;
  conf::ObserverRegistry observers;
  agentconfig::ConfigStore store(env.Options({"vondle"}, &clock, &observers));
  SecurityMasterOptions o;
  o.source = &store;
  o.lookup = [&](std::string_view k) { return store.LookupRawValue(k); };
  o.file_value = [&](std::string_view k) { return store.FileValue(k); };
  // The name comes from the environment and is not written to the file, so the values can be
  // dropped.
  o.set_values = [](const std::map<std::string, std::string>&) {};
  o.hostname = [] { return std::string("h"); };
  o.docker_id = [] { return std::string(); };
  o.local_ips = [] { return std::string("10.0.0.1"); };
  o.observers = &observers;
  SecurityMaster m(o);
  const testsupport::StdoutCapture capture;

  std::atomic<bool> done{false};
  auto reader = [&] {
    while (!done.load()) {
      const IdentityPtr id = m.Get();
      ASSERT_EQ(id->PCODE, 5);
      ASSERT_NE(id->Cypher, nullptr);
      // The name is empty until the first decision below.
      if (!id->ONAME.empty()) {
        ASSERT_EQ(id->OID, hash::HashStr(id->ONAME));
        // The address and the name were decided together.
        ASSERT_EQ(id->ONAME, "n" + std::to_string(id->IP & 0xFF));
      }
    }
  };
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) readers.emplace_back(reader);
  // A second writer on the same identity. If update stored a copy taken before a change made by
  // the main thread, that change would be lost.
  std::thread updater([&] {
    for (int i = 0; i < 200; ++i) m.update();
  });
  for (int i = 1; i <= 200; ++i) {
    const int last = i % 250;
    envutil::Setenv("vondle.oname", "n" + std::to_string(last));
    m.DecideAgentOnameOid("10.0.0." + std::to_string(last));
    m.SetPublicIp(i);
  }
  // The readers stop only after both writers have finished, so they check throughout the overlap.
  updater.join();
  done.store(true);
  for (std::thread& t : readers) t.join();
  // The last public address must have survived the updates running beside it.
  EXPECT_EQ(m.Get()->PUBLIC_IP, 200);
}

}  // namespace
}  // namespace vondle::secure

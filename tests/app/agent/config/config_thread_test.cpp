/*
 * Runs readers against a config store while another thread changes its contents, to show that each
 * snapshot is complete and stays unchanged. The first test reloads two known property sets in turn
 * and compares snapshots with both; the second changes the type and the values through the store.
 * An atomic flag ends the readers, and atomic counters carry their findings back to the test
 * thread.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "app/agent/config/config_store.h"
#include "app/agent/config/key_table.h"
#include "commonlib/util/dateutil/clock.h"
#include "tests/support/app/config_env.h"

namespace vondle::agentconfig {
namespace {

// Goes through the key table, so a key added there is compared without a change here. The fixed
// row order makes two results comparable.
std::vector<std::string> FieldTexts(const Config& c) {
  std::vector<std::string> out;
  for (const KeyRow& k : KeyTable()) out.push_back(k.field_text(c));
  return out;
}

// Two property sets that differ in every kind of field.
const char* const kSetA =
    "vondle.server.port=7001\nobject_name=alpha-{type}\nvondle.server.host=10.0.0.1/10.0.0.2\n"
    "trace_ignore_url_set=/a,/b,/c\nbiz_exceptions=E1,E2\nlog_keep_days=3\nenabled=true\n"
    "transaction_enabled=true\nlicense=lic-a\ntrace_ignore_url_prefix=/static\n"
    "stat_tx_max_count=100\notel_attr_sql_keys=a,b\nsplit_profile_enabled=true\n"
    "debug_tcpsend_packs=CounterPack1,TextPack\nstatus_ignore=404,500\n";
// Some keys stand in one set only, such as license in the first and accesskey in this one. A value
// left over from the previous set would therefore match neither expected list.
const char* const kSetB =
    "vondle.server.port=7002\nobject_name=beta\nvondle.server.host=192.168.0.1\n"
    "trace_ignore_url_set=/x\nbiz_exceptions=\nlog_keep_days=9\nenabled=false\n"
    "transaction_enabled=true\naccesskey=key-b\ntrace_ignore_url_prefix=\n"
    "stat_tx_max_count=200\notel_attr_sql_keys=c\nlarge_profile_enabled=true\n"
    "debug_tcpsend_packs=\nstatus_ignore=\n";

// Readers take snapshots while a writer applies the two sets in turn: every
// field of every snapshot belongs to the same one of the two.
TEST(ConfigThreadTest, SnapshotsAreWhole) {
  testing::ConfigEnv env;
  // Cleared so that the store's values come from the file text alone, as the two expected lists
  // do.
  env.ClearKeyVariables();
  const std::vector<std::string> a = FieldTexts(*ConfigFromText(kSetA));
  const std::vector<std::string> b = FieldTexts(*ConfigFromText(kSetB));
  // If both sets gave the same texts, a mixed snapshot could not be recognised.
  ASSERT_NE(a, b);
  dateutil::ManualClock clock;
  env.ReplaceConf(kSetA);
  ConfigStore store(env.Options({"vondle", "-t", "7"}, &clock));
  ASSERT_EQ(FieldTexts(*store.Get()), a);

  constexpr int kApplies = 200;
  constexpr int kReaders = 4;
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::atomic<int> seen_a{0}, seen_b{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&] {
      std::vector<std::shared_ptr<const Config>> kept;
      while (!done.load()) {
        // One snapshot serves the whole comparison; calling Get for each field could mix two
        // publishes even in a correct store.
        auto snap = store.Get();
        const std::vector<std::string> f = FieldTexts(*snap);
        if (f == a) {
          seen_a.fetch_add(1);
        } else if (f == b) {
          seen_b.fetch_add(1);
        } else {
          bad.fetch_add(1);
        }
        // The limit of 64 keeps memory bounded however often the loop runs.
        if (kept.size() < 64) kept.push_back(std::move(snap));  // outlive later publishes
      }
      // Checked again after the writer has finished: a store that edited a published config in
      // place would show up here.
      for (const auto& k : kept) {
        const std::vector<std::string> f = FieldTexts(*k);
        if (f != a && f != b) bad.fetch_add(1);
      }
    });
  }
  for (int i = 1; i <= kApplies; ++i) {
    // Odd rounds write the second set and even ones the first, so round 200 leaves the first in
    // place for the final check.
    env.ReplaceConf(i % 2 == 0 ? kSetA : kSetB);
    clock.Advance(3000);
    store.Reload();
  }
  done.store(true);
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
  // Without this, zero bad snapshots would also be the result if no reader had looked at one.
  EXPECT_GT(seen_a.load() + seen_b.load(), 0);
  EXPECT_EQ(FieldTexts(*store.Get()), a);
}

// Readers on other threads while SetAppType and SetValues run.
TEST(ConfigThreadTest, ReadersDuringTypeChangeAndRewrite) {
  testing::ConfigEnv env;
  dateutil::ManualClock clock;
  env.WriteConf("object_name=x\n");
  ConfigStore store(env.Options({"vondle"}, &clock));
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  // Reads the type and the file path together, so both are exercised against the two writers
  // below.
  std::thread reader([&] {
    while (!done.load()) {
      auto c = store.Get();
      if (c->AppType != 7 && c->AppType != 4 && c->AppType != 3) bad.fetch_add(1);
      if (store.GetConfFile().empty()) bad.fetch_add(1);
    }
  });
  for (int i = 0; i < 50; ++i) {
    store.SetAppType(i % 2 == 0 ? 4 : 7);
    // A new name in each round, n0 to n49, so every call has a changed value to store.
    store.SetValues({{"object_name", "n" + std::to_string(i)}}, Origin::kLocal);
  }
  done.store(true);
  reader.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace vondle::agentconfig

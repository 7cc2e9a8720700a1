/*
 * Follows a ConfigStore from first use through later reloads. Building a store resolves the
 * application type from the arguments, then the home folder and file, and makes the first check of
 * the file; Reload repeats that check when it is due, builds the record that Get returns and runs
 * the observers. Most reload tests move a ManualClock forward before calling Reload, since an
 * earlier call would not look at the file. Hooks in StoreOptions and the observer registry record
 * what the store did, so they are set up before it is built.
 */
#include "app/agent/config/config_store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/agent/config/paths.h"
#include "commonlib/util/dateutil/clock.h"
#include "commonlib/util/envutil/envutil.h"
#include "tests/support/app/config_env.h"

namespace vondle::agentconfig {
namespace {

using Args = std::vector<std::string>;

struct TypeCase {
  const char* name;
  Args args;
  const char* env_type;  // VONDLE_APP_TYPE, nullptr for unset
  int32_t want;
};

// The first argument that starts with -t or -T settles the scan, and later ones are not consulted.
// Its value is the text after the first =, or the next argument when the flag stands alone. If
// that yields no number, VONDLE_APP_TYPE is tried, and then the default 3.
TEST(ConfigFirstUseTest, RawTypeScan) {
  // With "-test", "-t", "4" the scan stops at -test, which has no value, so the result is 3 and
  // not 4. "-t=2=3" gives the value "2=3", which is no number, so it also ends at 3. Element 0 is
  // scanned like the others, hence 22 from "-t=22" alone.
  const std::vector<TypeCase> cases = {
      {"-t and value", {"vondle", "-t", "4"}, nullptr, 4},
      {"upper case with =", {"vondle", "-T=21"}, nullptr, 21},
      {"any word after -t with =", {"vondle", "-type=7"}, nullptr, 7},
      {"upper -T alone takes the next", {"vondle", "-T", "8"}, nullptr, 8},
      {"-test has no value: environment", {"vondle", "-test"}, "2", 2},
      {"-test has no value: default", {"vondle", "-test"}, nullptr, 3},
      {"-t last", {"vondle", "-t"}, nullptr, 3},
      {"-t last, environment", {"vondle", "-t"}, "10", 10},
      {"value not a number: environment", {"vondle", "-t", "php"}, "4", 4},
      {"value not a number, environment neither", {"vondle", "-t=x"}, "y", 3},
      {"first -t decides", {"vondle", "-test", "-t", "4"}, nullptr, 3},
      {"value taken as written after the first =", {"vondle", "-t=2=3"}, nullptr, 3},
      {"program path counts", {"-t=22"}, nullptr, 22},
      {"no flag", {"vondle", "install"}, nullptr, 3},
      {"no flag, environment", {"vondle"}, "7", 7},
      {"flag wins over the environment", {"vondle", "-t", "4"}, "7", 4},
      {"negative", {"vondle", "-t=-1"}, nullptr, -1},
      {"no arguments at all", {}, nullptr, 3},
  };
  for (const TypeCase& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ConfigEnv env;
    if (c.env_type != nullptr) env.Set("VONDLE_APP_TYPE", c.env_type);
    EXPECT_EQ(ResolveAppType(c.args), c.want);
  }
}

struct LlmCase {
  Args args;
  bool llm;
  const char* log_id;  // nullptr: the log id is left alone
};

// Both -llm and --llm count, in lower case only, and the cases accept them for types 2 and 3 but
// not for 7 or 22. Types 20 and 22 get their own log id, whether or not the switch is given.
TEST(ConfigFirstUseTest, LlmSwitchAndLogId) {
  const std::vector<LlmCase> cases = {
      {{"vondle", "--llm", "-t", "2"}, true, "vondle-llm"},
      {{"vondle", "-t=3", "-llm"}, true, "vondle-llm"},
      {{"vondle", "--llm"}, true, "vondle-llm"},  // type 3 by default
      {{"vondle", "-llm", "-t", "7"}, false, nullptr},
      {{"vondle", "--LLM", "-t", "2"}, false, nullptr},
      {{"vondle", "-t", "20"}, false, "ombrelvix"},
      {{"vondle", "-t", "22", "--llm"}, false, "ombrelvix"},
      {{"vondle", "-t", "4"}, false, nullptr},
  };
  for (const LlmCase& c : cases) {
    // The last argument serves as the label, so args must not be empty in this table.
    SCOPED_TRACE(c.args.back());
    testing::ConfigEnv env;
    std::vector<std::string> ids;
    StoreOptions o = env.Options(c.args);
    // The hook has to be in place before the store is built, because the id is handed over during
    // construction. Collecting ids in a vector also catches a second call.
    o.log.set_log_id = [&](std::string_view id) { ids.emplace_back(id); };
    ConfigStore store(std::move(o));
    EXPECT_EQ(store.LLMMode(), c.llm);
    if (c.log_id == nullptr) {
      EXPECT_TRUE(ids.empty());
    } else {
      EXPECT_EQ(ids, std::vector<std::string>{c.log_id});
    }
  }
}

// Building a store sets the vondle.home variable for the whole process, so a second store
// overwrites what the first one published. Type 7 does not use VONDLE_PHP_HOME and puts the plain
// home back.
TEST(ConfigFirstUseTest, HomeIsPublished) {
  testing::ConfigEnv env;
  env.Set("VONDLE_PHP_HOME", env.Dir() + "/php");
  {
    ConfigStore store(env.Options({"vondle", "-t", "4"}));
    EXPECT_EQ(envutil::Getenv("vondle.home"), env.Dir() + "/php");
    EXPECT_EQ(store.GetConfFile(), env.Dir() + "/php/vondle.conf");
  }
  ConfigStore store(env.Options({"vondle", "-t", "7"}));
  EXPECT_EQ(envutil::Getenv("vondle.home"), env.Dir());
}

struct PathCase {
  const char* name;
  int32_t type;
  std::vector<std::pair<std::string, std::string>> env;  // besides VONDLE_HOME=/h
  std::string home;
  std::string file;
};

// Home and file are resolved separately: VONDLE_CONFIG_HOME=/c moves the file to /c but leaves the
// home at /h. For type 4 the PHP config home outranks it only together with VONDLE_PHP_CONFIG,
// giving /pc/p.conf; without that name the file is /c/vondle.conf, and /pc is used only when no
// general config home is set.
TEST(ConfigFirstUseTest, HomeAndFile) {
  const std::vector<PathCase> cases = {
      {"defaults", 7, {}, "/h", "/h/vondle.conf"},
      {"dotnet home", 7, {{"VONDLE_DOTNET_HOME", "/d"}}, "/d", "/d/vondle.conf"},
      {"dotnet home for 22", 22, {{"VONDLE_DOTNET_HOME", "/d"}}, "/d", "/d/vondle.conf"},
      {"dotnet home not for php", 4, {{"VONDLE_DOTNET_HOME", "/d"}}, "/h", "/h/vondle.conf"},
      {"php home", 21, {{"VONDLE_PHP_HOME", "/p"}}, "/p", "/p/vondle.conf"},
      {"config home and name",
       7,
       {{"VONDLE_CONFIG_HOME", "/c"}, {"VONDLE_CONFIG", "a.conf"}},
       "/h",
       "/c/a.conf"},
      {"php config home and name",
       4,
       {{"VONDLE_PHP_CONFIG_HOME", "/pc"},
        {"VONDLE_PHP_CONFIG", "p.conf"},
        {"VONDLE_CONFIG_HOME", "/c"}},
       "/h",
       "/pc/p.conf"},
      {"php config home alone yields to config home",
       4,
       {{"VONDLE_PHP_CONFIG_HOME", "/pc"}, {"VONDLE_CONFIG_HOME", "/c"}},
       "/h",
       "/c/vondle.conf"},
      {"php config home alone", 4, {{"VONDLE_PHP_CONFIG_HOME", "/pc"}}, "/h", "/pc/vondle.conf"},
      {"php config home not for dotnet",
       7,
       {{"VONDLE_PHP_CONFIG_HOME", "/pc"}, {"VONDLE_PHP_CONFIG", "p.conf"}},
       "/h",
       "/h/vondle.conf"},
      {"references from the environment",
       7,
       {{"VONDLE_CONFIG_HOME", "${VONDLE_TEST_ROOT}/etc"}, {"VONDLE_TEST_ROOT", "/r"}},
       "/h",
       "/r/etc/vondle.conf"},
  };
  for (const PathCase& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ConfigEnv env;
    env.Set("VONDLE_HOME", "/h");
    // Cleared so that a value from the surrounding environment cannot reach the one case that
    // refers to it.
    env.Unset("VONDLE_TEST_ROOT");
    for (const auto& [n, v] : c.env) env.Set(n, v);
    EXPECT_EQ(VondleHomeFor(c.type), c.home);
    EXPECT_EQ(ConfFileFor(c.type), c.file);
  }
  testing::ConfigEnv env;
  env.Set("VONDLE_HOME", "");
  EXPECT_EQ(VondleHomeFor(7), ".");
}

// The reload sequence on an injected clock whose steady reading starts at
// 0: the first use checks at once (the last check starts as "never"),
// further checks come 3 s apart, and a change is the path, the whole
// second, the inode or the size.
TEST(ConfigReloadTest, Sequence) {
  testing::ConfigEnv env;
  dateutil::ManualClock clock(1'700'000'000'000);
  conf::ObserverRegistry observers;
  int called = 0;
  observers.Add("Counter", [&] { ++called; });
  const int64_t sec = 1'700'000'100;

  env.WriteConf("vondle.server.port=7001\n", sec);
  ConfigStore store(env.Options({"vondle", "-t", "7"}, &clock, &observers));
  EXPECT_EQ(store.Get()->VondlePort, 7001) << "the check at first use runs at steady time 0";
  EXPECT_EQ(called, 1);

  struct Step {
    const char* name;
    std::function<void()> act;
    int64_t advance;
    int32_t port;
    // The running total of observer calls since the store was built, not the calls of this step.
    int observers;
  };
  // Each step starts from the state the one before left, so their order matters. 2999 ms is too
  // early, and 1 ms more makes the check due. Going from 70020 to 70030 in place keeps second,
  // inode and size, so the change goes unseen; the replacement with 70040 has a new inode, and
  // 7005 is one digit shorter. Deletion brings back port 6600 without calling observers, while the
  // restored file calls them again.
  const std::vector<Step> steps = {
      {"change, but within 3 s", [&] { env.WriteConf("vondle.server.port=70020\n", sec + 1); },
       2999, 7001, 1},
      {"then the check is due", [] {}, 1, 70020, 2},
      {"a touch in the same second, same size",
       [&] { env.WriteConf("vondle.server.port=70030\n", sec + 1); }, 3000, 70020, 2},
      {"a rename-replace in the same second",
       [&] { env.ReplaceConf("vondle.server.port=70040\n", sec + 1); }, 3000, 70040, 3},
      {"same second, other size", [&] { env.WriteConf("vondle.server.port=7005\n", sec + 1); },
       3000, 7005, 4},
      {"delete: defaults, no observers", [&] { env.RemoveConf(); }, 3000, 6600, 4},
      {"still deleted", [] {}, 3000, 6600, 4},
      {"restore: applied, observers", [&] { env.WriteConf("vondle.server.port=7006\n", sec); },
       3000, 7006, 5},
      {"nothing changed", [] {}, 3000, 7006, 5},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    // The file changes first, then time passes, then the check runs; with the clock moved after
    // Reload, the 2999 and 1 ms steps would test nothing.
    s.act();
    clock.Advance(s.advance);
    store.Reload();
    EXPECT_EQ(store.Get()->VondlePort, s.port);
    EXPECT_EQ(called, s.observers);
  }
  // The wall clock stepping back does not stop the checks.
  clock.Set(1'000);
  // The interval is measured on the steady reading, so 3000 ms are enough even though the wall
  // time is now near the epoch.
  env.WriteConf("vondle.server.port=7007\n", sec + 2);
  clock.Advance(3000);
  store.Reload();
  EXPECT_EQ(store.Get()->VondlePort, 7007);
}

TEST(ConfigReloadTest, UnreadableFileKeepsThePreviousKeys) {
  testing::ConfigEnv env;
  dateutil::ManualClock clock;
  conf::ObserverRegistry observers;
  int called = 0;
  observers.Add("Counter", [&] { ++called; });
  env.WriteConf("vondle.server.port=7001\nobject_name=good\n", 100);
  ConfigStore store(env.Options({"vondle"}, &clock, &observers));
  ASSERT_EQ(store.Get()->VondlePort, 7001);

  env.WriteConf("vondle.server.port=7002\nobject_name=\\u12\n", 101);
  clock.Advance(3000);
  store.Reload();
  EXPECT_EQ(store.Get()->VondlePort, 7001);
  EXPECT_EQ(store.Get()->ObjectName, "good");
  EXPECT_EQ(called, 1);
  // Retried at every check; once mended, it applies.
  clock.Advance(3000);
  store.Reload();
  EXPECT_EQ(store.Get()->VondlePort, 7001);
  env.WriteConf("vondle.server.port=7003\nobject_name=\\u0041\n", 101);
  clock.Advance(3000);
  store.Reload();
  EXPECT_EQ(store.Get()->VondlePort, 7003);
  EXPECT_EQ(store.Get()->ObjectName, "A");
  EXPECT_EQ(called, 2);
}

TEST(ConfigReloadTest, FolderInPlaceOfTheFileIsAReadFailure) {
  testing::ConfigEnv env;
  dateutil::ManualClock clock;
  // The path exists but has no text to read. With no earlier record to keep, the keys stand at
  // their defaults, such as port 6600.
  ASSERT_EQ(::mkdir(env.ConfPath().c_str(), 0755), 0);
  ConfigStore store(env.Options({"vondle"}, &clock));
  EXPECT_EQ(store.Get()->VondlePort, 6600);
  ::rmdir(env.ConfPath().c_str());
}

// A FIFO planted as the file must not hold the first use (and every later
// check, under the apply lock) in an open that waits for a writer.
TEST(ConfigReloadTest, FifoInPlaceOfTheFileDoesNotBlock) {
  testing::ConfigEnv env;
  dateutil::ManualClock clock;
  ASSERT_EQ(::mkfifo(env.ConfPath().c_str(), 0600), 0);
  // The store is built on another thread so that a blocked open shows up as a timeout here instead
  // of hanging the test run.
  auto done = std::async(std::launch::async, [&] {
    ConfigStore store(env.Options({"vondle"}, &clock));
    return store.Get()->VondlePort;
  });
  if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    // Release the blocked open so the test ends.
    const int fd = ::open(env.ConfPath().c_str(), O_WRONLY | O_NONBLOCK);
    // A non-blocking open for writing succeeds only while a reader has the FIFO open or is waiting
    // in open, and it lets that reader go on. Closing it gives the reader end of file, so
    // done.get() below can return.
    if (fd >= 0) ::close(fd);
    ADD_FAILURE() << "the first use blocked on the FIFO";
  }
  EXPECT_EQ(done.get(), 6600);
  ::unlink(env.ConfPath().c_str());
}

// The keys are read in the table's order, use_env_first first; a fault in
// the middle of an apply leaves the keys after it at their earlier values
// and still publishes the ones before it.
TEST(ConfigApplyTest, OrderAndFault) {
  testing::ConfigEnv env;
  dateutil::ManualClock clock;
  std::vector<std::string> keys;
  std::string fail_at;
  StoreOptions o = env.Options({"vondle"}, &clock);
  // The probe sees each key name as it is read and can throw at a chosen one. It captures keys and
  // fail_at by reference, so both are declared before the store.
  o.key_probe = [&](std::string_view k) {
    keys.emplace_back(k);
    if (!fail_at.empty() && k == fail_at) throw std::runtime_error("probe fault");
  };
  env.WriteConf("vondle.server.port=7001\nobject_name=one\nlog_keep_days=3\n", 10);
  ConfigStore store(std::move(o));
  ASSERT_FALSE(keys.empty());
  EXPECT_EQ(keys.front(), "use_env_first");
  // Gives the position of the first reading of a key, or keys.size() when it was not read.
  auto pos = [&](std::string_view k) {
    return std::find(keys.begin(), keys.end(), k) - keys.begin();
  };
  // The record's keys, the LLM section right after the server list, the
  // other sections after the record in their fixed order; every gate before
  // what it gates, every default's source before its user.
  const std::vector<std::string> ordered = {"use_env_first",
                                            "license",
                                            "accesskey",
                                            "vondle.server.host",
                                            "llm_license",
                                            "llm.vondle.server.host",
                                            "vondle.server.port",
                                            "object_name",
                                            "vondle.name",
                                            "app_name",
                                            "enabled",
                                            "transaction_enabled",
                                            "queue_udp_enabled",
                                            "queue_udp_size",
                                            "active_stack_enabled",
                                            "cypher_level",
                                            "vondle.okind",
                                            "vondle.onode",
                                            "net_udp_host",
                                            "net_udp_port",
                                            "tx_max_count",
                                            "trace_sql_normalize_enabled",
                                            "profile_sql_param_enabled",
                                            "trace_user_enabled",
                                            "apdex_time",
                                            "log_keep_days",
                                            "meter_self_buffer_max",
                                            "meter_self_buffer_min",
                                            "hitmap_horiz_event_interval",
                                            "pprof_enabled",
                                            "debug_gc_percent",
                                            "cloud_metadata_url",
                                            "stat_enabled",
                                            "stat_zip_enabled",
                                            "ext.error_enabled",
                                            "counter_enabled",
                                            "logsink.files",
                                            "logsink_enabled",
                                            "net_failover_retry_send_data_enabled",
                                            "debug_close_tcp",
                                            "go.sql_profile_enabled",
                                            "go.grpc_profile_enabled",
                                            "go.grpc_profile_stream_client_enabled",
                                            "profile_missing_txid_enabled",
                                            "fowarder_enabled",
                                            "net_ipc_port",
                                            "profile_zip_enabled",
                                            "txtext_error_length",
                                            "otel_grpc_server_enabled",
                                            "otel_grpc_server_port",
                                            "otel_http_server_enabled",
                                            "otel_http_server_port",
                                            "otel_f2o_enabled",
                                            "oss_enabled",
                                            "oss_config_file_read_max"};
  for (size_t i = 1; i < ordered.size(); ++i) {
    // A key that was not read has the position keys.size() and fails against its successor. The
    // last key has no successor, so it gets its own check after the loop.
    EXPECT_LT(pos(ordered[i - 1]), pos(ordered[i])) << ordered[i - 1] << " before " << ordered[i];
  }
  EXPECT_LT(pos(ordered.back()), static_cast<std::ptrdiff_t>(keys.size()));
  // Gated keys whose gate is off are not read at all.
  EXPECT_EQ(pos("logsink_zip_enabled"), static_cast<std::ptrdiff_t>(keys.size()));
  EXPECT_EQ(pos("oss_log_enabled"), static_cast<std::ptrdiff_t>(keys.size()));
  EXPECT_EQ(pos("otel_trace_server_enabled"), static_cast<std::ptrdiff_t>(keys.size()));
  EXPECT_EQ(store.Get()->LogKeepDays, 3);

  // Set only after the first apply has gone through, so that the values one and 3 are there to be
  // kept when the second apply breaks off.
  fail_at = "object_name";
  env.WriteConf("vondle.server.port=7002\nobject_name=two\nlog_keep_days=4\n", 11);
  clock.Advance(3000);
  store.Reload();
  // One record is held for the three expectations, so they describe the same published state: the
  // new port beside the earlier name and log days.
  const auto c = store.Get();
  EXPECT_EQ(c->VondlePort, 7002) << "before the fault";
  EXPECT_EQ(c->ObjectName, "one") << "at the fault";
  EXPECT_EQ(c->LogKeepDays, 3) << "after the fault";
}

TEST(ConfigApplyTest, LiveFieldsFollowTheApply) {
  testing::ConfigEnv env;
  dateutil::ManualClock clock;
  env.WriteConf("net_udp_port=6611\n", 10);
  ConfigStore store(env.Options({"vondle"}, &clock));
  EXPECT_EQ(store.NetUdpPort.load(), 6611);
  // NetUdpPort lives on the store and not in the record, so it can be changed between applies. The
  // value 6650 lasts only until the next changed file is applied.
  store.NetUdpPort.store(6650);  // the per-instance bind
  env.WriteConf("net_udp_port=6612\nshutdown=true\n", 11);
  clock.Advance(3000);
  store.Reload();
  EXPECT_EQ(store.NetUdpPort.load(), 6612) << "each apply resets it";
  EXPECT_TRUE(store.Shutdown.load());
  // Shutdown moves one way only: a later false in the file does not clear a flag that was set.
  env.WriteConf("shutdown=false\n", 12);
  clock.Advance(3000);
  store.Reload();
  EXPECT_TRUE(store.Shutdown.load()) << "a shut-down agent stays shut down";
}

TEST(ConfigApplyTest, LogSettingsHandedOverAtEachApply) {
  testing::ConfigEnv env;
  dateutil::ManualClock clock;
  std::vector<std::string> seen;
  StoreOptions o = env.Options({"vondle"}, &clock);
  // The text reads rotation/keep days/interval/stdout, with the switches printed as 1 or 0.
  o.log.settings = [&](const Config& c) {
    seen.push_back(std::to_string(c.LogRotationEnabled) + "/" + std::to_string(c.LogKeepDays) +
                   "/" + std::to_string(c.LogInterval) + "/" + std::to_string(c.LogStdoutEnabled));
  };
  env.WriteConf("log_rotation_enabled=false\nlog_keep_days=2\n_log_interval=0\n", 10);
  ConfigStore store(std::move(o));
  // Building the store hands the settings over twice, first with the defaults (1/7/10/0) and then
  // with the file applied (0/2/0/0). The hook must therefore cope with a call before the file's
  // values are in.
  EXPECT_EQ(seen, (std::vector<std::string>{"1/7/10/0", "0/2/0/0"}));
}

// The reload thread ends after the check that finds the shutdown flag and
// tells the agent log.
TEST(ConfigReloadThreadTest, EndsOnShutdown) {
  testing::ConfigEnv env;
  std::mutex mu;
  std::condition_variable cv;
  bool told = false;
  StoreOptions o = env.Options({"vondle"});
  o.reload_interval_ms = 10;
  o.start_reload_thread = true;
  // Runs on the reload thread, so told is guarded by the mutex. mu, cv and told are declared
  // before the store and so outlive it.
  o.log.shutdown = [&] {
    std::lock_guard<std::mutex> lock(mu);
    told = true;
    cv.notify_all();
  };
  ConfigStore store(std::move(o));
  // Written after the store is built, so the reload thread has to find the flag while running.
  env.WriteConf("shutdown=true\n", 10);
  std::unique_lock<std::mutex> lock(mu);
  // The predicate covers a notification sent before the wait begins. The 30 seconds are only a
  // limit for a failing run.
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return told; }));
  EXPECT_TRUE(store.Shutdown.load());
}

}  // namespace
}  // namespace vondle::agentconfig

namespace vondle::agentconfig {
namespace {

// An observer that fails during a reload: the others of that pass still
// run, see the new record, and the next change runs them all again.
TEST(ConfigReloadTest, FailingObserver) {
  testing::ConfigEnv env;
  dateutil::ManualClock clock;
  conf::ObserverRegistry observers;
  // The observers are registered before the store exists, so they reach it through this pointer,
  // which is null until the store is built. That is why the file is written only afterwards: with
  // no file, construction calls no observer, and the pointer is not used too early.
  ConfigStore* store_ptr = nullptr;
  std::vector<int32_t> seen;
  observers.Add("A", [&] { seen.push_back(store_ptr->Get()->VondlePort); });
  // Registered between A and C, so a pass in registration order that ended at the throw would
  // leave C out and record 7001 once instead of twice.
  observers.Add("B", [] { throw std::runtime_error("observer fault"); });
  observers.Add("C", [&] { seen.push_back(store_ptr->Get()->VondlePort); });
  ConfigStore store(env.Options({"vondle"}, &clock, &observers));
  store_ptr = &store;
  env.WriteConf("vondle.server.port=7001\n", 100);
  clock.Advance(3000);
  store.Reload();
  EXPECT_EQ(seen, (std::vector<int32_t>{7001, 7001}));
  env.WriteConf("vondle.server.port=7002\n", 101);
  clock.Advance(3000);
  store.Reload();
  // The fault does not cost an observer its place: A and C each add 7002 after the second change.
  EXPECT_EQ(seen, (std::vector<int32_t>{7001, 7001, 7002, 7002}));
}

}  // namespace
}  // namespace vondle::agentconfig

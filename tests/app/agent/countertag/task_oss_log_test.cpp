#include "app/agent/countertag/task_oss_log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/app/agent/countertag/tag_test_support.h"
#include "tests/support/app/config_env.h"
#include "tests/support/app/fake_child_runner.h"
#include "tests/support/app/fake_identity.h"
#include "tests/support/app/process_fixture.h"
#include "tests/support/app/stdout_capture.h"

namespace vondle::countertag {
namespace {

using counter::countertest::CountLines;
using tagtest::DecimalOf;
using tagtest::FakeLauncher;
using tagtest::FieldNames;
using tagtest::kBase;
using tagtest::OfCategory;
using tagtest::Record;
using tagtest::SentTag;
using tagtest::TakeTagPacks;

const std::vector<std::string> kOn = {"oss_enabled=true", "oss_log_enabled=true",
                                      "oss_log_process=collector",
                                      "oss_log_command_start=/opt/c/start.sh"};

std::vector<std::string> With(std::vector<std::string> lines) {
  std::vector<std::string> all = kOn;
  all.insert(all.end(), lines.begin(), lines.end());
  return all;
}

class OssLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.ClearKeyVariables();
    logutil::SetLogInterval(0);
    trace::AgentIdentity id;
    id.PCODE = 1;
    id.OID = 2;
    id.ONAME = "from-identity";
    id.IP = static_cast<int32_t>(0xC0A80A01u);
    identity_.SetIdentity(id);
  }
  void TearDown() override { logutil::SetLogInterval(10); }

  void Make() {
    TagTaskOSSLog::Seams s;
    s.sink = &sink_;
    s.identity = &identity_;
    s.clock = &clock_;
    s.queries.cpu_num = [] { return 6; };
    s.queries.process_running = [this](std::string_view name) {
      ++running_asked_;
      return up_ && name == "collector";
    };
    s.queries.process_info = [this](std::string_view) { return info_; };
    s.meter_ip = [] { return "00c0ffee"; };
    s.launcher = &launcher_;
    s.runner = &runner_;
    task_ = std::make_unique<TagTaskOSSLog>(std::move(s));
  }

  // One cycle 5 s after the last; the number of packs it sent.
  size_t Cycle(const std::shared_ptr<const agentconfig::Config>& cfg) {
    clock_.Advance(5000);
    auto p = pack::NewTagCountPack();
    p->Time = clock_.Now();
    p->PutTag("oname", "from-identity");
    task_->process(*cfg, std::move(p));
    return TakeTagPacks(sink_).size();
  }

  vondle::testing::ConfigEnv env_;
  dateutil::ManualClock clock_{kBase};
  fake::FakeIdentity identity_;
  fake::RecordingSink sink_;
  FakeLauncher launcher_;
  vondle::testing::FakeChildRunner runner_;
  sys::ProcessQuery info_;
  bool up_ = false;
  int running_asked_ = 0;
  std::unique_ptr<TagTaskOSSLog> task_;
};

// retry_max 3 and the process never up: three starts in three cycles, then
// no pack while it is down; the count is never lowered, not even after the
// process ran for a while.
TEST_F(OssLogTest, RetryMaxThreeGivesThreeStartsThenNoPack) {
  Make();
  const auto cfg = Record(With({"oss_log_process_retry_max=3"}));
  vondle::testsupport::StdoutCapture cap;
  std::vector<size_t> packs;
  for (int i = 0; i < 5; ++i) packs.push_back(Cycle(cfg));
  EXPECT_EQ(packs, (std::vector<size_t>{1, 1, 1, 0, 0}));
  EXPECT_EQ(launcher_.Scripts(), (std::vector<std::string>(3, "/opt/c/start.sh")));
  EXPECT_EQ(task_->retry(), 3);
  up_ = true;
  EXPECT_EQ(Cycle(cfg), 1u);
  up_ = false;
  EXPECT_EQ(Cycle(cfg), 0u);
  EXPECT_EQ(launcher_.Scripts().size(), 3u);
  const std::string out = cap.Text();
  EXPECT_NE(out.find("[KX140102] The collector process is stopped. Start it. command : "
                     "/opt/c/start.sh"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("[KX140103] The number of retries has been exceeded. retry : 3"),
            std::string::npos)
      << out;
  EXPECT_EQ(CountLines(out, "KX140103"), 3);
}

// A collector that stays in the foreground keeps its shell running: it is
// neither started again nor counted, however long it runs, and nothing
// ends it.
TEST_F(OssLogTest, ForegroundStartOutlivesAMinute) {
  launcher_.stays_running = true;
  Make();
  const auto cfg = Record(With({"oss_log_process_retry_max=3"}));
  for (int i = 0; i < 30; ++i) EXPECT_EQ(Cycle(cfg), 1u) << i;  // 150 s
  EXPECT_EQ(launcher_.Scripts().size(), 1u);
  EXPECT_EQ(task_->retry(), 1);
  EXPECT_TRUE(launcher_.Running());
  // Once its shell has ended, the next cycle starts it again.
  launcher_.SetRunning(false);
  EXPECT_EQ(Cycle(cfg), 1u);
  EXPECT_EQ(launcher_.Scripts().size(), 2u);
  EXPECT_EQ(task_->retry(), 2);
}

// retry_max 0: no limit, but starts at least 60 s apart on the steady
// clock (a wall-clock step changes nothing).
TEST_F(OssLogTest, NoLimitStartsAtLeastAMinuteApart) {
  Make();
  const auto cfg = Record(With({"oss_log_process_retry_max=0"}));
  vondle::testsupport::StdoutCapture cap;
  std::vector<int64_t> starts;
  for (int i = 1; i <= 26; ++i) {  // 5 s .. 130 s
    const size_t before = launcher_.Scripts().size();
    EXPECT_EQ(Cycle(cfg), 1u);
    if (launcher_.Scripts().size() != before) starts.push_back(i * 5000);
    if (i == 3) clock_.Set(clock_.SystemNow() + 3600000);  // a wall-clock step ahead
  }
  EXPECT_EQ(starts, (std::vector<int64_t>{5000, 65000, 125000}));
  EXPECT_EQ(task_->retry(), 1);
  EXPECT_NE(cap.Text().find("[KX140103] The maximum number of retries is 0, The number of "
                            "retries is reset retry : 0"),
            std::string::npos);
}

TEST_F(OssLogTest, FailedStartCountsAndIsLogged) {
  launcher_.start_ok = false;
  Make();
  const auto cfg = Record(With({"oss_log_process_retry_max=2"}));
  vondle::testsupport::StdoutCapture cap;
  EXPECT_EQ(Cycle(cfg), 1u);
  EXPECT_EQ(Cycle(cfg), 1u);
  EXPECT_EQ(Cycle(cfg), 0u);
  EXPECT_EQ(launcher_.Scripts().size(), 2u);
  EXPECT_NE(cap.Text().find("[KX140101]  Task Telegraf Process Recover cannot start /bin/sh"),
            std::string::npos);
}

TEST_F(OssLogTest, TagsInOrderAndTheConfiguredName) {
  struct Case {
    std::vector<std::string> lines;
    std::string oname;
  };
  const Case cases[] = {
      {With({}), ""},  // no configured name: empty, whatever the identity says
      {With({"vondle.oname=cfg-name"}), "cfg-name"},
  };
  up_ = true;
  for (const Case& c : cases) {
    Make();
    std::vector<std::string> lines = c.lines;
    for (const char* l :
         {"oss_log_process_path=/opt/c/bin", "oss_log_config=c.yaml", "oss_log_config_path=/etc/c",
          "vondle.okind=kind-a", "vondle.onode=node-b"}) {
      lines.push_back(l);
    }
    const auto cfg = Record(lines);
    clock_.Advance(5000);
    auto p = pack::NewTagCountPack();
    p->PutTag("oname", "from-identity");
    task_->process(*cfg, std::move(p));
    const std::vector<SentTag> sent = TakeTagPacks(sink_);
    ASSERT_EQ(sent.size(), 1u);
    const pack::TagCountPack& t = *sent[0].pack;
    EXPECT_EQ(sent[0].op, fake::SinkOp::Send);
    EXPECT_EQ(t.Category, "log_open_counter");
    EXPECT_EQ(
        t.Tags->KeyArray(),
        (std::vector<std::string>{"oname", "otype", "subtype", "ip", "host_uuid", "onode", "okind",
                                  "process", "process_path", "config", "config_path"}));
    const std::map<std::string, std::string> want = {
        {"oname", c.oname},     {"otype", "21"},           {"subtype", "1"},
        {"ip", "192.168.10.1"}, {"host_uuid", "00c0ffee"}, {"onode", "node-b"},
        {"okind", "kind-a"},    {"process", "collector"},  {"process_path", "/opt/c/bin"},
        {"config", "c.yaml"},   {"config_path", "/etc/c"},
    };
    for (const auto& [k, v] : want) EXPECT_EQ(t.GetTag(k), v) << k;
    EXPECT_EQ(DecimalOf(*t.Data, "mcore"), 6);
  }
}

TEST_F(OssLogTest, SwitchOffAsksNothing) {
  Make();
  const auto cfg = Record({"oss_enabled=true", "oss_log_process=collector"});
  ASSERT_FALSE(cfg->ConfOSS.OSSLogEnabled);
  EXPECT_EQ(Cycle(cfg), 0u);
  EXPECT_EQ(running_asked_, 0);
  EXPECT_TRUE(launcher_.Scripts().empty());
}

// The info command: through the shell with a 3-s limit; its output when it
// succeeds, no field when it fails.
TEST_F(OssLogTest, InfoCommandLimitAndOutcome) {
  up_ = true;
  runner_.Answer("/bin/sh -c collector --version", "collector 1.4\n");
  process::RunResult failed;
  failed.started = true;
  failed.exit_code = 2;
  failed.output = "not here";
  runner_.answers["/bin/sh -c broken"] = failed;
  process::RunResult hung;
  hung.started = true;
  hung.timed_out = true;
  hung.term_signal = 15;
  runner_.answers["/bin/sh -c hangs"] = hung;
  struct Case {
    std::string info;
    bool field;
    std::string want;
  };
  const Case cases[] = {
      {"collector --version", true, "collector 1.4\n"},
      {"broken", false, ""},
      {"hangs", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.info);
    Make();
    const auto cfg = Record(With({"oss_log_command_info=" + c.info}));
    clock_.Advance(5000);
    task_->process(*cfg, pack::NewTagCountPack());
    const std::vector<SentTag> sent = TakeTagPacks(sink_);
    ASSERT_EQ(sent.size(), 1u);
    const value::ValuePtr v = sent[0].pack->Get("description");
    EXPECT_EQ(v != nullptr, c.field);
    if (c.field) {
      EXPECT_EQ(sent[0].pack->Data->GetString("description"), c.want);
    }
  }
  const std::vector<process::RunRequest> reqs = runner_.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  for (const process::RunRequest& r : reqs) {
    EXPECT_EQ(r.time_limit, std::chrono::milliseconds(3000));
    ASSERT_EQ(r.argv.size(), 3u);
    EXPECT_EQ(r.argv[0], "/bin/sh");
    EXPECT_EQ(r.argv[1], "-c");
  }
  // No command: nothing runs.
  Make();
  Cycle(Record(With({})));
  EXPECT_EQ(runner_.Requests().size(), 3u);
}

// A real shell that never ends costs the limit, not the runner's minute.
TEST_F(OssLogTest, HangingInfoCommandCostsThreeSeconds) {
  up_ = true;
  TagTaskOSSLog::Seams s;
  s.sink = &sink_;
  s.identity = &identity_;
  s.clock = &clock_;
  s.queries.cpu_num = [] { return 1; };
  s.queries.process_running = [](std::string_view) { return true; };
  s.queries.process_info = [](std::string_view) { return sys::ProcessQuery{}; };
  s.launcher = &launcher_;
  TagTaskOSSLog task(std::move(s));  // the platform's runner
  // One that ignores SIGTERM must not cost the runner's grace on top: at
  // the 5-s interval that would lose every other cycle.
  for (const char* info : {"sleep 120", "trap '' TERM; sleep 120"}) {
    SCOPED_TRACE(info);
    const auto cfg = Record(With({std::string("oss_log_command_info=") + info}));
    const auto start = std::chrono::steady_clock::now();
    task.process(*cfg, pack::NewTagCountPack());
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(2900));
    EXPECT_LT(took, std::chrono::milliseconds(4000));
    const std::vector<SentTag> sent = TakeTagPacks(sink_);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].pack->Get("description"), nullptr);
  }
}

// Processor time on a fixture root: the growth of every matching process
// per fractional second of the steady clock.
TEST(OssLogFigures, CpuTimeOnAFixtureRoot) {
  vondle::testing::ConfigEnv env;
  env.ClearKeyVariables();
  testsupport::ProcessFixture f;
  f.Start();
  sys::Facade::Options o;
  o.metrics = f.m.get();
  o.facility = f.facility.get();
  o.app_type = [] { return 7; };
  o.self_pid = 99;
  sys::Facade facade(std::move(o));

  auto write = [&f](int32_t pid, uint64_t utime, uint64_t rss_kb) {
    testsupport::HostTree::Process p =
        testsupport::ProcessFixture::Proc(pid, "collector", std::string("collector\0", 10));
    p.utime = utime;
    p.vm_rss_kb = rss_kb;
    f.tree.WriteProcess(p);
  };
  write(20, 100, 1000);  // 1000 ms
  write(21, 500, 3000);  // 5000 ms
  f.tree.WriteProcess(testsupport::ProcessFixture::Proc(30, "other", std::string("other\0", 6)));
  facade.GetProcessInfo("collector");  // the first snapshot and its one pause

  fake::FakeIdentity identity;
  fake::RecordingSink sink;
  FakeLauncher launcher;
  TagTaskOSSLog::Seams s;
  s.sink = &sink;
  s.identity = &identity;
  s.clock = &f.clock;
  s.queries = FacadeOssQueries(facade);
  s.launcher = &launcher;
  TagTaskOSSLog task(std::move(s));
  const auto cfg = Record(With({}));

  task.process(*cfg, pack::NewTagCountPack());
  f.clock.Advance(4900);
  write(20, 149, 1000);  // +490 ms
  write(21, 510, 3000);  // +100 ms
  task.process(*cfg, pack::NewTagCountPack());

  const std::vector<SentTag> sent = TakeTagPacks(sink);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(launcher.Scripts().empty());  // found by name: not started
  EXPECT_EQ(FieldNames(*sent[0].pack), (std::vector<std::string>{"mcore", "cpu_proc", "heap_use"}));
  EXPECT_EQ(DecimalOf(*sent[0].pack->Data, "heap_use"), (1000 + 3000) * 1024);
  EXPECT_EQ(FieldNames(*sent[1].pack),
            (std::vector<std::string>{"mcore", "cpu_proc", "heap_use", "cpu_time"}));
  // 590 ms over 4.9 s; whole seconds would give 147.
  EXPECT_EQ(DecimalOf(*sent[1].pack->Data, "cpu_time"), 120);
}

// The one-walk query answers both questions: asked once a cycle, the two
// separate queries never; a stopped process is started and its figures
// still go out.
TEST_F(OssLogTest, OneWalkQueryServesTheCheckAndTheFigures) {
  int watched = 0;
  int info_asked = 0;
  {
    TagTaskOSSLog::Seams s;
    s.sink = &sink_;
    s.identity = &identity_;
    s.clock = &clock_;
    s.queries.cpu_num = [] { return 6; };
    s.queries.process_running = [this](std::string_view) {
      ++running_asked_;
      return false;
    };
    s.queries.process_info = [&info_asked](std::string_view) {
      ++info_asked;
      return sys::ProcessQuery{};
    };
    s.queries.process_watch = [this, &watched](std::string_view name) {
      ++watched;
      sys::NamedProcessQuery q;
      q.running = up_ && name == "collector";
      q.info.figures = {{"cpu_proc", 1.5}, {"heap_proc", 8192}};
      q.info.cpu = sys::CpuTimeMap{{7, 1000.0 + 500.0 * watched}};
      return q;
    };
    s.launcher = &launcher_;
    s.runner = &runner_;
    task_ = std::make_unique<TagTaskOSSLog>(std::move(s));
  }
  const auto cfg = Record(With({"oss_log_process_retry_max=3"}));
  vondle::testsupport::StdoutCapture cap;
  EXPECT_EQ(Cycle(cfg), 1u);  // down: started, pack sent
  up_ = true;
  clock_.Advance(5000);
  auto p = pack::NewTagCountPack();
  task_->process(*cfg, std::move(p));
  const std::vector<SentTag> sent = TakeTagPacks(sink_);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(watched, 2);
  EXPECT_EQ(running_asked_, 0);
  EXPECT_EQ(info_asked, 0);
  EXPECT_EQ(launcher_.Scripts(), std::vector<std::string>{"/opt/c/start.sh"});
  EXPECT_FLOAT_EQ(sent[0].pack->Data->GetFloat("cpu_proc"), 1.5f);
  EXPECT_EQ(DecimalOf(*sent[0].pack->Data, "heap_use"), 8192);
  EXPECT_EQ(DecimalOf(*sent[0].pack->Data, "cpu_time"), 100);  // 500 ms over 5 s
}

// A process id whose time went down (a new process under a reused id) adds
// 0; an id seen once adds nothing.
TEST_F(OssLogTest, ReusedPidAddsZero) {
  up_ = true;
  info_.cpu = sys::CpuTimeMap{{5, 1000}, {6, 9000}};
  Make();
  const auto cfg = Record(With({}));
  task_->process(*cfg, pack::NewTagCountPack());
  clock_.Advance(1000);
  info_.cpu = sys::CpuTimeMap{{5, 1300}, {6, 50}, {7, 4000}};
  task_->process(*cfg, pack::NewTagCountPack());
  clock_.Advance(1000);
  info_.cpu = sys::CpuTimeMap{{8, 10}};
  task_->process(*cfg, pack::NewTagCountPack());
  const std::vector<SentTag> sent = TakeTagPacks(sink_);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(DecimalOf(*sent[1].pack->Data, "cpu_time"), 300);
  EXPECT_EQ(DecimalOf(*sent[2].pack->Data, "cpu_time"), 0);  // no id in both
}

// No steady time between two samples: cpu_time is left out, not divided by 0.
TEST_F(OssLogTest, NoElapsedTimeLeavesCpuTimeOut) {
  up_ = true;
  info_.figures = {{"cpu_proc", 2.5}, {"heap_proc", 4096}};
  info_.cpu = sys::CpuTimeMap{{5, 100}};
  Make();
  const auto cfg = Record(With({}));
  task_->process(*cfg, pack::NewTagCountPack());
  info_.cpu = sys::CpuTimeMap{{5, 300}};
  task_->process(*cfg, pack::NewTagCountPack());  // same steady reading
  clock_.Advance(2000);
  info_.cpu = sys::CpuTimeMap{{5, 500}};
  task_->process(*cfg, pack::NewTagCountPack());
  const std::vector<SentTag> sent = TakeTagPacks(sink_);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].pack->Get("cpu_time"), nullptr);
  EXPECT_EQ(sent[1].pack->Get("cpu_time"), nullptr);
  EXPECT_EQ(DecimalOf(*sent[2].pack->Data, "cpu_time"), 100);  // 200 ms over 2 s
  EXPECT_FLOAT_EQ(sent[2].pack->Data->GetFloat("cpu_proc"), 2.5f);
  EXPECT_EQ(DecimalOf(*sent[2].pack->Data, "heap_use"), 4096);
}

// A walk that fails cannot tell whether the collector runs: nothing is
// started and no pack leaves for that cycle.
TEST_F(OssLogTest, AFailedWatchStartsNothing) {
  {
    TagTaskOSSLog::Seams s;
    s.sink = &sink_;
    s.identity = &identity_;
    s.clock = &clock_;
    s.queries.cpu_num = [] { return 6; };
    s.queries.process_running = [](std::string_view) { return false; };
    s.queries.process_info = [](std::string_view) { return sys::ProcessQuery{}; };
    s.queries.process_watch = [](std::string_view) -> sys::NamedProcessQuery {
      throw std::runtime_error("walk failed");
    };
    s.launcher = &launcher_;
    s.runner = &runner_;
    task_ = std::make_unique<TagTaskOSSLog>(std::move(s));
  }
  const auto cfg = Record(With({"oss_log_process_retry_max=0"}));
  vondle::testsupport::StdoutCapture cap;
  EXPECT_EQ(Cycle(cfg), 0u);
  EXPECT_TRUE(launcher_.Scripts().empty());
  EXPECT_NE(cap.Text().find("KX140101"), std::string::npos) << cap.Text();
}

}  // namespace
}  // namespace vondle::countertag

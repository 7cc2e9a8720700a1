// The counter loop's in-process rig, shared by the suites that run it: a
// fixture host, the counter manager with every task of the agent's list,
// a virtual clock and a sink that round-trips each pack.
#pragma once

#include <gtest/gtest.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/agent/counter/counter_manager.h"
#include "app/agent/counter/meter/meter_activex.h"
#include "app/agent/counter/meter/meter_httpc.h"
#include "app/agent/counter/meter/meter_self.h"
#include "app/agent/counter/meter/meter_sql.h"
#include "app/agent/counter/task_active.h"
#include "app/agent/counter/task_active_stat_shm.h"
#include "app/agent/counter/task_host.h"
#include "app/agent/counter/task_list.h"
#include "app/agent/counter/task_transaction.h"
#include "app/util/sys/sys.h"
#include "commonlib/lang/pack/counter_pack1.h"
#include "commonlib/lang/pack/hit_map_pack1.h"
#include "commonlib/lang/pack/param_pack.h"
#include "commonlib/lang/pack/realtime_user_pack.h"
#include "commonlib/lang/pack/tag_count_pack.h"
#include "tests/app/agent/counter/counter_test_support.h"
#include "tests/app/agent/trace/tx_test_util.h"
#include "tests/support/app/process_fixture.h"
#include "tests/support/app/stdout_capture.h"

namespace vondle::counter::loop {

using countertest::BlockingTask;
using countertest::kBase;
using countertest::Record;
using countertest::VirtualSleeper;
using testsupport::CpuFields;
using testsupport::MeminfoText;
using testsupport::StatText;

constexpr int64_t kDelta = 2345;  // the server clock runs this far ahead
constexpr int64_t kHour = 3600000;
constexpr int64_t kInterval = 5000;

// What each tick adds to the host's processor times (ticks of 1/100 s):
// 30 % user, 10 % system, 10 % waiting, half idle.
constexpr CpuFields kPerTick{.user = 120, .system = 40, .idle = 200, .iowait = 40};

// A host of two processors, 8 000 000 KiB of memory of which 3 000 000 are
// available (62.5 % used: 62 reported), 1 000 000 KiB of swap with 700 000
// free (30 %), and a root disk 40 % full that holds the agent home.
class Host : public testsupport::ProcessFixture {
 public:
  Host() {
    tree.Write("proc/meminfo",
               MeminfoText(8000000, 1000000, 3000000, 100000, 900000, 1000000, 700000, 4000000));
    WriteStat(0);
    tree.Write("proc/self/mountinfo", "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n");
    os->base.SetSpace("/", 4096ull * 1000000, 4096ull * 600000);
    m->Startup();
    m->InitializeWmi();
    sys::Facade::Options o;
    o.metrics = m.get();
    o.facility = facility.get();
    o.app_type = [this] { return app_type; };
    o.self_pid = 99;
    o.path_device = [](const std::string&) -> std::optional<uint64_t> { return makedev(8, 1); };
    facade = std::make_unique<sys::Facade>(std::move(o));
  }

  // The cumulative processor times after `n` ticks.
  void WriteStat(int64_t n) const {
    CpuFields t;
    t.user = 1000 + n * kPerTick.user;
    t.system = 1000 + n * kPerTick.system;
    t.idle = 1000 + n * kPerTick.idle;
    t.iowait = 1000 + n * kPerTick.iowait;
    CpuFields half{
        .user = t.user / 2, .system = t.system / 2, .idle = t.idle / 2, .iowait = t.iowait / 2};
    tree.Write("proc/stat", StatText(t, {half, half}));
  }

  int32_t app_type = 7;
  std::unique_ptr<sys::Facade> facade;
};

inline std::unique_ptr<pack::ParamPack> BootPack() {
  auto p = std::make_unique<pack::ParamPack>();
  p->Id = 1;
  p->PutString("os.name", "linux");
  return p;
}

// The agent's counter side, wired as boot wires it, over fakes.
class CounterLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.ClearKeyVariables();
    clock_.SetDelta(kDelta);
  }
  void TearDown() override {
    if (blocking_ != nullptr) blocking_->Release();
    if (m_ != nullptr) m_->Stop();
    logutil::SetLogInterval(10);
  }

  void Make(int16_t app_type, const std::vector<std::string>& lines = {}, bool stall = false) {
    host_.app_type = app_type;
    source_ = std::make_unique<agentconfig::StaticConfigSource>(Record(lines, app_type));
    sleeper_ = std::make_unique<VirtualSleeper>(clock_);
    // The host's clock follows the agent's, so that the facility's samples
    // are taken at the times the loop believes.
    sleeper_->SetAfter([this] {
      host_.clock.Set(clock_.SystemNow());
      host_.clock.Advance(clock_.SteadyNow() - host_steady_);
      host_steady_ = clock_.SteadyNow();
    });
    start_ = clock_.SystemNow();
    TaskListOptions o;
    o.app_type = app_type;
    o.make_transaction = [this, app_type]() -> TaskPtr {
      return std::make_unique<TaskTransaction>(rig_.service, activex_, sink_, app_type);
    };
    o.make_active_tran_count = [this, app_type]() -> TaskPtr {
      return std::make_unique<TaskActiveTranCount>(*rig_.mgr, activex_, rig_.users, clock_,
                                                   app_type);
    };
    o.make_realtime_user = [this]() -> TaskPtr {
      return std::make_unique<TaskRealtimeUser>(rig_.users, sink_);
    };
    o.make_httpc = [this]() -> TaskPtr {
      return std::make_unique<TaskHttpc>(httpc_, activex_, clock_);
    };
    o.make_sql = [this]() -> TaskPtr { return std::make_unique<TaskSql>(sql_, activex_, clock_); };
    o.make_agent_info = [this]() -> TaskPtr {
      TaskAgentInfo::Seams a;
      a.identity = &identity_;
      a.sink = &sink_;
      a.clock = &clock_;
      a.start_time = start_;
      a.boot_info_copy = [] { return BootPack(); };
      a.container_key = [] { return 0; };
      a.container_id = [] { return std::string(); };
      return std::make_unique<TaskAgentInfo>(std::move(a));
    };
    o.make_proc = [this]() -> TaskPtr {
      return std::make_unique<TaskProc>(FacadeHostQueries(*host_.facade), clock_, &self_);
    };
    o.make_heap_mem = [this]() -> TaskPtr {
      return std::make_unique<TaskHeapMem>(FacadeHostQueries(*host_.facade));
    };
    o.make_pack_version = []() -> TaskPtr { return std::make_unique<TaskPackVersion>(); };
    o.make_system_perf = [this, app_type]() -> TaskPtr {
      TaskSystemPerf::Seams s;
      s.queries = FacadeHostQueries(*host_.facade);
      s.identity = &identity_;
      s.clock = &clock_;
      s.app_type = app_type;
      s.agent_home = [] { return std::string("/opt/vondle"); };
      s.metering_ip = [] { return std::string(); };
      return std::make_unique<TaskSystemPerf>(std::move(s));
    };
    o.make_app_ctx_stat = [this]() -> TaskPtr {
      return std::make_unique<TaskAppCtxStat>(rig_.appCtx);
    };
    // The block task without its block thread: no extension runs here, so
    // its counts stay 0 (the binary suite runs one).
    o.make_shm = [this]() -> TaskPtr {
      return std::make_unique<ShmTaskAdapter>(
          std::make_shared<TaskActiveStatShm>(*source_, sink_, clock_));
    };
    TaskList tasks = BuildTaskList(o);
    if (stall) {
      auto b = std::make_unique<BlockingTask>();
      blocking_ = b.get();
      tasks.push_back(std::move(b));
    }
    CounterManagerSeams s;
    s.config = source_.get();
    s.identity = &identity_;
    s.clock = &clock_;
    s.sleeper = sleeper_.get();
    s.sink = &sink_;
    s.reload_param_key = [] {};
    s.meters = {&rig_.connPool, &activex_, &httpc_, &self_, &rig_.service, &sql_, &rig_.users};
    m_ = std::make_unique<CounterManager>(s, std::move(tasks));
    if (blocking_ != nullptr) sleeper_->SetBlocked([this] { return blocking_->Blocked(); });
    sink_.SetOnCall([this](fake::SinkOp op) {
      if (op == fake::SinkOp::Send) sent_at_.push_back(clock_.SystemNow());
    });
  }

  // The scripted profiler: `n` finished transactions of distinct users,
  // started and ended within the tick that follows.
  void Traffic(int n) {
    for (int i = 0; i < n; ++i) {
      const int64_t txid = ++txid_;
      trace::txtest::StartOpts so;
      so.time = clock_.SystemNow();
      so.client = "client-" + std::to_string(txid % 7);
      rig_.mgr->TxPut(trace::txtest::StartPack(txid, so));
      rig_.mgr->TxPut(trace::txtest::EndPack(txid, so.time + 120));
    }
  }

  // One tick with the host's processor times moved on first.
  void Tick() {
    host_.WriteStat(++ticks_);
    ASSERT_TRUE(m_->Tick());
  }

  vondle::testing::ConfigEnv env_;
  dateutil::ManualClock clock_{kBase + 100};
  trace::txtest::Rig rig_{{}, true, &clock_};
  Host host_;
  int64_t host_steady_ = 0;
  fake::FakeIdentity identity_;
  fake::RecordingSink sink_;
  fake::FakeTracerConfig tconf_;
  meter::MeterActiveX activex_{identity_};
  meter::MeterHTTPC httpc_{tconf_};
  meter::MeterSQL sql_{tconf_};
  meter::MeterSelf self_{tconf_, clock_};
  std::unique_ptr<agentconfig::StaticConfigSource> source_;
  std::unique_ptr<VirtualSleeper> sleeper_;
  BlockingTask* blocking_ = nullptr;
  std::unique_ptr<CounterManager> m_;
  int64_t start_ = 0;
  int64_t ticks_ = 0;
  int64_t txid_ = 1000;
  std::vector<int64_t> sent_at_;  // system clock of each Send
};

// The packs of one tick, by kind.
struct TickPacks {
  std::vector<pack::CounterPack1> counters;
  int hit_maps = 0;
  int realtime_users = 0;
  std::vector<std::string> tag_categories;
  std::vector<const pack::ParamPack*> boot;
  std::vector<fake::SentPack> all;
};

inline TickPacks Take(fake::RecordingSink& sink) {
  TickPacks t;
  t.all = sink.TakePacks();
  for (const fake::SentPack& s : t.all) {
    if (auto* c = dynamic_cast<pack::CounterPack1*>(s.pack.get())) {
      EXPECT_EQ(s.op, fake::SinkOp::Send);
      t.counters.push_back(*c);
    } else if (dynamic_cast<pack::HitMapPack1*>(s.pack.get()) != nullptr) {
      ++t.hit_maps;
    } else if (dynamic_cast<pack::RealtimeUserPack*>(s.pack.get()) != nullptr) {
      ++t.realtime_users;
    } else if (auto* g = dynamic_cast<pack::TagCountPack*>(s.pack.get())) {
      t.tag_categories.push_back(g->Category);
    } else if (auto* b = dynamic_cast<pack::ParamPack*>(s.pack.get())) {
      EXPECT_EQ(s.op, fake::SinkOp::SendSecureFlush);
      t.boot.push_back(b);
    }
  }
  return t;
}

}  // namespace vondle::counter::loop

// The transaction manager on recording fakes, and builders of the packs it
// takes, for the tracer's tests.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/agent/alert/hitmap_alert.h"
#include "app/agent/appctx/collector.h"
#include "app/agent/counter/meter/meter_conn_pool.h"
#include "app/agent/counter/meter/meter_service.h"
#include "app/agent/counter/meter/meter_status.h"
#include "app/agent/counter/meter/meter_users.h"
#include "app/agent/stat/tables.h"
#include "app/agent/trace/profile_queue.h"
#include "app/agent/trace/trace_context_manager.h"
#include "app/agent/trace/url_pattern_detector.h"
#include "commonlib/lang/pack/udp/udp_tx_end_pack.h"
#include "commonlib/lang/pack/udp/udp_tx_message_pack.h"
#include "commonlib/lang/pack/udp/udp_tx_sql_pack.h"
#include "commonlib/lang/pack/udp/udp_tx_start_end_pack.h"
#include "commonlib/lang/pack/udp/udp_tx_start_pack.h"
#include "commonlib/util/dateutil/clock.h"
#include "tests/support/app/fake_identity.h"
#include "tests/support/app/fake_tracer_config.h"
#include "tests/support/app/recording_sink.h"

namespace vondle::trace::txtest {

// What the step handlers would have been given.
struct StepCall {
  uint8_t type;
  int64_t txid;
  // False when the manager passed a null context, so a test can tell a step that found its
  // transaction from one that did not.
  bool open;
  std::string msgHash;  // the title of a message pack
};

// Copies the few values tests compare instead of keeping the pack. The vector has no lock of its
// own, so read calls only while no other thread is feeding the manager.
class RecordingSteps final : public StepHandler {
 public:
  void ProfileStepLocked(const TracerConfig&, const udp::UdpPackPtr& pack,
                         TraceContext* ctx) override {
    StepCall c{pack->GetPackType(), static_cast<const udp::AbstractPack&>(*pack).Txid,
               ctx != nullptr, ""};
    // Only a message pack gets past this cast; other types leave msgHash as initialised above.
    if (auto* m = udp::PackAs<udp::UdpTxMessagePack>(pack)) c.msgHash = m->Hash;
    calls.push_back(c);
  }
  std::vector<StepCall> calls;
};

// Shared by StartPack and WholePack, but WholePack takes no notice of ua and ref.
struct StartOpts {
  std::string host = "h";
  std::string uri = "/a";
  std::string ip = "1.2.3.4";
  std::string client;
  std::string method = "GET";
  std::string ua;
  std::string ref;
  // EndPack defaults to 1250, so a default start and end pair lies 250 apart. These times are set
  // by hand and do not follow the Rig's clock.
  int64_t time = 1000;
};

inline udp::UdpPackPtr StartPack(int64_t txid, const StartOpts& o = {}) {
  udp::UdpPackPtr p = udp::CreatePack(udp::TX_START, udp::UDP_PACK_VERSION);
  auto* s = udp::PackAs<udp::UdpTxStartPack>(p);
  s->Txid = txid;
  s->Time = o.time;
  s->Host = o.host;
  s->Uri = o.uri;
  s->Ipaddr = o.ip;
  s->WClientId = o.client;
  s->HttpMethod = o.method;
  s->UAgent = o.ua;
  s->Ref = o.ref;
  // EndPack carries 150 and 1500, so a matched pair differs by 50 in Cpu and 500 in Mem.
  s->Cpu = 100;
  s->Mem = 1000;
  // Runs after the fields are filled, so that anything it works out sees their final values.
  s->Process();
  return p;
}

inline udp::UdpPackPtr EndPack(int64_t txid, int64_t time = 1250,
                               const std::function<void(udp::UdpTxEndPack&)>& edit = {}) {
  udp::UdpPackPtr p = udp::CreatePack(udp::TX_END, udp::UDP_PACK_VERSION);
  auto* e = udp::PackAs<udp::UdpTxEndPack>(p);
  e->Txid = txid;
  e->Time = time;
  e->Cpu = 150;
  e->Mem = 1500;
  // The hook comes after the defaults, so it can override them, and before Process(), so its
  // changes are taken into account. An empty function is skipped.
  if (edit) edit(*e);
  e->Process();
  return p;
}

// One pack stands for the whole transaction: it brings its own Elapsed of 40 instead of relying on
// a later end pack. The hook can change that, again before Process().
inline udp::UdpPackPtr WholePack(int64_t txid, const StartOpts& o,
                                 const std::function<void(udp::UdpTxStartEndPack&)>& edit = {}) {
  udp::UdpPackPtr p = udp::CreatePack(udp::TX_START_END, udp::UDP_PACK_VERSION);
  auto* w = udp::PackAs<udp::UdpTxStartEndPack>(p);
  w->Txid = txid;
  w->Time = o.time;
  w->Host = o.host;
  w->Uri = o.uri;
  w->Ipaddr = o.ip;
  w->WClientId = o.client;
  w->HttpMethod = o.method;
  w->Elapsed = 40;
  if (edit) edit(*w);
  w->Process();
  return p;
}

inline udp::UdpPackPtr SqlPack(int64_t txid) {
  udp::UdpPackPtr p = udp::CreatePack(udp::TX_SQL, udp::UDP_PACK_VERSION);
  auto* s = udp::PackAs<udp::UdpTxSqlPack>(p);
  s->Txid = txid;
  s->Sql = "select 1";
  return p;
}

// The manager on recording fakes, with its own meters, tables, pool and
// profile queue.
struct Rig {
  // real: a clock to use instead of the manual one (thread tests).
  explicit Rig(const std::function<void(TracerConfig&)>& edit = {}, bool with_queue = true,
               const dateutil::Clock* real = nullptr)
      : clk(real != nullptr ? *real : clock), conf(edit ? edit : [](TracerConfig&) {}) {
    // Without a queue the pointer stays null, and the profileQueue peer below then returns null to
    // the manager.
    if (with_queue) queue = std::make_unique<ProfileQueue>(conf);
    // The peers are addresses of this Rig's own members, and one lambda captures this, so a Rig
    // has to stay where it was built.
    TxPeers p;
    // clk is a reference, so this is the address of the chosen clock, either the real one passed
    // in or the manual member.
    p.clock = &clk;
    p.sink = &sink;
    p.config = &conf;
    p.identity = &id;
    p.pool = &pool;
    p.normalizer = &normalizer;
    p.service = &service;
    p.users = &users;
    p.status = &status;
    p.connPool = &connPool;
    p.statStatus = &tables.Status;
    p.appCtx = &appCtx;
    // Looked up on each call rather than fixed here, so the manager sees the queue member as it is
    // at that moment.
    p.profileQueue = [this] { return queue.get(); };
    p.steps = &steps;
    mgr = std::make_unique<TraceContextManager>(p);
  }

  // The context of an open transaction, read under the context lock.
  template <class F>
  void Open(int64_t txid, F&& f) {
    // The walk has no early exit: f runs inside it, under the lock, so f should only read or copy
    // and leave manager calls that take the lock until Open returns.
    bool found = false;
    mgr->ForEachOpen([&](const TraceContext& c) {
      if (c.Txid == txid) {
        found = true;
        f(c);
      }
    });
    // A fatal assertion returns from Open only. The calling test carries on, with f never having
    // run.
    ASSERT_TRUE(found) << "txid " << txid << " not open";
  }
  // Copies the ids out, so a test can call the manager about them once the walk is over.
  std::vector<int64_t> OpenIds() {
    std::vector<int64_t> ids;
    mgr->ForEachOpen([&](const TraceContext& c) { ids.push_back(c.Txid); });
    return ids;
  }

  dateutil::ManualClock clock{1'700'000'000'000};
  // Declaration order matters from here on: clk and conf are set up before the members below that
  // take them in their initialisers.
  const dateutil::Clock& clk;
  fake::FakeTracerConfig conf;
  fake::FakeIdentity id;
  fake::RecordingSink sink;
  TraceContextPool pool{conf, CollectorPeers{}};
  ServiceURLPatternDetector normalizer{conf, clk};
  alert::HitMapAlert alerts{conf, clk};
  meter::MeterService service{conf, id, clk, alerts};
  meter::MeterUsers users{conf, clk};
  meter::MeterStatus status{conf};
  meter::MeterConnPool connPool;
  stat::Tables tables{sink, conf, clk};
  appctx::AppCtxStatCollector appCtx{sink, conf, id, clk};
  RecordingSteps steps;
  // Declared after pool and so destroyed before it, which means contexts still queued are let go
  // while the pool exists.
  std::unique_ptr<ProfileQueue> queue;
  // Last member, so destroyed first, while the peers it points to are still alive.
  std::unique_ptr<TraceContextManager> mgr;
};

}  // namespace vondle::trace::txtest

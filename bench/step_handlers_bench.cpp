// The step handlers, from a decoded pack to the statistics (SQL with a cache
// hit, SQL with bound parameters and capture on, SQL with a fetch count,
// result set, HTTP call, message), on an open context whose collector is
// reset every 64 steps (its buffer keeps its capacity, as a pooled context
// does); and the profile worker's cycle (record, tables, sampling,
// serialisation) for transactions of 10, 100 and 1000 steps.
//
// The caches, meters and tables hold every key before the timing starts, so
// allocs/item counts what a steady agent pays: the step and its own
// variable-length fields.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "alloc_counter.h"
#include "app/agent/alert/hitmap_alert.h"
#include "app/agent/appctx/collector.h"
#include "app/agent/counter/meter/meter_conn_pool.h"
#include "app/agent/counter/meter/meter_httpc.h"
#include "app/agent/counter/meter/meter_service.h"
#include "app/agent/counter/meter/meter_sql.h"
#include "app/agent/counter/meter/meter_status.h"
#include "app/agent/counter/meter/meter_users.h"
#include "app/agent/data/sink.h"
#include "app/agent/stat/tables.h"
#include "app/agent/trace/escape_literal.h"
#include "app/agent/trace/identity.h"
#include "app/agent/trace/profile_queue.h"
#include "app/agent/trace/profile_sender.h"
#include "app/agent/trace/step_handlers.h"
#include "app/agent/trace/trace_context_manager.h"
#include "app/agent/trace/tracer_config.h"
#include "app/agent/trace/url_pattern_detector.h"
#include "commonlib/lang/pack/udp/udp_tx_end_pack.h"
#include "commonlib/lang/pack/udp/udp_tx_httpc_pack.h"
#include "commonlib/lang/pack/udp/udp_tx_message_pack.h"
#include "commonlib/lang/pack/udp/udp_tx_result_set_pack.h"
#include "commonlib/lang/pack/udp/udp_tx_sql_pack.h"
#include "commonlib/lang/pack/udp/udp_tx_sql_param_pack.h"
#include "commonlib/lang/pack/udp/udp_tx_start_pack.h"
#include "commonlib/util/dateutil/clock.h"
#include "null_sink.h"

namespace {

using namespace vondle;         // NOLINT
using namespace vondle::trace;  // NOLINT

using NullSink = vondle::benchsupport::NullSink;

struct Rig {
  explicit Rig(bool params) {
    TracerConfig c;
    c.ProfileSqlParamEnabled = params;
    c.TraceZipEnabled = false;
    c.QueueProfileSize = 1 << 16;
    c.ProfileStepMaxCount = 2048;
    c.ProfileStepHeavyCount = 2048;
    c.ProfileStepNormalCount = 2048;
    c.ProfileBasetime = 0;  // every profile leaves: the worst case
    conf.Publish(c);
    normalizer = std::make_unique<ServiceURLPatternDetector>(conf, clock);
    httpc = std::make_unique<URLPatternDetector>(conf);
    alerts = std::make_unique<alert::HitMapAlert>(conf, clock);
    service = std::make_unique<meter::MeterService>(conf, identity, clock, *alerts);
    users = std::make_unique<meter::MeterUsers>(conf, clock);
    status = std::make_unique<meter::MeterStatus>(conf);
    meterSql = std::make_unique<meter::MeterSQL>(conf);
    meterHttpc = std::make_unique<meter::MeterHTTPC>(conf);
    tables = std::make_unique<stat::Tables>(sink, conf, clock);
    appCtx = std::make_unique<appctx::AppCtxStatCollector>(sink, conf, identity, clock);
    sql = std::make_unique<SqlCaches>(sink, conf);
    pool = std::make_unique<TraceContextPool>(conf, CollectorPeers{});
    queue = std::make_unique<ProfileQueue>(conf);
    StepPeers sp;
    sp.sink = &sink;
    sp.identity = &identity;
    sp.sql = sql.get();
    sp.httpcNormalizer = httpc.get();
    sp.meterSql = meterSql.get();
    sp.meterHttpc = meterHttpc.get();
    sp.statSql = &tables->Sql;
    sp.statHttpc = &tables->Httpc;
    sp.statError = &tables->Error;
    handlers = std::make_unique<StepHandlers>(sp);
    TxPeers p;
    p.clock = &clock;
    p.sink = &sink;
    p.config = &conf;
    p.identity = &identity;
    p.pool = pool.get();
    p.normalizer = normalizer.get();
    p.service = service.get();
    p.users = users.get();
    p.status = status.get();
    p.connPool = &connPool;
    p.statStatus = &tables->Status;
    p.appCtx = appCtx.get();
    p.profileQueue = [this] { return queue.get(); };
    p.steps = handlers.get();
    mgr = std::make_unique<TraceContextManager>(p);
    ProfilePeers pp;
    pp.clock = &clock;
    pp.sink = &sink;
    pp.config = &conf;
    pp.identity = &identity;
    pp.queue = queue.get();
    pp.manager = mgr.get();
    pp.tables = tables.get();
    pp.sql = sql.get();
    sender = std::make_unique<ProfileSender>(pp);
  }
  ~Rig() {
    sender.reset();
    mgr.reset();
    queue.reset();
  }

  const dateutil::Clock& clock = dateutil::DefaultClock();
  NullSink sink;
  TracerConfigStore conf;
  IdentityStore identity;
  meter::MeterConnPool connPool;
  std::unique_ptr<ServiceURLPatternDetector> normalizer;
  std::unique_ptr<URLPatternDetector> httpc;
  std::unique_ptr<alert::HitMapAlert> alerts;
  std::unique_ptr<meter::MeterService> service;
  std::unique_ptr<meter::MeterUsers> users;
  std::unique_ptr<meter::MeterStatus> status;
  std::unique_ptr<meter::MeterSQL> meterSql;
  std::unique_ptr<meter::MeterHTTPC> meterHttpc;
  std::unique_ptr<stat::Tables> tables;
  std::unique_ptr<appctx::AppCtxStatCollector> appCtx;
  std::unique_ptr<SqlCaches> sql;
  std::unique_ptr<TraceContextPool> pool;
  std::unique_ptr<ProfileQueue> queue;
  std::unique_ptr<StepHandlers> handlers;
  std::unique_ptr<TraceContextManager> mgr;
  std::unique_ptr<ProfileSender> sender;
};

enum Kind { kSqlHit, kSqlParam, kSqlFetch, kResultSet, kHttpc, kMessage };

udp::UdpPackPtr MakeStep(Kind k) {
  switch (k) {
    case kSqlHit:
    case kSqlFetch: {
      udp::UdpPackPtr p = udp::CreatePack(udp::TX_SQL, udp::UDP_PACK_VERSION);
      auto* s = udp::PackAs<udp::UdpTxSqlPack>(p);
      s->Dbc = "sqlserver://db1:1433/shop";
      s->Sql = "select id, name, price from product where category = 17 and active = 1";
      s->Fetch = k == kSqlFetch ? 20 : -1;
      s->Elapsed = 3;
      s->Process();
      return p;
    }
    case kSqlParam: {
      udp::UdpPackPtr p = udp::CreatePack(udp::TX_SQL_PARAM, udp::UDP_PACK_VERSION);
      auto* s = udp::PackAs<udp::UdpTxSqlParamPack>(p);
      s->Dbc = "sqlserver://db1:1433/shop";
      s->Sql = "select id from orders where customer = 4711 and status = 'open'";
      s->Param = "@p0=4711,@p1='open'";
      s->Fetch = -1;
      s->Elapsed = 2;
      s->Process();
      return p;
    }
    case kResultSet: {
      udp::UdpPackPtr p = udp::CreatePack(udp::TX_RESULT_SET, udp::UDP_PACK_VERSION);
      auto* s = udp::PackAs<udp::UdpTxResultSetPack>(p);
      s->Dbc = "sqlserver://db1:1433/shop";
      s->Sql = "select id, name, price from product where category = 17 and active = 1";
      s->Fetch = 20;
      s->Elapsed = 1;
      s->Process();
      return p;
    }
    case kHttpc: {
      udp::UdpPackPtr p = udp::CreatePack(udp::TX_HTTPC, udp::UDP_PACK_VERSION);
      auto* s = udp::PackAs<udp::UdpTxHttpcPack>(p);
      s->Url = "http://inventory.internal:8080/api/v2/stock?sku=991";
      s->Driver = "HttpClient";
      s->Elapsed = 12;
      s->Process();
      return p;
    }
    case kMessage: {
      udp::UdpPackPtr p = udp::CreatePack(udp::TX_MSG, udp::UDP_PACK_VERSION);
      auto* s = udp::PackAs<udp::UdpTxMessagePack>(p);
      s->Hash = "cache";
      s->Value = "3";
      s->Desc = "warm";
      s->Process();
      return p;
    }
  }
  return {};
}

void BM_StepHandler(benchmark::State& state) {
  const Kind kind = static_cast<Kind>(state.range(0));
  Rig rig(kind == kSqlParam);
  const TracerConfigPtr conf = rig.conf.GetTracerConfig();
  PooledContext ctx = rig.pool->PoolTraceContext(*conf);
  ctx->ServiceHash = 12345;
  const CollectorLimits limits = CollectorLimits::From(*conf);
  udp::UdpPackPtr pack = MakeStep(kind);
  // Warm the caches, meters and tables with the keys.
  for (int i = 0; i < 64; ++i) rig.handlers->ProfileStepLocked(*conf, pack, ctx.get());
  ctx->Profile->Reset(limits);
  int n = 0;
  const uint64_t a0 = bench::AllocCount();
  for (auto _ : state) {
    rig.handlers->ProfileStepLocked(*conf, pack, ctx.get());
    if (++n == 64) {
      n = 0;
      ctx->Profile->Reset(limits);
    }
  }
  state.counters["allocs/item"] = benchmark::Counter(static_cast<double>(bench::AllocCount() - a0),
                                                     benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_StepHandler)
    ->ArgName("kind")  // sql_hit, sql_param, sql_fetch, rs, httpc, msg
    ->DenseRange(kSqlHit, kMessage);

// process() of ended transactions with `steps` SQL steps each; transactions
// are prepared in batches through TxPut, and only the worker cycles are
// timed.
void BM_ProfileProcess(benchmark::State& state) {
  const int steps = static_cast<int>(state.range(0));
  constexpr int kBatch = 32;
  Rig rig(false);
  udp::UdpPackPtr start = udp::CreatePack(udp::TX_START, udp::UDP_PACK_VERSION);
  auto* s = udp::PackAs<udp::UdpTxStartPack>(start);
  s->Host = "www.example.com";
  s->Uri = "/shop/cart";
  s->Ipaddr = "10.1.2.3";
  s->HttpMethod = "GET";
  s->Process();
  udp::UdpPackPtr sql = MakeStep(kSqlHit);
  udp::UdpPackPtr end = udp::CreatePack(udp::TX_END, udp::UDP_PACK_VERSION);
  udp::PackAs<udp::UdpTxEndPack>(end)->Time = 40;
  end->Process();
  int64_t next = 1;
  int64_t txs = 0;
  for (auto _ : state) {
    for (int b = 0; b < kBatch; ++b) {
      s->Txid = next;
      rig.mgr->TxPut(start);
      udp::PackAs<udp::UdpTxSqlPack>(sql)->Txid = next;
      for (int i = 0; i < steps; ++i) rig.mgr->TxPut(sql);
      udp::PackAs<udp::UdpTxEndPack>(end)->Txid = next;
      rig.mgr->TxPut(end);
      ++next;
    }
    const auto t0 = std::chrono::steady_clock::now();
    for (int b = 0; b < kBatch; ++b) rig.sender->process(0);
    const auto t1 = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    txs += kBatch;
  }
  state.counters["tx/s"] =
      benchmark::Counter(static_cast<double>(txs), benchmark::Counter::kIsRate);
  state.SetItemsProcessed(txs);
}
BENCHMARK(BM_ProfileProcess)->Arg(10)->Arg(100)->Arg(1000)->UseManualTime();

}  // namespace

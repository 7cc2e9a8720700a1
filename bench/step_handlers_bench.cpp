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
#include "tracer_rig.h"

namespace {

using namespace vondle;         // NOLINT
using namespace vondle::trace;  // NOLINT

using NullSink = vondle::benchsupport::NullSink;

using Rig = vondle::benchsupport::TracerRig;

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

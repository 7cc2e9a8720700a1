// The open-transaction table: TxPut of a start pack and of an end pack with
// the service normaliser hit (10 patterns) and missed (10 and 1000
// patterns), with application contexts on and off, beside 0 or 5000 open
// transactions; and the heap each open transaction holds.
//
// Each iteration times a batch of starts (or of the matching ends) by hand,
// so that the other half of the pair stays out of the figure. The ends hand
// their contexts to a profile queue, from which the benchmark takes them at
// once (the worker's part is not timed).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "alloc_counter.h"
#include "app/agent/alert/hitmap_alert.h"
#include "app/agent/appctx/collector.h"
#include "app/agent/counter/meter/meter_conn_pool.h"
#include "app/agent/counter/meter/meter_service.h"
#include "app/agent/counter/meter/meter_status.h"
#include "app/agent/counter/meter/meter_users.h"
#include "app/agent/data/sink.h"
#include "app/agent/stat/tables.h"
#include "app/agent/trace/identity.h"
#include "app/agent/trace/profile_queue.h"
#include "app/agent/trace/trace_context_manager.h"
#include "app/agent/trace/tracer_config.h"
#include "app/agent/trace/url_pattern_detector.h"
#include "commonlib/lang/pack/udp/udp_tx_end_pack.h"
#include "commonlib/lang/pack/udp/udp_tx_start_pack.h"
#include "commonlib/util/dateutil/clock.h"
#include "null_sink.h"

namespace {

using namespace vondle;         // NOLINT
using namespace vondle::trace;  // NOLINT

using NullSink = vondle::benchsupport::NullSink;

std::string Patterns(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) {
    if (i) s += ',';
    s += "/svc" + std::to_string(i) + "/{id}/detail";
  }
  return s;
}

struct BenchRig {
  BenchRig(int patterns, bool app_ctx, int64_t max_open) {
    TracerConfig c;
    c.TraceNormalizeUrls = Patterns(patterns);
    c.AppContextEnabled = app_ctx;
    c.TxMaxCount = static_cast<int32_t>(max_open);
    c.QueueProfileSize = 1 << 20;
    conf.Publish(c);
    normalizer = std::make_unique<ServiceURLPatternDetector>(conf, clock);
    alerts = std::make_unique<alert::HitMapAlert>(conf, clock);
    service = std::make_unique<meter::MeterService>(conf, identity, clock, *alerts);
    users = std::make_unique<meter::MeterUsers>(conf, clock);
    status = std::make_unique<meter::MeterStatus>(conf);
    tables = std::make_unique<stat::Tables>(sink, conf, clock);
    appCtx = std::make_unique<appctx::AppCtxStatCollector>(sink, conf, identity, clock);
    pool = std::make_unique<TraceContextPool>(conf, CollectorPeers{});
    queue = std::make_unique<ProfileQueue>(conf);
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
    mgr = std::make_unique<TraceContextManager>(p);
  }
  ~BenchRig() {
    mgr.reset();
    queue.reset();
  }

  const dateutil::Clock& clock = dateutil::DefaultClock();
  NullSink sink;
  TracerConfigStore conf;
  IdentityStore identity;
  meter::MeterConnPool connPool;
  std::unique_ptr<ServiceURLPatternDetector> normalizer;
  std::unique_ptr<alert::HitMapAlert> alerts;
  std::unique_ptr<meter::MeterService> service;
  std::unique_ptr<meter::MeterUsers> users;
  std::unique_ptr<meter::MeterStatus> status;
  std::unique_ptr<stat::Tables> tables;
  std::unique_ptr<appctx::AppCtxStatCollector> appCtx;
  std::unique_ptr<TraceContextPool> pool;
  std::unique_ptr<ProfileQueue> queue;
  std::unique_ptr<TraceContextManager> mgr;
};

udp::UdpPackPtr MakeStart(std::string_view uri) {
  udp::UdpPackPtr p = udp::CreatePack(udp::TX_START, udp::UDP_PACK_VERSION);
  auto* s = udp::PackAs<udp::UdpTxStartPack>(p);
  s->Host = "www.example.com";
  s->Uri = uri;
  s->Ipaddr = "10.1.2.3";
  s->WClientId = "client-1";
  s->HttpMethod = "GET";
  s->Process();
  return p;
}

udp::UdpPackPtr MakeEnd() {
  udp::UdpPackPtr p = udp::CreatePack(udp::TX_END, udp::UDP_PACK_VERSION);
  auto* e = udp::PackAs<udp::UdpTxEndPack>(p);
  e->Status = 200;
  e->XTraceId = "trace";
  e->Process();
  return p;
}

constexpr int kBatch = 256;
constexpr int64_t kBackgroundBase = int64_t{1} << 40;

// Args: patterns, normaliser hit (1) or miss (0), application contexts (1),
// open transactions in the background.
void RunTxPut(benchmark::State& state, bool time_ends) {
  const int patterns = static_cast<int>(state.range(0));
  const bool hit = state.range(1) != 0;
  const bool app_ctx = state.range(2) != 0;
  const int64_t background = state.range(3);
  BenchRig rig(patterns, app_ctx, background + 2 * kBatch);

  // Open the background transactions and keep them open.
  udp::UdpPackPtr bg = MakeStart("/bg/page");
  for (int64_t i = 0; i < background; ++i) {
    udp::PackAs<udp::UdpTxStartPack>(bg)->Txid = kBackgroundBase + i;
    rig.mgr->TxPut(bg);
  }

  // Starts: one pack per batch slot, a hit URL shared by all, or a URL of
  // its own per slot and round (so the normaliser's caches miss).
  std::vector<udp::UdpPackPtr> starts;
  for (int i = 0; i < kBatch; ++i) starts.push_back(MakeStart("/svc3/42/detail"));
  udp::UdpPackPtr end = MakeEnd();
  int64_t next = 1;
  int64_t round = 0;
  uint64_t allocs = 0;
  int64_t items = 0;
  for (auto _ : state) {
    if (!hit) {
      for (int i = 0; i < kBatch; ++i) {
        udp::PackAs<udp::UdpTxStartPack>(starts[i])->Uri =
            "/miss" + std::to_string(round) + "/" + std::to_string(i);
        starts[i]->Process();
      }
      ++round;
    }
    const int64_t first = next;
    for (int i = 0; i < kBatch; ++i) udp::PackAs<udp::UdpTxStartPack>(starts[i])->Txid = next++;

    const uint64_t a0 = bench::AllocCount();
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kBatch; ++i) rig.mgr->TxPut(starts[i]);
    const auto t1 = std::chrono::steady_clock::now();
    const uint64_t a1 = bench::AllocCount();

    auto* e = udp::PackAs<udp::UdpTxEndPack>(end);
    uint64_t end_allocs = 0;
    std::chrono::steady_clock::duration end_time{};
    for (int64_t id = first; id < next; ++id) {
      e->Txid = id;
      const uint64_t b0 = bench::AllocCount();
      const auto u0 = std::chrono::steady_clock::now();
      rig.mgr->TxPut(end);
      const auto u1 = std::chrono::steady_clock::now();
      end_allocs += bench::AllocCount() - b0;
      end_time += u1 - u0;
      PooledContext c = rig.queue->GetNoWait();  // the worker's part, untimed
    }
    if (time_ends) {
      state.SetIterationTime(std::chrono::duration<double>(end_time).count());
      allocs += end_allocs;
    } else {
      state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
      allocs += a1 - a0;
    }
    items += kBatch;
  }
  state.SetItemsProcessed(items);
  state.counters["ns/tx"] = benchmark::Counter(
      static_cast<double>(items), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["allocs/tx"] = static_cast<double>(allocs) / static_cast<double>(items);
}

void BM_TxPutStart(benchmark::State& state) { RunTxPut(state, false); }
void BM_TxPutEnd(benchmark::State& state) { RunTxPut(state, true); }

void TxPutArgs(benchmark::internal::Benchmark* b) {
  b->ArgNames({"patterns", "hit", "appctx", "open"});
  for (int64_t open : {0, 5000}) {
    b->Args({10, 1, 0, open});
    b->Args({10, 1, 1, open});
    b->Args({10, 0, 0, open});
    b->Args({1000, 0, 0, open});
  }
  b->UseManualTime();
}

BENCHMARK(BM_TxPutStart)->Apply(TxPutArgs);
BENCHMARK(BM_TxPutEnd)->Apply(TxPutArgs);

// Heap held per open transaction with 5000 open (context, collector, table
// node, shared URL record), after the pool and the table's buckets are warm.
void BM_HeapPerOpenTransaction(benchmark::State& state) {
  constexpr int64_t kOpen = 5000;
  double per_tx = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto rig = std::make_unique<BenchRig>(10, false, kOpen);
    udp::UdpPackPtr p = MakeStart("/svc3/42/detail");
    state.ResumeTiming();
    const size_t before = mallinfo2().uordblks;
    for (int64_t i = 0; i < kOpen; ++i) {
      udp::PackAs<udp::UdpTxStartPack>(p)->Txid = i + 1;
      rig->mgr->TxPut(p);
    }
    const size_t after = mallinfo2().uordblks;
    per_tx = static_cast<double>(after - before) / static_cast<double>(kOpen);
    state.PauseTiming();
    rig.reset();
    state.ResumeTiming();
  }
  state.counters["bytes/open_tx"] = per_tx;
}
BENCHMARK(BM_HeapPerOpenTransaction)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

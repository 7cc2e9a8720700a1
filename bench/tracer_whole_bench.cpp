// The tracer end to end and the views beside it:
// - the whole tracer from decoded packs (a start, 10 SQL with cache hits, 2
//   HTTP calls, a message, the end) through TxPut, the profile worker and
//   the statistics to a null sink, profiles serialised but not zipped: CPU
//   time per item (pack) on the calling thread, which runs every stage;
// - GetActiveTxList at 5000 open transactions (its ctxLock hold is its
//   ForEachOpen copy, reported apart), and the p99 of TxPut on another
//   thread while lists run back to back;
// - heap in use (mallinfo2) with 5000 open transactions of 20 SQL steps and
//   realistic texts, and the parked packs at the collector's caps.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "alloc_counter.h"
#include "app/agent/active/active_tx.h"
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
#include "app/agent/trace/missing_profile_collector.h"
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
#include "tracer_rig.h"

namespace {

using namespace vondle;         // NOLINT
using namespace vondle::trace;  // NOLINT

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

int64_t HeapInUse() {
  const struct mallinfo2 m = mallinfo2();
  return static_cast<int64_t>(m.uordblks + m.hblkhd);
}

udp::UdpPackPtr StartOf(int64_t txid, int i = 0) {
  udp::UdpPackPtr start = udp::CreatePack(udp::TX_START, udp::UDP_PACK_VERSION);
  auto* s = udp::PackAs<udp::UdpTxStartPack>(start);
  s->Txid = txid;
  s->Host = "www.example-shop.com";
  s->Uri = "/shop/catalog/category/" + std::to_string(i % 50) + "/items";
  s->Ipaddr = "10.1." + std::to_string(i % 200) + "." + std::to_string(i % 250);
  s->HttpMethod = "GET";
  s->UAgent =
      "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
      "Chrome/120.0.0.0 Safari/537.36";
  s->Process();
  return start;
}

// One transaction: start, 10 SQL (cache hits), 2 HTTP calls, a message, the
// end; TxPut of each, then the worker's pass that profiles it.
void BM_TracerWholeTransaction(benchmark::State& state) {
  Rig rig(false);
  udp::UdpPackPtr start = StartOf(1);
  auto* s = udp::PackAs<udp::UdpTxStartPack>(start);
  udp::UdpPackPtr sql = MakeStep(kSqlHit);
  udp::UdpPackPtr httpc = MakeStep(kHttpc);
  udp::UdpPackPtr msg = MakeStep(kMessage);
  udp::UdpPackPtr end = udp::CreatePack(udp::TX_END, udp::UDP_PACK_VERSION);
  udp::PackAs<udp::UdpTxEndPack>(end)->Time = 40;
  end->Process();
  constexpr int kItems = 15;
  int64_t next = 1;
  auto one = [&] {
    s->Txid = next;
    rig.mgr->TxPut(start);
    udp::PackAs<udp::UdpTxSqlPack>(sql)->Txid = next;
    for (int i = 0; i < 10; ++i) rig.mgr->TxPut(sql);
    static_cast<udp::AbstractPack&>(*httpc).Txid = next;
    rig.mgr->TxPut(httpc);
    rig.mgr->TxPut(httpc);
    static_cast<udp::AbstractPack&>(*msg).Txid = next;
    rig.mgr->TxPut(msg);
    udp::PackAs<udp::UdpTxEndPack>(end)->Txid = next;
    rig.mgr->TxPut(end);
    rig.sender->process(0);
    ++next;
  };
  for (int i = 0; i < 256; ++i) one();  // caches, tables and pools warm
  const uint64_t a0 = bench::AllocCount();
  for (auto _ : state) one();
  state.SetItemsProcessed(state.iterations() * kItems);
  state.counters["cpu_ns/item"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kItems),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["allocs/tx"] = benchmark::Counter(static_cast<double>(bench::AllocCount() - a0),
                                                   benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_TracerWholeTransaction);

// Opens n transactions of `steps` SQL steps each.
void OpenMany(Rig& rig, int n, int steps) {
  udp::UdpPackPtr sql = MakeStep(kSqlHit);
  auto* q = udp::PackAs<udp::UdpTxSqlPack>(sql);
  for (int i = 1; i <= n; ++i) {
    rig.mgr->TxPut(StartOf(i, i));
    q->Txid = i;
    for (int k = 0; k < steps; ++k) {
      q->Sql =
          "select o.id, o.total, c.name from orders o join customer c on c.id = o.customer "
          "where o.id = " +
          std::to_string(i * 100 + k) + " and o.status = 'open'";
      q->Process();
      rig.mgr->TxPut(sql);
    }
  }
}

// The list at 5000 open transactions: the whole call, and the ctxLock hold
// (ForEachOpen with the copy the list makes) as its own counter.
void BM_ActiveTxList(benchmark::State& state) {
  Rig rig(false);
  OpenMany(rig, 5000, 0);
  active::ActiveTx views(*rig.mgr, rig.sink, rig.conf, rig.clock);
  active::ActiveSummaries copy;  // reused, as the list reuses its own
  double held_max = 0;
  double walk_max = 0;
  double held_sum = 0;
  double walk_sum = 0;
  int64_t rounds = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(views.GetActiveTxList());
    state.PauseTiming();
    const auto t0 = std::chrono::steady_clock::now();
    views.CopyOpen(copy);
    const auto t1 = std::chrono::steady_clock::now();
    const double held = std::chrono::duration<double, std::micro>(t1 - t0).count();
    held_max = std::max(held_max, held);
    held_sum += held;
    ++rounds;
    int64_t n = 0;
    const auto t2 = std::chrono::steady_clock::now();
    rig.mgr->ForEachOpen([&](const TraceContext&) { ++n; });
    const auto t3 = std::chrono::steady_clock::now();
    const double walk = std::chrono::duration<double, std::micro>(t3 - t2).count();
    walk_max = std::max(walk_max, walk);
    walk_sum += walk;
    state.ResumeTiming();
  }
  state.counters["open"] = static_cast<double>(rig.mgr->OpenCount());
  state.counters["lock_held_max_us"] = held_max;
  state.counters["bare_walk_max_us"] = walk_max;
  state.counters["bare_walk_mean_us"] = rounds > 0 ? walk_sum / static_cast<double>(rounds) : 0;
  state.counters["lock_held_mean_us"] = rounds > 0 ? held_sum / static_cast<double>(rounds) : 0;
}
BENCHMARK(BM_ActiveTxList)->Unit(benchmark::kMicrosecond);

// TxPut latency on one thread while another builds lists back to back.
void BM_TxPutBesideLists(benchmark::State& state) {
  Rig rig(false);
  OpenMany(rig, 5000, 0);
  active::ActiveTx views(*rig.mgr, rig.sink, rig.conf, rig.clock);
  std::atomic<bool> stop{false};
  std::atomic<int64_t> lists{0};
  std::thread lister([&] {
    while (!stop.load(std::memory_order_relaxed)) {
      benchmark::DoNotOptimize(views.GetActiveTxList());
      lists.fetch_add(1, std::memory_order_relaxed);
    }
  });
  udp::UdpPackPtr msg = MakeStep(kMessage);
  std::vector<double> lat;
  lat.reserve(1 << 20);
  int64_t id = 1;
  for (auto _ : state) {
    static_cast<udp::AbstractPack&>(*msg).Txid = id;
    const auto t0 = std::chrono::steady_clock::now();
    rig.mgr->TxPut(msg);
    const auto t1 = std::chrono::steady_clock::now();
    lat.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    id = id % 5000 + 1;
  }
  stop = true;
  lister.join();
  std::sort(lat.begin(), lat.end());
  if (!lat.empty()) {
    state.counters["p99_us"] = lat[lat.size() * 99 / 100];
    state.counters["max_us"] = lat.back();
  }
  state.counters["lists"] = static_cast<double>(lists.load());
}
BENCHMARK(BM_TxPutBesideLists)->Iterations(200000)->Unit(benchmark::kMicrosecond);

// Heap in use with 5000 open transactions of 20 SQL steps each.
void BM_HeapOpenTransactions(benchmark::State& state) {
  for (auto _ : state) {
    const int64_t h0 = HeapInUse();
    Rig rig(false);
    OpenMany(rig, 5000, 20);
    const int64_t h1 = HeapInUse();
    state.counters["heap_MB"] = static_cast<double>(h1 - h0) / (1 << 20);
    state.counters["open"] = static_cast<double>(rig.mgr->OpenCount());
  }
}
BENCHMARK(BM_HeapOpenTransactions)->Iterations(1)->Unit(benchmark::kMillisecond);

// The collector at its caps: 20000 parked SQL packs of ~800-byte texts over
// 2000 ids (the byte cap stops them first); heap above the idle figure.
void BM_HeapParkedAtCaps(benchmark::State& state) {
  Rig rig(false);
  const std::string text(800, 'x');
  for (auto _ : state) {
    const int64_t h0 = HeapInUse();
    int64_t peak = 0;
    {
      MissingProfileCollector missing(*rig.mgr, rig.conf, rig.clock);
      for (int i = 0; i < 40000; ++i) {
        udp::UdpPackPtr p = udp::CreatePack(udp::TX_SQL, udp::UDP_PACK_VERSION);
        auto* q = udp::PackAs<udp::UdpTxSqlPack>(p);
        q->Txid = 1'000'000 + i % 2000;
        q->Dbc = "sqlserver://db1:1433/shop";
        q->Sql = text;
        missing.Add(q->Txid, std::move(p));
      }
      peak = HeapInUse() - h0;
      state.counters["parked"] = static_cast<double>(missing.PackCount());
      state.counters["parked_bytes_MB"] = static_cast<double>(missing.ByteCount()) / (1 << 20);
      state.counters["dropped"] = static_cast<double>(missing.Dropped());
    }
    state.counters["heap_above_idle_MB"] = static_cast<double>(peak) / (1 << 20);
  }
}
BENCHMARK(BM_HeapParkedAtCaps)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

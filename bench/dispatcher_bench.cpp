// The profiler dispatcher: one datagram of ten items (a start, eight steps,
// the end) from the worker's take to the counting stand-in, and the same over
// seams that do nothing (the dispatcher's own share). Target: under 2 us per
// datagram, no allocation per item beyond the URL records of the packs.
#include <benchmark/benchmark.h>

#include <memory>
#include <span>
#include <string_view>

#include "alloc_counter.h"
#include "app/agent/config/config.h"
#include "app/extension/counting_stand_in.h"
#include "app/extension/dispatcher.h"
#include "app/util/logutil/logutil.h"
#include "tools/test_profiler/profiler.h"

namespace {

using namespace vondle;

class NullSink final : public data::Sink {
 public:
  void Send(pack::PackPtr) override {}
  void SendFlush(pack::PackPtr, bool) override {}
  void SendProfile(pack::PackPtr) override {}
  void SendTagCount(pack::PackPtr, bool) override {}
  void Sent(pack::PackPtr) override {}
  void SendEvent(pack::PackPtr) override {}
  void SendSecureFlush(pack::PackPtr, bool) override {}
  void SendHide(pack::PackPtr) override {}
  void SendHideFlush(pack::PackPtr, bool) override {}
  void SendProfilePlain(pack::PackPtr) override {}
  void AddBatch(pack::PackPtr) override {}
  void SendText(uint8_t, std::string_view) override {}
  void SendHashText(uint8_t, int32_t, std::string_view) override {}
  bool AddHashText(uint8_t, int32_t, std::string_view) override { return true; }
};

class NullMeters final : public meter::LLMCounter, public meter::ExtHttpcReport {
 public:
  void Add(int64_t) override {}
  void SetExtHttpc(int32_t, int32_t, std::span<const int16_t>) override {}
};

class OpenTracer final : public trace::TxSink, public trace::MissingProfileSink {
 public:
  void TxPut(const udp::UdpPackPtr& p) override { benchmark::DoNotOptimize(p.get()); }
  bool ContainsTxid(int64_t) const override { return true; }
  void AddDBConnPool(int32_t, std::string_view, int32_t, int32_t) override {}
  void Add(int64_t, udp::UdpPackPtr) override {}
  void AddTxid(int64_t) override {}
};

void RunTenItems(benchmark::State& state, trace::TxSink& tx, trace::MissingProfileSink& missing,
                 active::ActiveStacks& stacks) {
  logutil::SetLogStdoutEnabled(false);
  agentconfig::StaticConfigSource config(agentconfig::ConfigFromText("", 1));
  NullSink sink;
  NullMeters meters;
  queue::Channel<extension::ActiveStats> stats(4);
  extension::Dispatcher d(
      extension::DispatcherSeams{config, sink, tx, missing, stacks, meters, meters, stats});
  const auto datagram = testprofiler::TransactionDatagram(4242, 50100, 8);
  for (int i = 0; i < 100; ++i) d.Process(datagram);  // warm the pools
  const uint64_t before = bench::AllocCount();
  for (auto _ : state) d.Process(datagram);
  state.counters["allocs/item"] = benchmark::Counter(double(bench::AllocCount() - before) / 10,
                                                     benchmark::Counter::kAvgIterations);
  state.SetItemsProcessed(state.iterations() * 10);
}

void BM_DispatchTenItemsToStandIn(benchmark::State& state) {
  extension::CountingStandIn stand_in;
  RunTenItems(state, stand_in, stand_in.Missing(), stand_in);
}
BENCHMARK(BM_DispatchTenItemsToStandIn);

void BM_DispatchTenItemsNullSides(benchmark::State& state) {
  OpenTracer tracer;
  extension::CountingStandIn stacks;
  RunTenItems(state, tracer, tracer, stacks);
}
BENCHMARK(BM_DispatchTenItemsNullSides);

}  // namespace

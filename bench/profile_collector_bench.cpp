// Step collectors and the zip profile thread: Add per step in each
// collector, GetSteps of a full normal collector, and the zip thread's
// batching and compression in MB/s.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <vector>

#include "alloc_counter.h"
#include "app/agent/trace/profile_circular_collector.h"
#include "app/agent/trace/profile_collector.h"
#include "app/agent/trace/profile_large_collector.h"
#include "app/agent/trace/profile_split_tx_collector.h"
#include "app/agent/trace/zip_profile_thread.h"
#include "commonlib/lang/pack/pack_util.h"
#include "commonlib/lang/pack/profile_pack.h"
#include "commonlib/lang/pack/zip_pack.h"
#include "commonlib/util/dateutil/clock.h"

namespace {

using namespace vondle;

step::StepPtr SqlStep(int32_t start, int32_t elapsed) {
  auto s = step::NewSqlStepX();
  s->StartTime = start;
  s->Elapsed = elapsed;
  s->Hash = start * 7919;
  s->Dbc = 42;
  return s;
}

// A sink that drops everything; with `level` >= 0 it first compresses each
// container's plain records at that gzip level, standing in for a thread
// that would compress at that level itself.
class DropSink final : public data::Sink {
 public:
  explicit DropSink(int level) : level_(level) {
    if (level_ >= 0) deflateInit2(&z_, level_, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  }
  ~DropSink() override {
    if (level_ >= 0) deflateEnd(&z_);
  }
  void SendProfilePlain(pack::PackPtr p) override {
    auto* zp = static_cast<pack::ZipPack*>(p.get());
    if (level_ >= 0 && zp->Records) {
      deflateReset(&z_);
      out_.resize(deflateBound(&z_, zp->Records->size()));
      z_.next_in = zp->Records->data();
      z_.avail_in = static_cast<uInt>(zp->Records->size());
      z_.next_out = out_.data();
      z_.avail_out = static_cast<uInt>(out_.size());
      deflate(&z_, Z_FINISH);
      zipped_ += out_.size() - z_.avail_out;
    } else if (zp->Records) {
      zipped_ += zp->Records->size();
    }
    ++containers_;
  }
  void Send(pack::PackPtr) override {}
  void SendFlush(pack::PackPtr, bool) override {}
  void SendProfile(pack::PackPtr) override {}
  void SendTagCount(pack::PackPtr, bool) override {}
  void Sent(pack::PackPtr) override {}
  void SendEvent(pack::PackPtr) override {}
  void SendSecureFlush(pack::PackPtr, bool) override {}
  void SendHide(pack::PackPtr) override {}
  void SendHideFlush(pack::PackPtr, bool) override {}
  void AddBatch(pack::PackPtr) override {}
  void SendText(uint8_t, std::string_view) override {}
  void SendHashText(uint8_t, int32_t, std::string_view) override {}
  bool AddHashText(uint8_t, int32_t, std::string_view) override { return true; }

  int64_t containers_ = 0;
  uint64_t zipped_ = 0;

 private:
  const int level_;
  z_stream z_{};
  io::Bytes out_;
};

struct Graph {
  explicit Graph(int level) : sink(level) {}
  DropSink sink;
  trace::TracerConfigStore conf;
  trace::IdentityStore id;
  dateutil::ManualClock clock{1'700'000'000'000};
  trace::CollectorOwner owner;
  trace::StepSplitQueue splits{0};
  trace::ChildTxQueue children{0};
};

// ---- Add, per step, in each collector (mode 1 to 4). Each iteration adds
// 4096 steps of which the normal collector keeps 1000 (light and heavy
// steps alternate), the circular collector keeps the last 1024, and the
// large and split collectors ship 3 pieces; then the profile is taken and
// the collector reset, as a pooled context would be.
void BM_CollectorAdd(benchmark::State& state) {
  const int32_t mode = static_cast<int32_t>(state.range(0));
  Graph g(-1);
  g.owner.ServiceName = "/orders/list";
  trace::CollectorPeers peers;
  peers.stepSplit = &g.splits;
  peers.virtualTx = &g.children;
  peers.sink = &g.sink;
  peers.clock = &g.clock;
  trace::TracerConfig c;
  c.SplitProfileEnabled = mode == trace::COLLECTING_MODE_SPLIT;
  c.LargeProfileEnabled = mode == trace::COLLECTING_MODE_LARGE;
  c.CircularProfileEnabled = mode == trace::COLLECTING_MODE_CIRCULAR;
  c.Finish();
  trace::ProfileCollectorPtr col = trace::NewProfileCollector(c, &g.owner, peers);
  const trace::CollectorLimits limits = trace::CollectorLimits::From(c);
  constexpr int kSteps = 4096;
  const uint64_t allocs_before = bench::AllocCount();
  for (auto _ : state) {
    for (int i = 0; i < kSteps; ++i) col->Add(SqlStep(i, (i & 1) ? 150 : 5));
    benchmark::DoNotOptimize(col->GetSteps());
    while (g.splits.GetNoWait()) {
    }
    while (g.children.GetNoWait()) {
    }
    col->Reset(limits);
  }
  state.SetItemsProcessed(state.iterations() * kSteps);
  state.counters["allocs/step"] = benchmark::Counter(
      static_cast<double>(bench::AllocCount() - allocs_before) / static_cast<double>(kSteps),
      benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_CollectorAdd)
    ->Arg(trace::COLLECTING_MODE_NORMAL)
    ->Arg(trace::COLLECTING_MODE_CIRCULAR)
    ->Arg(trace::COLLECTING_MODE_LARGE)
    ->Arg(trace::COLLECTING_MODE_SPLIT);

// ---- What Add costs at least: making and freeing the step itself.
void BM_StepAllocBaseline(benchmark::State& state) {
  constexpr int kSteps = 4096;
  std::vector<step::StepPtr> held;
  held.reserve(kSteps);
  for (auto _ : state) {
    for (int i = 0; i < kSteps; ++i) held.push_back(SqlStep(i, 5));
    held.clear();
  }
  state.SetItemsProcessed(state.iterations() * kSteps);
}
BENCHMARK(BM_StepAllocBaseline);

// ---- GetSteps of 1024 steps arriving out of start order: .NET (sort by
// start time and renumber) and PHP (sort by index).
void BM_GetSteps1024(benchmark::State& state) {
  trace::CollectorLimits l = trace::CollectorLimits{};
  l.NormalCount = l.HeavyCount = l.MaxCount = 1024;
  l.AppType = static_cast<int32_t>(state.range(0));
  trace::ProfileNormalCollector col(l);
  std::vector<step::StepPtr> out;
  for (auto _ : state) {
    state.PauseTiming();
    out.clear();  // the steps are freed outside the timing
    for (int i = 0; i < 1024; ++i) col.Add(SqlStep((i * 7919) % 5000, 1));
    state.ResumeTiming();
    out = col.GetSteps();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * 1024);
}
BENCHMARK(BM_GetSteps1024)->Arg(7)->Arg(4);

// ---- The zip thread: profiles of a summary and 300 SQL steps (pack_bytes)
// batched into 1 MiB containers, compressed at the default level by the
// thread (-1); left plain by the thread and compressed at level 1 by the
// sink (1), which is what the thread would cost at that level; or not
// compressed at all (-2: the batching alone). Timed: the thread's passes and
// the compression; the packs are made outside the timing.
void BM_ZipProfileThread(benchmark::State& state) {
  const int level = static_cast<int>(state.range(0));
  Graph g(level);
  trace::TracerConfig c;
  if (level != -1) c.TraceZipMinSize = 1 << 30;  // the sink compresses, or nobody
  g.conf.Publish(c);
  trace::ZipProfileThread zip(g.sink, g.conf, g.id, g.clock);

  // Distinct packs, as real profiles are: each model's steps carry their
  // own hashes and times, and a model recurs only far beyond the gzip window.
  constexpr int kModels = 16;
  std::vector<io::Bytes> models;
  uint32_t seed = 12345;
  auto next = [&seed] { return seed = seed * 1103515245u + 12345u; };
  for (int m = 0; m < kModels; ++m) {
    std::vector<step::StepPtr> steps;
    for (int i = 0; i < 300; ++i) {
      auto s = step::NewSqlStepX();
      s->StartTime = i * 3 + static_cast<int32_t>(next() % 3);
      s->Elapsed = static_cast<int32_t>(next() % 200);
      s->Hash = static_cast<int32_t>(next() % 64);  // a small set of statements
      s->Dbc = 42;
      s->Index = i;
      s->Parent = -1;
      steps.push_back(std::move(s));
    }
    models.push_back(step::ToBytesStep(steps));
  }
  auto model = pack::NewProfilePack();
  model->Transaction.Service = 123;
  model->Steps = models[0];
  const size_t pack_bytes = pack::ToBytesPack(*model).size();
  const size_t per_batch = (size_t{1} << 20) / pack_bytes + 1;
  std::vector<pack::PackPtr> batch;
  uint64_t allocs = 0;
  int64_t packs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (size_t i = 0; i < per_batch; ++i) {
      auto p = pack::NewProfilePack();
      p->Transaction.Service = 123;
      p->Transaction.Txid = static_cast<int64_t>(next()) << 20;
      p->Transaction.Elapsed = static_cast<int32_t>(next() % 5000);
      p->Steps = models[i % kModels];
      p->Time = 1;
      batch.push_back(std::move(p));
    }
    state.ResumeTiming();
    const uint64_t before = bench::AllocCount();
    for (auto& p : batch) zip.Process(std::move(p));  // the last one sends
    allocs += bench::AllocCount() - before;
    packs += static_cast<int64_t>(per_batch);
    state.PauseTiming();
    batch.clear();  // the moved-from handles
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * per_batch * pack_bytes));
  // Allocations per pack, the containers' own included (a handful per
  // batch, spread over its packs).
  state.counters["allocs/pack"] =
      static_cast<double>(allocs) / static_cast<double>(std::max<int64_t>(packs, 1));
  state.counters["pack_bytes"] = static_cast<double>(pack_bytes);
  state.counters["ratio"] = static_cast<double>(g.sink.zipped_) /
                            static_cast<double>(state.iterations() * per_batch * pack_bytes);
}
BENCHMARK(BM_ZipProfileThread)->Arg(-1)->Arg(1)->Arg(-2)->Unit(benchmark::kMillisecond);

}  // namespace

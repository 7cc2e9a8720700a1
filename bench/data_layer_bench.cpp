// The data layer: the text dictionary's SendHashText (a hit is the hottest
// call of the server link) and a 1 MiB statistics batch made and gzipped.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "alloc_counter.h"
#include "app/agent/data/data_text.h"
#include "app/agent/data/zip_pack_thread.h"
#include "commonlib/lang/pack/sql_rec.h"
#include "commonlib/lang/pack/stat_sql_pack.h"

namespace {

using namespace vondle;

// Lanes that take everything and drop it.
class NullLanes final : public data::Lanes {
 public:
  bool Send(uint8_t, pack::PackPtr, bool) override {
    sent.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  bool SendProfile(uint8_t, pack::PackPtr, bool) override {
    sent.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  int64_t LastConnectedTime() const noexcept override { return 1; }
  std::atomic<int64_t> sent{0};
};

struct World {
  explicit World(const char* conf)
      : source(agentconfig::ConfigFromText(conf)),
        sender(
            lanes, source, [] { return std::make_shared<secure::Identity>(); },
            dateutil::DefaultClock()) {}
  NullLanes lanes;
  agentconfig::StaticConfigSource source;
  data::DataSender sender;
};

constexpr int kHot = 1000;  // texts in use, all marked: within the 2000 of the set

const std::string& SqlText() {
  static const std::string s = "select id, name, total from orders where customer_id = ?";
  return s;
}

// Hit: every text is marked already, so the call is one set lookup.
void BM_SendHashTextHit(benchmark::State& state) {
  static World* w = new World("queue_text_size=100000\n");
  static data::DataText* text = [] {
    data::DataText::Options o;
    o.start_on_first_text = false;
    auto* t = new data::DataText(w->sender, w->source, dateutil::DefaultClock(), o);
    for (int i = 0; i < kHot; ++i) t->SendHashText(pack::TEXT_SQL, i, SqlText());
    return t;
  }();
  const std::string& sql = SqlText();
  int32_t h = static_cast<int32_t>((state.thread_index() * 97) % kHot);
  const uint64_t before = bench::AllocCount();
  for (auto _ : state) {
    text->SendHashText(pack::TEXT_SQL, h, sql);
    if (++h == kHot) h = 0;
  }
  // The allocation count is the process's: meaningful on one thread.
  if (state.threads() == 1) {
    state.counters["allocs/item"] = benchmark::Counter(double(bench::AllocCount() - before),
                                                       benchmark::Counter::kAvgIterations);
  }
  state.counters["calls/s"] =
      benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
  if (state.thread_index() == 0 && text->QueueSize() != kHot)
    state.SkipWithError("a hit queued a record");
}
BENCHMARK(BM_SendHashTextHit)->Threads(1)->Threads(8)->Threads(16)->UseRealTime();

// Miss: every call brings a new hash (the set evicts its oldest), copies
// the text into a record and queues it; the dictionary's own thread drains
// the queue into text packs, as in the agent.
void BM_SendHashTextMiss(benchmark::State& state) {
  static World* w = new World("queue_text_size=512\n");
  static data::DataText* text = new data::DataText(w->sender, w->source, dateutil::DefaultClock());
  static std::atomic<int32_t> next{1};
  const int64_t refused_before = text->RefusedRecords();
  const uint64_t before = bench::AllocCount();
  for (auto _ : state) {
    text->SendHashText(pack::TEXT_SQL, next.fetch_add(1, std::memory_order_relaxed), SqlText());
  }
  // A full queue refuses (and unmarks): the share of misses that met it.
  // (approximate with several threads: thread 0's window over all calls)
  if (state.thread_index() == 0) {
    state.counters["refused_share"] =
        double(text->RefusedRecords() - refused_before) /
        double(std::max<int64_t>(1, int64_t(state.iterations()) * state.threads()));
  }
  // The allocation count is the process's: meaningful on one thread.
  if (state.threads() == 1) {
    state.counters["allocs/item"] = benchmark::Counter(double(bench::AllocCount() - before),
                                                       benchmark::Counter::kAvgIterations);
  }
  state.counters["calls/s"] =
      benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SendHashTextMiss)->Threads(1)->Threads(8)->Threads(16)->UseRealTime();

// A statistics flush: SQL statistics packs of 200 records each, batched
// until the batch holds 1 MiB, then made into a container and gzipped.
void BM_ZipBatch1MiB(benchmark::State& state) {
  World w("");
  data::ZipPackThread zip(w.sender, w.source);
  std::mt19937 rng(7);
  std::vector<pack::SqlRec> recs(200);
  for (size_t i = 0; i < recs.size(); ++i) {
    pack::SqlRec& r = recs[i];
    r.Dbc = static_cast<int32_t>(rng() % 13);
    r.Sql = static_cast<int32_t>(rng());
    r.CountTotal = static_cast<int32_t>(rng() % 5000);
    r.CountError = static_cast<int32_t>(rng() % 10);
    r.TimeSum = rng() % 1000000;
    r.TimeStd = r.TimeSum * 17;
    r.TimeMin = static_cast<int32_t>(rng() % 50);
    r.TimeMax = static_cast<int32_t>(rng() % 5000);
    r.FetchCount = rng() % 1000;
    r.Service = static_cast<int32_t>(rng() % 300);
  }
  pack::StatSqlPack proto;
  proto.Time = 1'700'000'000'000;
  proto.SetRecordsList(recs);
  const size_t per_pack = proto.Records->size();
  const size_t packs = (1048576 + per_pack - 1) / per_pack + 1;
  std::vector<pack::PackPtr> batch;
  int64_t containers = 0;
  for (auto _ : state) {
    state.PauseTiming();
    batch.clear();
    for (size_t i = 0; i < packs; ++i) batch.push_back(std::make_unique<pack::StatSqlPack>(proto));
    const int64_t sent_before = w.lanes.sent.load();
    state.ResumeTiming();
    for (auto& p : batch) {
      zip.Process(std::move(p));
      if (w.lanes.sent.load() != sent_before) break;
    }
    ++containers;
    if (w.lanes.sent.load() == sent_before) state.SkipWithError("no container at 1 MiB");
    state.PauseTiming();
    zip.Process(nullptr);  // the rest of the batch, outside the measure
    state.ResumeTiming();
  }
  state.counters["packs/container"] = double(packs - 1);
}
BENCHMARK(BM_ZipBatch1MiB)->Unit(benchmark::kMillisecond);

}  // namespace

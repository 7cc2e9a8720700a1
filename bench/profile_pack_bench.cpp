// Profile, container, control and dictionary packs: write and read speeds
// and allocations per pack.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "alloc_counter.h"
#include "commonlib/lang/pack/pack_util.h"
#include "commonlib/lang/pack/param_pack.h"
#include "commonlib/lang/pack/profile_pack.h"
#include "commonlib/lang/pack/text_pack.h"
#include "commonlib/lang/pack/zip_pack.h"
#include "commonlib/lang/step/step.h"

namespace {

using namespace vondle;

// A realistic mix: mostly SQL with parameters, some HTTP calls, methods and
// messages.
std::vector<step::StepPtr> MakeSteps(int n) {
  std::vector<step::StepPtr> v;
  v.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    // For n = 50 this gives 20 SQL, 10 HTTP, 10 method and 10 message steps; the proportions hold
    // for any multiple of 5.
    switch (i % 5) {
      case 0:
      case 1: {
        auto s = step::NewSqlStepX();
        s->Hash = 0x12345678 + i;
        s->Elapsed = 3 + i % 40;
        s->Dbc = -7;
        s->Xtype = step::SQL_XTYPE_METHOD_QUERY;
        // The length is always 24 bytes and only the fill byte changes, wrapping at 256, so the
        // encoded size of the parameters does not depend on i.
        s->P1 = io::Bytes(24, static_cast<uint8_t>(i));
        s->StartCpu = i * 3;
        s->StartMem = int64_t{i} * 1024;
        s->Stack = {1, 2, 3, 4};
        v.push_back(std::move(s));
        break;
      }
      case 2: {
        auto h = step::NewHttpcStepX();
        h->Url = 99 + i;
        h->Host = 5;
        h->Port = 443;
        h->Elapsed = 120;
        h->Status = 200;
        // i is widened before the shift, since an int cannot be shifted by 33. The ids then need
        // more than 32 bits: i = 2 gives 2 to the power 34.
        h->StepId = int64_t{i} << 33;
        h->Driver = "httpclient";
        h->OriginUrl = "https://api.example.test/v1/orders?page=" + std::to_string(i);
        v.push_back(std::move(h));
        break;
      }
      case 3: {
        auto m = step::NewMethodStepX();
        m->Hash = i;
        m->Elapsed = 2;
        m->Stack = {9, 8};
        v.push_back(std::move(m));
        break;
      }
      default: {
        auto m = step::NewMessageStep();
        m->Hash = i;
        m->Desc = "cache miss for key " + std::to_string(i);
        v.push_back(std::move(m));
        break;
      }
    }
    // Each case pushes exactly one step, so back() is the step just made; a new case must do the
    // same. Step 5 gets parent 2 and start 50, while step 0 names itself as its parent.
    v.back()->SetIndex(i);
    v.back()->SetParent(i / 2);
    v.back()->SetStartTime(i * 10);
  }
  return v;
}

// The counts of 20 SQL and 10 HTTP calls fit a list of 50 steps from MakeSteps. They are fixed, so
// they stay the same with 500 steps.
void FillRecord(service::TxRecord& r) {
  r.Txid = 0x1122334455667788LL;
  r.EndTime = 1700000000000LL;
  r.Service = 12345;
  r.Elapsed = 850;
  r.CpuTime = 40;
  r.Malloc = 1 << 20;
  r.SqlCount = 20;
  r.SqlTime = 300;
  r.HttpcCount = 10;
  r.HttpcTime = 400;
  r.IpAddr = 0x0A000001;
  r.Status = 200;
  r.Mtid = 77;
  r.HttpMethod = 1;
  r.Domain = 5;
  r.OriginUrl = "https://shop.example.test/checkout";
  r.TxName = "POST /checkout";
}

// before must be read right ahead of the timed loop and this called right after it, or setup
// allocations are counted too. The total is passed on as it is, because kAvgIterations divides it
// by the iterations.
void AllocsPerPack(benchmark::State& state, uint64_t before) {
  state.counters["allocs/pack"] = benchmark::Counter(
      static_cast<double>(bench::AllocCount() - before), benchmark::Counter::kAvgIterations);
}

// A full decode (ToPack) of one pack's bytes per iteration.
void TimeDecode(benchmark::State& state, const io::Bytes& bytes) {
  const uint64_t before = bench::AllocCount();
  for (auto _ : state) {
    // The pack is freed at the end of each pass, so the time covers destroying it as well as
    // decoding.
    pack::PackPtr q = pack::ToPack(bytes);
    benchmark::DoNotOptimize(q.get());
  }
  AllocsPerPack(state, before);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}

// Times encoding the steps into the pack and then writing the pack, into one output whose buffer
// is reused.
void BM_ProfilePackWrite(benchmark::State& state) {
  const auto steps = MakeSteps(static_cast<int>(state.range(0)));
  pack::ProfilePack p;
  FillRecord(p.Transaction);
  io::DataOutputX out;
  p.SetProfile(steps);
  pack::WritePack(out, p);  // warm the buffers
  const uint64_t before = bench::AllocCount();
  for (auto _ : state) {
    // Without this each pass would append to the last, and out.Size() after the loop would no
    // longer be the size of a single pack.
    out.Clear();
    p.SetProfile(steps);
    pack::WritePack(out, p);
    benchmark::DoNotOptimize(out.ToByteArray().data());
  }
  AllocsPerPack(state, before);
  state.SetBytesProcessed(state.iterations() * out.Size());
}
BENCHMARK(BM_ProfilePackWrite)->Arg(50)->Arg(500);

void BM_ProfilePackRead(benchmark::State& state) {
  const auto steps = MakeSteps(static_cast<int>(state.range(0)));
  pack::ProfilePack p;
  FillRecord(p.Transaction);
  p.SetProfile(steps);
  // Encoded once, outside the timing; the loop decodes the same bytes, the transaction record
  // along with the steps.
  const io::Bytes bytes = pack::ToBytesPack(p);
  TimeDecode(state, bytes);
}
BENCHMARK(BM_ProfilePackRead)->Arg(50)->Arg(500);

// Decoding the step list itself (one object per step, by its nature).
void BM_StepListRead(benchmark::State& state) {
  const io::Bytes bytes = step::ToBytesStep(MakeSteps(static_cast<int>(state.range(0))));
  const uint64_t before = bench::AllocCount();
  for (auto _ : state) {
    auto v = step::ReadSteps(bytes);
    benchmark::DoNotOptimize(v.data());
  }
  // Divided by the steps here and by the iterations in the counter: 51 allocations for a list of
  // 50 would show as 1.02.
  state.counters["allocs/step"] = benchmark::Counter(
      static_cast<double>(bench::AllocCount() - before) / static_cast<double>(state.range(0)),
      benchmark::Counter::kAvgIterations);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_StepListRead)->Arg(50)->Arg(500);

// About 1 MiB of profiles (50 steps each), as one batch of the profile
// batching thread.
std::vector<pack::PackPtr> MegabyteOfProfiles(int64_t* plain_size) {
  // One step list serves all the packs, so they differ only in Txid and Time and compress better
  // than unrelated profiles would.
  const auto steps = MakeSteps(50);
  std::vector<pack::PackPtr> packs;
  int64_t total = 0;
  // The size is checked before each pack is added, so the total ends at or just above 1048576
  // bytes, by less than one pack.
  for (int i = 0; total < (1 << 20); ++i) {
    auto p = pack::NewProfilePack();
    FillRecord(p->Transaction);
    p->Transaction.Txid += i;
    p->Time += i;
    p->SetProfile(steps);
    // This encoding is made only to measure the pack and is then dropped; the sum is the plain
    // size that the callers use for ratio and speed.
    total += static_cast<int64_t>(pack::ToBytesPack(*p).size());
    packs.push_back(std::move(p));
  }
  *plain_size = total;
  return packs;
}

// Argument 0 times gathering the packs into a container, argument 1 the same with compression, so
// the difference between the two is the cost of Zip.
void BM_ZipPackBatch(benchmark::State& state) {
  int64_t plain = 0;
  const auto packs = MegabyteOfProfiles(&plain);
  const bool gzip = state.range(0) != 0;
  int64_t zipped = 0;
  for (auto _ : state) {
    // A new container for each pass, since Zip changes the records that SetRecords stored.
    pack::ZipPack z;
    z.SetRecords(packs);
    if (gzip) z.Zip(100);
    // Each pass works on the same packs, so the value left by the last one stands for all.
    zipped = static_cast<int64_t>(z.Records->size());
    benchmark::DoNotOptimize(z.Records->data());
  }
  state.counters["packs"] = static_cast<double>(packs.size());
  state.counters["ratio"] = static_cast<double>(zipped) / static_cast<double>(plain);
  // Speed is counted in plain bytes for both arguments; counting compressed output would make the
  // gzip case look slower the better it compresses.
  state.SetBytesProcessed(state.iterations() * plain);
}
BENCHMARK(BM_ZipPackBatch)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_ZipPackUnzip(benchmark::State& state) {
  int64_t plain = 0;
  const auto packs = MegabyteOfProfiles(&plain);
  pack::ZipPack z;
  z.SetRecords(packs);
  z.Zip(100);
  for (auto _ : state) {
    auto records = z.GetRecords();
    benchmark::DoNotOptimize(records->data());
  }
  // Counted in plain bytes, not in the compressed bytes read, so that the speed can be set beside
  // that of BM_ZipPackBatch.
  state.SetBytesProcessed(state.iterations() * plain);
}
BENCHMARK(BM_ZipPackUnzip)->Unit(benchmark::kMillisecond);

void BM_ParamPackDecode(benchmark::State& state) {
  pack::ParamPack p;
  p.Id = 7;
  p.Request = 123456;
  for (int i = 0; i < 12; ++i) {
    // Odd numbers become strings and even ones integers, six of each, so both kinds of value are
    // decoded.
    if (i % 2)
      p.PutString("key" + std::to_string(i), "value number " + std::to_string(i));
    else
      p.PutLong("num" + std::to_string(i), int64_t{i} * 100000);
  }
  const io::Bytes bytes = pack::ToBytesPack(p);
  TimeDecode(state, bytes);
}
BENCHMARK(BM_ParamPackDecode);

void BM_TextPackDecode(benchmark::State& state) {
  pack::TextPack p;
  for (int i = 0; i < 200; ++i) {
    p.AddText({pack::TEXT_SQL, i * 7919,
               "select * from orders where id = ? and tenant = " + std::to_string(i)});
  }
  const io::Bytes bytes = pack::ToBytesPack(p);
  const bool reuse = state.range(0) != 0;
  // Declared outside the loop so that storage it has grown can serve the next pass. The first
  // pass, when it is still empty, is counted in the average.
  pack::TextPack into;
  const uint64_t before = bench::AllocCount();
  for (auto _ : state) {
    if (reuse) {
      io::DataInputX in(bytes);
      // Read begins at the body of the pack, so the short in front of it has to be taken off
      // first; otherwise the fields would be read two bytes out of place.
      in.ReadShort();
      into.Read(in);
      benchmark::DoNotOptimize(into.records.data());
    } else {
      // The other case makes and frees a whole pack on each pass, which is the cost that reuse is
      // compared with.
      pack::PackPtr q = pack::ToPack(bytes);
      benchmark::DoNotOptimize(q.get());
    }
  }
  AllocsPerPack(state, before);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
  // The 200 must match the number of texts added above, or the items per second are wrong.
  state.SetItemsProcessed(state.iterations() * 200);
}
BENCHMARK(BM_TextPackDecode)->Arg(0)->Arg(1);

}  // namespace

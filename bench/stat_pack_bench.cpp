// Counter pack, statistics record blocks and the general statistics table.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "alloc_counter.h"
#include "commonlib/lang/list/typed_list.h"
#include "commonlib/lang/pack/counter_pack1.h"
#include "commonlib/lang/pack/pack_util.h"
#include "commonlib/lang/pack/stat_general_pack.h"
#include "commonlib/lang/pack/stat_sql_pack.h"
#include "commonlib/util/hmap/long_key_linked_map.h"

namespace {

using namespace vondle;

// Every call returns a new meter, so two tables filled with the same i never share one. The fields
// follow from i alone: Meter(7) has Time 700, Count 7, Error 1 and Actx 2.
std::shared_ptr<pack::TxMeter> Meter(int i) {
  auto m = std::make_shared<pack::TxMeter>();
  m->Time = i * 100;
  m->Count = i;
  m->Error = i % 3;
  m->Actx = i % 5;
  return m;
}

// A counter pack as the counter tasks fill it: figures, pools, extra and 20
// entries in each meter table.
pack::CounterPack1 FullCounterPack() {
  pack::CounterPack1 p = pack::NewCounterPack1();
  p.SetPCODE(1234);
  p.SetOID(-55);
  p.SetTime(1700000000000LL);
  p.Duration = 5;
  p.ServiceCount = 1000;
  p.ServiceTime = 123456;
  p.Cpu = 23.5f;
  p.Starttime = 1699999000000LL;
  // The maps must be assigned before the loop, which puts entries through these pointers.
  p.DbNumActive = hmap::NewIntIntMapDefault();
  p.DbNumIdle = hmap::NewIntIntMapDefault();
  p.TxcallerOidMeter = std::make_shared<pack::TxMeterMap>();
  p.SqlMeter = std::make_shared<pack::SqlMeterMap>();
  p.HttpcMeter = std::make_shared<pack::HttpcMeterMap>();
  p.TxcallerPOidMeter = std::make_shared<pack::POidMeterMap>();
  for (int i = 0; i < 20; ++i) {
    p.DbNumActive->Put(i, i);
    p.DbNumIdle->Put(i, i * 2);
    // The multiplier spreads the keys: i = 0, 1, 2 gives 0, 7919, 15838, where HttpcMeter below
    // has consecutive keys.
    p.TxcallerOidMeter->Put(i * 7919, Meter(i));
    auto s = std::make_shared<pack::SqlMeter>();
    s->Count = i;
    s->FetchCount = i * 10;
    p.SqlMeter->Put(i * 104729, s);
    auto h = std::make_shared<pack::HttpcMeter>();
    h->Acts = {1, 2, 3};
    p.HttpcMeter->Put(i, h);
    p.TxcallerPOidMeter->Put(lang::POID(1000 + i, i), Meter(i));
  }
  p.Extra = value::NewIntMapValue();
  p.Extra->PutLong(1, 99);
  return p;
}

// Times serialisation alone: the pack is built once, and one output buffer serves all iterations.
void BM_CounterPackWrite(benchmark::State& state) {
  pack::CounterPack1 p = FullCounterPack();
  io::DataOutputX out(4096);
  int64_t bytes = 0;
  for (auto _ : state) {
    // Empties the buffer first, so that Size below is the length of one pack and not a running
    // total.
    out.Clear();
    pack::WritePack(out, p);
    bytes = out.Size();
    benchmark::DoNotOptimize(out.ToByteArray().data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CounterPackWrite);

// The pack is encoded once before the loop, so the timing covers decoding from the same bytes each
// time.
void BM_CounterPackRead(benchmark::State& state) {
  pack::CounterPack1 p = FullCounterPack();
  const io::Bytes b = pack::ToBytesPack(p);
  for (auto _ : state) {
    pack::PackPtr q = pack::ToPack(b);
    benchmark::DoNotOptimize(q.get());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CounterPackRead);

// The SQL statistics table at a flush: 10000 records in a linked map, handed
// to SetRecords through its value enumeration.
void BM_SetRecordsSql10000(benchmark::State& state) {
  hmap::LongKeyLinkedMap<std::shared_ptr<pack::SqlRec>> table;
  for (int i = 0; i < 10000; ++i) {
    auto r = std::make_shared<pack::SqlRec>();
    // The product is unsigned and wraps modulo 2^32: i = 2 gives 1013904226. As the multiplier is
    // odd, different values of i never give the same result.
    r->SetDbcSql(i % 13, i * 2654435761u);
    r->CountTotal = i;
    r->TimeSum = i * 37LL;
    // 1369 is 37 squared, so TimeSum and TimeStd fit i calls of 37 each: for i = 3 they are 111
    // and 4107, the sum and the sum of squares.
    r->TimeStd = i * 1369LL;
    r->TimeMax = i;
    r->Service = 77;
    table.Put(r->Key(), r);
  }
  pack::StatSqlPack p;
  // Read after the table is filled, so building the records is not counted.
  const uint64_t before = bench::AllocCount();
  for (auto _ : state) {
    // Taken inside the loop, so the cost of the enumeration counts towards each flush.
    auto values = table.Values();
    p.SetRecords(table.Size(), *values);
    benchmark::DoNotOptimize(p.Records->data());
  }
  // Divided by the records here and by the iterations through kAvgIterations: 20000 allocations in
  // 2 iterations report 1 per record.
  state.counters["allocs/record"] =
      benchmark::Counter(static_cast<double>(bench::AllocCount() - before) / 10000.0,
                         benchmark::Counter::kAvgIterations);
  state.counters["block_bytes"] = static_cast<double>(p.Records->size());
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_SetRecordsSql10000);

// Encodes the records once, then times only their decoding into a new result per iteration.
void BM_GetRecordsSql10000(benchmark::State& state) {
  std::vector<pack::SqlRec> recs(10000);
  for (int i = 0; i < 10000; ++i) {
    recs[i].SetDbcSql(i, i);
    recs[i].CountTotal = i;
    recs[i].TimeSum = i * 37LL;
  }
  pack::StatSqlPack p;
  p.SetRecordsList(recs);
  for (auto _ : state) {
    auto out = p.GetRecords();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_GetRecordsSql10000);

// A url-status table of 10000 rows: hash, status, count, error (int) and
// time (long).
std::unique_ptr<pack::StatGeneralPack> GeneralPack10000() {
  auto p = pack::NewStatGeneralPack();
  p->Id = "url-status";
  std::shared_ptr<list::IntList> hash = list::NewIntList(10000);
  std::shared_ptr<list::IntList> status = list::NewIntList(10000);
  std::shared_ptr<list::IntList> count = list::NewIntList(10000);
  std::shared_ptr<list::LongList> time = list::NewLongList(10000);
  std::shared_ptr<list::StringList> name = list::NewStringList(10000);
  // Each turn adds one value to every list, so index i is the same row in all five columns; a new
  // column must keep to this.
  for (int i = 0; i < 10000; ++i) {
    // The cast brings the wrapped product into the signed range: i = 1 gives -1640531535.
    hash->AddInt(static_cast<int32_t>(i * 2654435761u));
    // Cycles through 200, 300, 400, 500 and 600; row 7 gets 400.
    status->AddInt(200 + (i % 5) * 100);
    count->AddInt(i % 97);
    time->AddLong(i * 1000LL);
    name->AddString("/api/v1/item");
  }
  p->Put("hash", hash);
  p->Put("status", status);
  p->Put("count", count);
  p->Put("time", time);
  p->Put("name", name);
  return p;
}

void BM_StatGeneralWrite10000(benchmark::State& state) {
  io::DataOutputX out(1 << 20);
  int64_t bytes = 0;
  for (auto _ : state) {
    // Building the table is kept out of the timing. The destruction of p at the end of the
    // iteration comes after ResumeTiming and is included.
    state.PauseTiming();
    auto p = GeneralPack10000();
    out.Clear();
    state.ResumeTiming();
    pack::WritePack(out, *p);
    bytes = out.Size();
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_StatGeneralWrite10000);

void BM_StatGeneralRead10000(benchmark::State& state) {
  auto p = GeneralPack10000();
  const io::Bytes b = pack::ToBytesPack(*p);
  for (auto _ : state) {
    pack::PackPtr q = pack::ToPack(b);
    // The cast is unchecked and holds only because b was encoded from a StatGeneralPack. Fetching
    // the table inside the loop adds its cost to that of ToPack.
    auto table = static_cast<pack::StatGeneralPack*>(q.get())->GetDataTable();
    benchmark::DoNotOptimize(table.get());
  }
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_StatGeneralRead10000);

void BM_StatGeneralSort10000(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    // A new table for each iteration, so that no sort starts from rows an earlier one has already
    // ordered.
    auto p = GeneralPack10000();
    state.ResumeTiming();
    // Counts repeat every 97 rows, so 103 or 104 rows share each one and the hash column, whose
    // values are all different, has many ties to settle.
    p->SortAnyList("count", false, "hash", true);
    benchmark::DoNotOptimize(p->Get("hash").get());
  }
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_StatGeneralSort10000);

}  // namespace

// Decoding of transaction profiler packs (the hottest path of the agent) and
// the URL splitter. Each case reports ns per item and heap allocations per
// item after warm-up.
#include <benchmark/benchmark.h>

#include "alloc_counter.h"
#include "commonlib/lang/pack/udp/udp_tx_end_pack.h"
#include "commonlib/lang/pack/udp/udp_tx_start_end_pack.h"
#include "commonlib/lang/pack/udp/udp_tx_start_pack.h"
#include "commonlib/util/urlutil/url.h"

namespace {

using namespace vondle;

// Shared by StartBody and StartEndBody, so both cases carry the same request text. It works for a
// pack type that has these members; EndBody fills its own, shorter set by hand.
template <class P>
void FillRequest(P& p) {
  // Fixed literals keep the input the same from run to run, so results can be compared.
  p.Txid = 8123456789012345678;
  p.Time = 1766300000123;
  p.Elapsed = 37;
  p.Cpu = 1200;
  p.Mem = 40960;
  p.Pid = 4242;
  p.ThreadId = 17;
  p.Host = "shop.example.com:8080";
  p.Uri = "/catalog/item/detail.aspx?id=123456&lang=en";
  p.Ipaddr = "192.168.10.44";
  p.UAgent = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko)";
  p.Ref = "https://shop.example.com/catalog/list.aspx?page=2";
  p.WClientId = "c0ffee-1234";
  p.HttpMethod = "GET";
}

// The body comes from the pack's own Write, so the decoder reads what the library itself emits.
// The ver set here must equal the one later passed to ToPack, which the callers ensure by using a
// single variable for both.
io::Bytes StartBody(int32_t ver) {
  udp::UdpTxStartPack p;
  p.Ver = ver;
  FillRequest(p);
  p.SetStaticContents(false);
  io::DataOutputX out;
  p.Write(out);
  return out.TakeBytes();
}

io::Bytes StartEndBody(int32_t ver) {
  udp::UdpTxStartEndPack p;
  p.Ver = ver;
  FillRequest(p);
  // These caller fields and their values match the ones in EndBody; change both places together to
  // keep the two cases comparable.
  p.Mtid = 7766554433221100;
  p.Mdepth = 1;
  p.McallerTxid = 1122334455667788;
  p.McallerPcode = 1001;
  p.McallerSpec = "frontend";
  p.McallerUrl = "-123456789";
  p.McallerPoidKey = "1001:55";
  p.Status = 200;
  p.McallerStepId = 42;
  p.XTraceId = "4bf92f3577b34da6a3ce929d0e0e4736";
  io::DataOutputX out;
  p.Write(out);
  return out.TakeBytes();
}

io::Bytes EndBody(int32_t ver) {
  udp::UdpTxEndPack p;
  p.Ver = ver;
  p.Txid = 8123456789012345678;
  p.Elapsed = 37;
  p.Host = "shop.example.com:8080";
  p.Uri = "/catalog/item/detail.aspx?id=123456&lang=en";
  p.Mtid = 7766554433221100;
  p.Mdepth = 1;
  p.McallerTxid = 1122334455667788;
  p.McallerPcode = 1001;
  p.McallerSpec = "frontend";
  p.McallerUrl = "-123456789";
  p.McallerPoidKey = "1001:55";
  p.Status = 200;
  p.McallerStepId = 42;
  p.XTraceId = "4bf92f3577b34da6a3ce929d0e0e4736";
  io::DataOutputX out;
  p.Write(out);
  return out.TakeBytes();
}

void RunToPack(benchmark::State& state, uint8_t type, int32_t ver, const io::Bytes& body) {
  // A thousand decode and close rounds run before the counter is sampled, so allocations that
  // happen only in the first rounds stay out of allocs/item.
  for (int i = 0; i < 1000; ++i) udp::ClosePack(udp::ToPack(type, ver, body));  // warm-up
  const uint64_t before = bench::AllocCount();
  for (auto _ : state) {
    udp::UdpPackPtr p = udp::ToPack(type, ver, body);
    benchmark::DoNotOptimize(p.get());
    // The pack is handed over by move, so p must not be used afterwards. Closing sits inside the
    // timed loop, so the time per item covers decoding plus closing.
    udp::ClosePack(std::move(p));
  }
  // kAvgIterations divides the difference by the iteration count: 3000 allocations over 1000
  // iterations show as 3.
  state.counters["allocs/item"] = benchmark::Counter(
      static_cast<double>(bench::AllocCount() - before), benchmark::Counter::kAvgIterations);
  state.SetItemsProcessed(state.iterations());
  // Puts the encoded size beside the result, because the body length may differ between versions
  // of the same case.
  state.SetLabel(std::to_string(body.size()) + " B body");
}

// The version comes from the registered Arg. The body is encoded once, before RunToPack starts, so
// encoding is neither timed nor counted.
void BM_ToPackStart(benchmark::State& state) {
  const int32_t ver = static_cast<int32_t>(state.range(0));
  RunToPack(state, udp::TX_START, ver, StartBody(ver));
}
void BM_ToPackStartEnd(benchmark::State& state) {
  const int32_t ver = static_cast<int32_t>(state.range(0));
  RunToPack(state, udp::TX_START_END, ver, StartEndBody(ver));
}
void BM_ToPackEnd(benchmark::State& state) {
  const int32_t ver = static_cast<int32_t>(state.range(0));
  RunToPack(state, udp::TX_END, ver, EndBody(ver));
}
// Each Arg registers a separate run, so every pack type is measured with two versions.
BENCHMARK(BM_ToPackStart)->Arg(50100)->Arg(60102);
BENCHMARK(BM_ToPackStartEnd)->Arg(50101)->Arg(60102);
BENCHMARK(BM_ToPackEnd)->Arg(50101)->Arg(60102);

// There is no warm-up loop here, so allocations made only on the first call are counted and spread
// over all iterations. The handle goes out of scope inside the loop, which puts its release in the
// measured time.
void RunNewURL(benchmark::State& state, std::string_view text) {
  const uint64_t before = bench::AllocCount();
  for (auto _ : state) {
    urlutil::URLPtr u = urlutil::NewURL(text);
    benchmark::DoNotOptimize(u.get());
  }
  state.counters["allocs/item"] = benchmark::Counter(
      static_cast<double>(bench::AllocCount() - before), benchmark::Counter::kAvgIterations);
  state.SetItemsProcessed(state.iterations());
}

// No scheme, query or percent escape, which makes it the baseline for the other two inputs.
constexpr std::string_view kPlain = "shop.example.com:8080/catalog/item/detail.aspx";
// Has a scheme, multi-byte escapes and an escaped slash in the path, and both an escape and plus
// signs in the query.
constexpr std::string_view kEscaped =
    "https://shop.example.com/search/%E3%83%86%E3%82%B9%E3%83%88/a%20b%2Fc?q=caf%C3%A9+au+lait";
// All escapes are in the query, and the key status appears twice, so the input also covers a
// repeated key.
constexpr std::string_view kQueryHeavy =
    "shop.example.com/api/v2/orders?customer=123456&status=open&status=pending&sort=-created"
    "&page=3&per_page=50&fields=id%2Cname%2Ctotal&from=2026-01-01T00%3A00%3A00Z&to=2026-12-31"
    "&currency=EUR&include=lines%2Cpayments&token=abc%3D%3D";

void BM_NewURLPlain(benchmark::State& state) { RunNewURL(state, kPlain); }
void BM_NewURLEscaped(benchmark::State& state) { RunNewURL(state, kEscaped); }
void BM_NewURLQueryHeavy(benchmark::State& state) { RunNewURL(state, kQueryHeavy); }
BENCHMARK(BM_NewURLPlain);
BENCHMARK(BM_NewURLEscaped);
BENCHMARK(BM_NewURLQueryHeavy);

void BM_ParseQuery(benchmark::State& state) {
  // The URL is split once outside the loop and before the counter is read, so the figures belong
  // to ParseQuery alone.
  const urlutil::URLPtr u = urlutil::NewURL(kQueryHeavy);
  const uint64_t before = bench::AllocCount();
  for (auto _ : state) {
    urlutil::QueryValues q = u->ParseQuery();
    benchmark::DoNotOptimize(q.size());
  }
  state.counters["allocs/item"] = benchmark::Counter(
      static_cast<double>(bench::AllocCount() - before), benchmark::Counter::kAvgIterations);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseQuery);

}  // namespace

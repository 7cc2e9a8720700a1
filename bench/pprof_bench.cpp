// The self-profiler's cost to the agent: the datagram path (decoding a
// transaction start and end pack) paced at 10 000 datagrams per second, with
// the CPU profiler off (0) and recording into a file (1). Each iteration is
// one second of traffic; its time is the process CPU time it took, so the
// two cases compare the CPU share of the same load (target: at most 5 %
// more with the profiler on).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "app/agent/pprof/cpu_profiler.h"
#include "commonlib/io/data_output_x.h"
#include "commonlib/lang/pack/udp/udp_tx_end_pack.h"
#include "commonlib/lang/pack/udp/udp_tx_start_pack.h"

namespace {

using namespace vondle;

constexpr int kPerSecond = 10000;
constexpr int kBatches = 100;  // every 10 ms

double ProcessCpuSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

io::Bytes StartBody() {
  udp::UdpTxStartPack p;
  p.Ver = 60102;
  p.Txid = 8123456789012345678;
  p.Time = 1766300000123;
  p.Host = "shop.example.com:8080";
  p.Uri = "/catalog/item/detail.aspx?id=123456&lang=en";
  p.Ipaddr = "192.168.10.44";
  p.UAgent = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko)";
  p.HttpMethod = "GET";
  io::DataOutputX out;
  p.Write(out);
  return out.TakeBytes();
}

io::Bytes EndBody() {
  udp::UdpTxEndPack p;
  p.Ver = 60102;
  p.Txid = 8123456789012345678;
  p.Elapsed = 37;
  p.Host = "shop.example.com:8080";
  p.Uri = "/catalog/item/detail.aspx?id=123456&lang=en";
  p.Status = 200;
  io::DataOutputX out;
  p.Write(out);
  return out.TakeBytes();
}

void BM_DatagramsWithCpuProfiler(benchmark::State& state) {
  const bool profile = state.range(0) != 0;
  pprof::CpuProfiler& prof = pprof::PlatformCpuProfiler();
  if (profile && !prof.Available()) {
    state.SkipWithError("built without a CPU profiler");
    return;
  }
  const io::Bytes start = StartBody();
  const io::Bytes end = EndBody();
  int fd = -1;
  if (profile) {
    fd = ::open("/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    std::string error;
    if (fd < 0 || prof.StartInto(fd, pprof::ProfileOwner::kFile, error) !=
                      pprof::CpuProfiler::Start::kStarted) {
      state.SkipWithError(("profiler did not start: " + error).c_str());
      if (fd >= 0) ::close(fd);
      return;
    }
  }
  for (auto _ : state) {
    const double cpu0 = ProcessCpuSeconds();
    auto next = std::chrono::steady_clock::now();
    for (int b = 0; b < kBatches; ++b) {
      for (int i = 0; i < kPerSecond / kBatches / 2; ++i) {
        udp::ClosePack(udp::ToPack(udp::TX_START, 60102, start));
        udp::ClosePack(udp::ToPack(udp::TX_END, 60102, end));
      }
      next += std::chrono::milliseconds(1000 / kBatches);
      std::this_thread::sleep_until(next);
    }
    state.SetIterationTime(ProcessCpuSeconds() - cpu0);
  }
  if (profile) {
    prof.Stop(pprof::ProfileOwner::kFile);
    ::close(fd);
  }
  state.SetItemsProcessed(state.iterations() * kPerSecond);
  state.SetLabel(profile ? "profiler on" : "profiler off");
}
BENCHMARK(BM_DatagramsWithCpuProfiler)
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace

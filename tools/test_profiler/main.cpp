// vondle_test_profiler: plays the in-process profilers on one machine.
//
//   vondle_test_profiler [-port P | -port-file F | -unix PATH] [-bind B]
//                        [-version V] [-rate R] [-count N] [-seconds S]
//                        [-steps K] [-whole-every M] [-tag-every M]
//                        [-linger S] [-quiet 1]
//
// Sends transactions to the agent on 127.0.0.1 (or its Unix socket), answers
// the agent's requests, and prints once per second what flowed. Ends on
// SIGINT/SIGTERM, after -count transactions (and -linger seconds), or after
// -seconds; exits 0, or 2 on a bad flag or an unusable socket.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tools/test_profiler/profiler.h"

namespace {
vondle::testprofiler::Profiler* g_profiler = nullptr;
extern "C" void OnSignal(int) {
  if (g_profiler != nullptr) g_profiler->Stop();
}
}  // namespace

int main(int argc, char** argv) {
  vondle::testprofiler::ProfilerOptions o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view k = argv[i];
    const char* v = argv[i + 1];
    if (k == "-port")
      o.port = static_cast<uint16_t>(std::strtoul(v, nullptr, 10));
    else if (k == "-port-file")
      o.port_file = v;
    else if (k == "-unix")
      o.unix_path = v;
    else if (k == "-bind")
      o.bind = v;
    else if (k == "-version")
      o.version = static_cast<int32_t>(std::strtol(v, nullptr, 10));
    else if (k == "-rate")
      o.rate = std::atof(v);
    else if (k == "-count")
      o.count = std::strtoull(v, nullptr, 10);
    else if (k == "-seconds")
      o.duration_ms = static_cast<int64_t>(std::atof(v) * 1000);
    else if (k == "-steps")
      o.steps = std::atoi(v);
    else if (k == "-whole-every")
      o.whole_every = std::atoi(v);
    else if (k == "-tag-every")
      o.tag_every = std::atoi(v);
    else if (k == "-linger")
      o.linger_ms = static_cast<int64_t>(std::atof(v) * 1000);
    else if (k == "-txid")
      o.txid_base = std::strtoll(v, nullptr, 10);
    else if (k == "-quiet")
      o.quiet = std::string_view(v) == "1";
    else {
      std::fprintf(stderr, "unknown flag %s\n", argv[i]);
      return 2;
    }
  }
  if (argc % 2 == 0) {
    std::fprintf(stderr, "flag %s needs a value\n", argv[argc - 1]);
    return 2;
  }
  if (o.port == 0 && o.port_file.empty() && o.unix_path.empty()) o.port = 6600;
  vondle::testprofiler::Profiler p(o);
  std::string error;
  if (!p.Open(&error)) {
    std::fprintf(stderr, "test_profiler: %s\n", error.c_str());
    return 2;
  }
  g_profiler = &p;
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  std::printf("[test_profiler] from %s\n", p.LocalAddress().c_str());
  std::fflush(stdout);
  p.Run();
  return 0;
}

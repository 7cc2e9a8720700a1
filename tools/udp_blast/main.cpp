// vondle_udp_blast: load for the profiler channel on 127.0.0.1.
//
//   vondle_udp_blast -port P [-threads 2] [-size 200] [-count 1000000]
//                    [-seconds 10] [-rate 0] [-batch 32]
//
// Prints "sent=<n> errors=<n> seconds=<s> rate=<datagrams/s>".
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tools/udp_blast/blast.h"

// Reads flags as name and value pairs, then runs one blast. Exit status is 2 for an unknown flag
// or refused options, otherwise 0, even if some sends were refused; those show only in the errors
// count.
int main(int argc, char** argv) {
  vondle::udpblast::BlastOptions o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view k = argv[i];
    const char* v = argv[i + 1];
    if (k == "-port")
      o.port = static_cast<uint16_t>(std::strtoul(v, nullptr, 10));
    else if (k == "-threads")
      o.threads = std::atoi(v);
    else if (k == "-size")
      o.size = std::strtoul(v, nullptr, 10);
    else if (k == "-count")
      o.count = std::strtoull(v, nullptr, 10);
    else if (k == "-seconds")
      o.duration_ms = static_cast<int64_t>(std::atof(v) * 1000);
    else if (k == "-rate")
      o.rate = std::atof(v);
    else if (k == "-batch")
      o.batch = std::atoi(v);
    else {
      std::fprintf(stderr, "unknown flag %s\n", argv[i]);
      return 2;
    }
  }
  // Blast bounds its own copy of the options, so out-of-range values are passed on as parsed:
  // -threads 0 runs one thread, and -seconds 0 becomes 1 ms.
  const vondle::udpblast::BlastResult r = vondle::udpblast::Blast(o);
  if (!r.error.empty()) {
    std::fprintf(stderr, "udp_blast: %s\n", r.error.c_str());
    return 2;
  }
  // For 1000000 datagrams in 2500000 microseconds this prints seconds=2.500 and rate=400000.
  std::printf("sent=%llu errors=%llu seconds=%.3f rate=%.0f\n",
              static_cast<unsigned long long>(r.sent), static_cast<unsigned long long>(r.errors),
              r.elapsed_us / 1e6, r.Rate());
  return 0;
}

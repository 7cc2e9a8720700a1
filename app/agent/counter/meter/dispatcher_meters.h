// Seam: the meters that the profiler-channel dispatcher feeds from the
// profilers' active-statistics replies. The dispatcher takes these
// interfaces (boot hands it the process's MeterLLM and MeterActiveX; its
// tests hand it fakes), so it never reaches for a meter singleton.
//
// Calls come from a profiler-channel worker thread, several at once;
// implementations are safe to call from any thread and return quickly.
#pragma once

#include <cstdint>
#include <span>

namespace vondle::meter {

// LLM transactions counted by the profilers ("LLM:<n>" parts).
class LLMCounter {
 public:
  virtual ~LLMCounter() = default;
  // Adds n to the interval's count (n may be any 64-bit number; the sum
  // wraps).
  virtual void Add(int64_t n) = 0;
};

// Outbound calls running now, per host, as one profiler reports them.
class ExtHttpcReport {
 public:
  virtual ~ExtHttpcReport() = default;
  // `host` is the host hash; a `count` above 0 adds to the host's running
  // count of this interval; a `list` of at least three elapsed-class counts
  // (under 3 s, 3 to 8 s, 8 s and more; only the first three are read)
  // replaces the host's classes. Empty `list`: no classes reported.
  virtual void SetExtHttpc(int32_t host, int32_t count, std::span<const int16_t> list) = 0;
};

}  // namespace vondle::meter

// The LLM-transaction meter: LLM transactions reported by the profilers in a
// counter interval. The LLM counter task takes the count every tick.
//
// Thread safety: all members may be called from any thread; one mutex guards
// the bucket.
#pragma once

#include <cstdint>
#include <mutex>

#include "app/agent/counter/meter/buckets.h"
#include "app/agent/counter/meter/dispatcher_meters.h"

namespace vondle::meter {

class MeterLLM final : public LLMCounter {
 public:
  MeterLLM() = default;
  MeterLLM(const MeterLLM&) = delete;
  MeterLLM& operator=(const MeterLLM&) = delete;

  void Add(int64_t n) override;

  // The bucket, replaced by an empty one.
  LLMBucket GetBucketReset();
  int64_t GetCount();
  void Reset();
  void Clear() { Reset(); }

 private:
  std::mutex mu_;
  LLMBucket bucket_;  // guarded by mu_
};

MeterLLM& GetInstanceMeterLLM();

}  // namespace vondle::meter

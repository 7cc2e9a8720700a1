/*
 * Keeps one running count of LLM transactions behind a mutex; GetBucketReset reads and empties it
 * in one locked step, so no addition is lost or counted twice between intervals.
 */
#include "app/agent/counter/meter/meter_llm.h"

#include <utility>

namespace vondle::meter {

void MeterLLM::Add(int64_t n) {
  std::lock_guard<std::mutex> l(mu_);
  WrapAdd(bucket_.Count, n);
}

LLMBucket MeterLLM::GetBucketReset() {
  std::lock_guard<std::mutex> l(mu_);
  return std::exchange(bucket_, LLMBucket{});
}

int64_t MeterLLM::GetCount() {
  std::lock_guard<std::mutex> l(mu_);
  return bucket_.Count;
}

void MeterLLM::Reset() {
  std::lock_guard<std::mutex> l(mu_);
  bucket_.Count = 0;
}

MeterLLM& GetInstanceMeterLLM() {
  static MeterLLM* const m = new MeterLLM();
  return *m;
}

}  // namespace vondle::meter

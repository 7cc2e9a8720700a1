/*
 * Books a call in the interval's total and, if configured, in its host's bucket, both under one
 * lock. The two are drained by separate calls, so an Add between GetBucketReset and ResetStat
 * lands in the next total but in the host table now being taken.
 */
#include "app/agent/counter/meter/meter_httpc.h"

#include <utility>

#include "app/agent/trace/seams.h"

namespace vondle::meter {

namespace {

void AddTo(HTTPCBucket& b, int32_t elapsed, bool error) noexcept {
  WrapInc(b.Count);
  WrapAdd(b.Time, elapsed);
  if (error) WrapInc(b.Error);
}

}  // namespace

MeterHTTPC::MeterHTTPC(const trace::TracerConfigSource& conf)
    : conf_(conf), stat_(std::make_unique<HttpcStat>(kStatMax)) {}

void MeterHTTPC::Add(int32_t host, int32_t elapsed, bool error) {
  // Read before locking, so the configuration source is not called under mu_.
  const bool by_host = conf_.GetTracerConfig()->HttpcHostMeterEnabled;
  std::lock_guard<std::mutex> l(mu_);
  AddTo(bucket_, elapsed, error);
  if (by_host) AddTo(stat_->Get(host), elapsed, error);
}

HTTPCBucket MeterHTTPC::GetBucketReset() {
  std::lock_guard<std::mutex> l(mu_);
  return std::exchange(bucket_, HTTPCBucket{});
}

std::unique_ptr<HttpcStat> MeterHTTPC::ResetStat() {
  auto fresh = std::make_unique<HttpcStat>(kStatMax);
  std::lock_guard<std::mutex> l(mu_);
  std::swap(fresh, stat_);
  return fresh;
}

void MeterHTTPC::Clear() {
  // Declared before the lock guard, so the old table swapped into it is freed after mu_ is
  // released.
  auto fresh = std::make_unique<HttpcStat>(kStatMax);
  std::lock_guard<std::mutex> l(mu_);
  bucket_ = HTTPCBucket{};
  std::swap(fresh, stat_);
}

MeterHTTPC& GetInstanceMeterHTTPC() {
  static MeterHTTPC* const m = new MeterHTTPC(*trace::ProcessSeams().config);
  return *m;
}

}  // namespace vondle::meter

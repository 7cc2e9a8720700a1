/*
 * Sorts finished transactions into three status classes and, when enabled, into a table by exact
 * status. Add updates both under one lock hold; the drains swap in empty storage and return the
 * old, with TakeAll covering both parts at once.
 */
#include "app/agent/counter/meter/meter_status.h"

#include <utility>

#include "app/agent/trace/seams.h"

namespace vondle::meter {

namespace {

void AddTo(StatusBucket& b, int32_t elapsed) noexcept {
  WrapInc(b.Count);
  WrapAdd(b.Time, elapsed);
}

}  // namespace

MeterStatus::MeterStatus(const trace::TracerConfigSource& conf)
    : conf_(conf), stat_(std::make_unique<StatusStat>(kStatMax)) {}

void MeterStatus::Add(int32_t status, int32_t elapsed) {
  const bool by_status = status != 0 && conf_.GetTracerConfig()->TxStatusMeterEnabled;
  std::lock_guard<std::mutex> l(mu_);
  // Integer division picks the class: 204 / 100 is 2. A 302 gives 3 and joins no class, yet it can
  // still get its own table entry below.
  switch (status / 100) {
    case 2:
      AddTo(buckets_.Bucket200, elapsed);
      break;
    case 4:
      AddTo(buckets_.Bucket400, elapsed);
      break;
    case 5:
      AddTo(buckets_.Bucket500, elapsed);
      break;
    default:
      break;
  }
  if (by_status) AddTo(stat_->Get(status), elapsed);
}

StatusBuckets MeterStatus::GetBucketReset() {
  std::lock_guard<std::mutex> l(mu_);
  return std::exchange(buckets_, StatusBuckets{});
}

std::unique_ptr<StatusStat> MeterStatus::ResetStat() {
  auto fresh = std::make_unique<StatusStat>(kStatMax);
  std::lock_guard<std::mutex> l(mu_);
  std::swap(fresh, stat_);
  return fresh;
}

std::pair<StatusBuckets, std::unique_ptr<StatusStat>> MeterStatus::TakeAll() {
  auto fresh = std::make_unique<StatusStat>(kStatMax);
  std::lock_guard<std::mutex> l(mu_);
  std::swap(fresh, stat_);
  // Both parts of the pair are built before the guard unlocks, so no Add can come between the two.
  return {std::exchange(buckets_, StatusBuckets{}), std::move(fresh)};
}

void MeterStatus::Clear() {
  // Declared ahead of the guard, so the old table it receives is freed after unlocking.
  auto fresh = std::make_unique<StatusStat>(kStatMax);
  std::lock_guard<std::mutex> l(mu_);
  buckets_ = StatusBuckets{};
  std::swap(fresh, stat_);
}

MeterStatus& GetInstanceMeterStatus() {
  static MeterStatus* const m = new MeterStatus(*trace::ProcessSeams().config);
  return *m;
}

}  // namespace vondle::meter

/*
 * Keeps the latest counts per pool in a heap bucket and gives the whole bucket away by pointer
 * swap, so its taker reads the maps without the lock.
 */
#include "app/agent/counter/meter/meter_conn_pool.h"

#include <utility>

namespace vondle::meter {

void MeterConnPool::AddDBConnPool(int32_t url_hash, int32_t active, int32_t idle) {
  std::lock_guard<std::mutex> l(mu_);
  bucket_->Active->Put(url_hash, active);
  bucket_->InActive->Put(url_hash, idle);
}

std::unique_ptr<ConnPoolBucket> MeterConnPool::GetBucketReset() {
  // Allocated before the lock, which then covers only the swap.
  auto fresh = std::make_unique<ConnPoolBucket>();
  std::lock_guard<std::mutex> l(mu_);
  std::swap(fresh, bucket_);
  return fresh;
}

void MeterConnPool::Clear() { GetBucketReset(); }

MeterConnPool& GetInstanceMeterConnPool() {
  static MeterConnPool* const m = new MeterConnPool();
  return *m;
}

}  // namespace vondle::meter

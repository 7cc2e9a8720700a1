// The connection-pool meter: the active and idle connection counts of each
// database connection pool, by pool URL hash, as the tracer's pool drain last
// reported them within the counter interval. The connection-pool counter task
// takes the bucket every tick and hands its maps to the counter pack.
//
// AddDBConnPool replaces the counts of a pool reported earlier in the same
// interval (the tracer has summed the profilers' reports already).
//
// Thread safety: all members may be called from any thread; one mutex guards
// the current bucket. A bucket taken by GetBucketReset belongs to the caller.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "app/agent/counter/meter/buckets.h"

namespace vondle::meter {

class MeterConnPool {
 public:
  MeterConnPool() : bucket_(std::make_unique<ConnPoolBucket>()) {}
  MeterConnPool(const MeterConnPool&) = delete;
  MeterConnPool& operator=(const MeterConnPool&) = delete;

  void AddDBConnPool(int32_t url_hash, int32_t active, int32_t idle);

  std::unique_ptr<ConnPoolBucket> GetBucketReset();
  void Clear();

 private:
  std::mutex mu_;
  std::unique_ptr<ConnPoolBucket> bucket_;  // guarded by mu_
};

MeterConnPool& GetInstanceMeterConnPool();

}  // namespace vondle::meter

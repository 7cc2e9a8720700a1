// The HTTP-status meter: finished transactions of a counter interval by
// status class (2xx, 4xx, 5xx) and by status code. The transaction-status
// tag task drains it.
//
// Add(status, elapsed): status / 100 of 2, 4 or 5 picks the class bucket;
// other statuses have none. When tx_status_meter_enabled and the status is
// not 0, the status's own bucket of the table gets the same (at most 107
// statuses, the oldest evicted first).
//
// Thread safety: all members may be called from any thread; one mutex guards
// the buckets and the table.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "app/agent/counter/meter/buckets.h"
#include "app/agent/counter/meter/meter_table.h"
#include "app/agent/trace/tracer_config.h"

namespace vondle::meter {

using StatusStat = MeterTable<int32_t, StatusBucket>;

// The class buckets of one interval.
struct StatusBuckets {
  StatusBucket Bucket200;
  StatusBucket Bucket400;
  StatusBucket Bucket500;

  bool operator==(const StatusBuckets&) const = default;
};

class MeterStatus {
 public:
  explicit MeterStatus(const trace::TracerConfigSource& conf);
  MeterStatus(const MeterStatus&) = delete;
  MeterStatus& operator=(const MeterStatus&) = delete;

  void Add(int32_t status, int32_t elapsed);

  StatusBuckets GetBucketReset();
  // The per-status table, replaced by an empty one.
  std::unique_ptr<StatusStat> ResetStat();
  // GetBucketReset and ResetStat as one step under the lock: an addition
  // made meanwhile lands in both taken parts or in neither, so a pack's
  // class totals agree with its per-status counts.
  std::pair<StatusBuckets, std::unique_ptr<StatusStat>> TakeAll();
  void Clear();

 private:
  const trace::TracerConfigSource& conf_;
  std::mutex mu_;
  StatusBuckets buckets_;             // guarded by mu_
  std::unique_ptr<StatusStat> stat_;  // guarded by mu_
};

MeterStatus& GetInstanceMeterStatus();

}  // namespace vondle::meter

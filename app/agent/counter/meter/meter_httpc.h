// The HTTP-call meter: outbound calls of a counter interval (count, time,
// errors) in total and by outbound-host hash. The HTTP-call counter task
// drains it every tick.
//
// Add lands in the current bucket and, when httpc_host_meter_enabled, in the
// host's bucket of the table, host hash 0 included (at most 107 hosts, the
// oldest evicted first). GetBucketReset and ResetStat swap in empty ones and
// return the old.
//
// Thread safety: all members may be called from any thread; one mutex guards
// the bucket and the table.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "app/agent/counter/meter/buckets.h"
#include "app/agent/counter/meter/meter_table.h"
#include "app/agent/trace/tracer_config.h"

namespace vondle::meter {

using HttpcStat = MeterTable<int32_t, HTTPCBucket>;

class MeterHTTPC {
 public:
  explicit MeterHTTPC(const trace::TracerConfigSource& conf);
  MeterHTTPC(const MeterHTTPC&) = delete;
  MeterHTTPC& operator=(const MeterHTTPC&) = delete;

  void Add(int32_t host, int32_t elapsed, bool error);

  HTTPCBucket GetBucketReset();
  // The per-host table, replaced by an empty one.
  std::unique_ptr<HttpcStat> ResetStat();
  void Clear();

 private:
  const trace::TracerConfigSource& conf_;
  std::mutex mu_;
  HTTPCBucket bucket_;               // guarded by mu_
  std::unique_ptr<HttpcStat> stat_;  // guarded by mu_
};

MeterHTTPC& GetInstanceMeterHTTPC();

}  // namespace vondle::meter

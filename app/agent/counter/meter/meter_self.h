// The agent's self meter: the bytes it sends to the collection server and
// its own processor and memory use, summed per window of meter_self_interval
// ms (5 minutes by default) and kept for the last meter_self_buffer_max
// windows (read once, when the meter is made).
//
// A sample falls in the window w = (Now / interval) * interval of the agent
// clock. A sample of a new window closes the open one: its sum (packets:
// KiB, integer division) or mean (processor, memory) and its maximum are
// stored under w, the start of the window of the closing sample, and the
// sample opens the next window. A window without samples stores nothing.
// A negative interval counts as its absolute value; with interval 0 every
// add logs its recover line (KX421 to KX423) and drops the sample.
//
// The callers check meter_self_enabled: the TCP session through the
// net::PacketMeter seam, the process counter task, the control handler
// through SelfStatSource.
//
// Thread safety: all members may be called from any thread; one mutex guards
// the open windows and the history tables.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "app/agent/counter/meter/meter_table.h"
#include "app/agent/counter/meter/self_stat_source.h"
#include "app/agent/trace/tracer_config.h"
#include "app/net/packet_meter.h"
#include "commonlib/lang/value/map_value.h"
#include "commonlib/util/dateutil/clock.h"

namespace vondle::meter {

class MeterSelf final : public net::PacketMeter, public SelfStatSource {
 public:
  MeterSelf(const trace::TracerConfigSource& conf, const dateutil::Clock& clock);
  MeterSelf(const MeterSelf&) = delete;
  MeterSelf& operator=(const MeterSelf&) = delete;

  void AddMeterSelfPacket(int64_t bytes) noexcept override;
  void AddMeterSelfCpu(float percent) noexcept;
  void AddMeterSelfMem(int64_t kib) noexcept;

  std::shared_ptr<value::MapValue> GetMeterSelfStat() override;
  // Logs "Self Metering" (KX425) and the statistics map (KX426).
  void PrintSelfStat();
  // Empties the history; the open windows stay.
  void Clear();

  int32_t BufferMax() const { return buffer_max_; }

 private:
  // The window start of now, or none (logged under `code`) with interval 0.
  bool Window(int64_t& w, const char* code, const char* what) const noexcept;

  const trace::TracerConfigSource& conf_;
  const dateutil::Clock& clock_;
  const int32_t buffer_max_;

  std::mutex mu_;
  // Open windows (guarded by mu_); a start of 0 means none yet.
  int64_t packet_last_time_ = 0;
  int64_t packet_sum_ = 0;
  int64_t packet_max_ = 0;
  int64_t cpu_last_time_ = 0;
  int32_t cpu_cnt_ = 0;
  float cpu_sum_ = 0;
  float cpu_max_ = 0;
  int64_t mem_last_time_ = 0;
  int32_t mem_cnt_ = 0;
  int64_t mem_sum_ = 0;
  int64_t mem_max_ = 0;
  // History by window start (guarded by mu_).
  MeterTable<int64_t, int64_t> packet_map_;
  MeterTable<int64_t, int64_t> packet_max_map_;
  MeterTable<int64_t, float> cpu_map_;
  MeterTable<int64_t, float> cpu_max_map_;
  MeterTable<int64_t, int64_t> mem_map_;
  MeterTable<int64_t, int64_t> mem_max_map_;
};

// The process's self meter (never destroyed), made on first use.
MeterSelf& GetInstanceMeterSelf();

}  // namespace vondle::meter

// The real-time user meter: the client ids seen lately, with the agent-clock
// time each was last seen. The real-time user counter task turns it into a
// distinct-count sketch every tick.
//
// At most 7000 ids are kept, the one seen longest ago evicted first.
// AddMeterUsers (a transaction start) moves the id to the newest end;
// AddActiveMeterUsers (a transaction still running at a tick) renews the
// time in place. GetRealtimeUsers forgets the ids not seen for more than
// realtime_user_thinktime_max ms and offers every other to a sketch of
// 2^10 registers.
//
// Thread safety: all members may be called from any thread; one mutex guards
// the table.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "app/agent/counter/meter/meter_table.h"
#include "app/agent/trace/tracer_config.h"
#include "commonlib/util/dateutil/clock.h"
#include "commonlib/util/hll/hyper_log_log.h"

namespace vondle::meter {

inline constexpr int32_t kUsersMax = 7000;
inline constexpr uint32_t kUsersLog2m = 10;

class MeterUsers {
 public:
  MeterUsers(const trace::TracerConfigSource& conf, const dateutil::Clock& clock);
  MeterUsers(const MeterUsers&) = delete;
  MeterUsers& operator=(const MeterUsers&) = delete;

  void AddMeterUsers(int64_t client_id);
  void AddActiveMeterUsers(int64_t client_id);
  // Never null (an empty sketch when no user is left), except after a fault,
  // which is logged under KX411.
  std::unique_ptr<hll::HyperLogLog> GetRealtimeUsers();
  void Clear();
  int32_t Size();

 private:
  const trace::TracerConfigSource& conf_;
  const dateutil::Clock& clock_;
  std::mutex mu_;
  MeterTable<int64_t, int64_t> users_{kUsersMax};  // guarded by mu_
};

MeterUsers& GetInstanceMeterUsers();

}  // namespace vondle::meter

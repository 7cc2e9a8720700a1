/*
 * Records when each client id was last seen and condenses the recent ones into a HyperLogLog
 * sketch. Both add methods ignore id 0 and do nothing while the switch is off. GetRealtimeUsers
 * expires and counts in one pass under the mutex.
 */
#include "app/agent/counter/meter/meter_users.h"

#include <exception>

#include "app/agent/trace/seams.h"
#include "app/util/logutil/logutil.h"

namespace vondle::meter {

MeterUsers::MeterUsers(const trace::TracerConfigSource& conf, const dateutil::Clock& clock)
    : conf_(conf), clock_(clock) {}

void MeterUsers::AddMeterUsers(int64_t client_id) {
  if (client_id == 0 || !conf_.GetTracerConfig()->RealtimeUserEnabled) return;
  const int64_t now = clock_.Now();
  std::lock_guard<std::mutex> l(mu_);
  users_.PutLast(client_id, now);
}

void MeterUsers::AddActiveMeterUsers(int64_t client_id) {
  if (client_id == 0 || !conf_.GetTracerConfig()->RealtimeUserEnabled) return;
  const int64_t now = clock_.Now();
  std::lock_guard<std::mutex> l(mu_);
  // Put leaves a present id at its old place in the order, so a fresh time does not delay its
  // eviction.
  users_.Put(client_id, now);
}

std::unique_ptr<hll::HyperLogLog> MeterUsers::GetRealtimeUsers() {
  const int64_t think = conf_.GetTracerConfig()->RealtimeUserThinktimeMax;
  try {
    auto sketch = hll::NewHyperLogLogInt(kUsersLog2m);
    const int64_t now = clock_.Now();
    std::lock_guard<std::mutex> l(mu_);
    // Times are renewed without reordering, so the walk cannot stop at the first recent id.
    users_.Sweep([&](int64_t id, int64_t seen) {
      // The difference wraps rather than overflows on a wild time.
      const auto idle =
          static_cast<int64_t>(static_cast<uint64_t>(now) - static_cast<uint64_t>(seen));
      // An idle time equal to the limit is kept, as is a negative one.
      if (idle > think) return true;
      sketch->OfferLong(id);
      return false;
    });
    return sketch;
  } catch (const std::exception& e) {
    logutil::Println("KX411", " MeterUsers Recover", e.what());
    return nullptr;
  }
}

void MeterUsers::Clear() {
  std::lock_guard<std::mutex> l(mu_);
  users_.Clear();
}

int32_t MeterUsers::Size() {
  std::lock_guard<std::mutex> l(mu_);
  return users_.Size();
}

MeterUsers& GetInstanceMeterUsers() {
  // Built on first call from the process seams, which must be set by then, and never deleted.
  static MeterUsers* const m = [] {
    const trace::TracerSeams& s = trace::ProcessSeams();
    return new MeterUsers(*s.config, *s.clock);
  }();
  return *m;
}

}  // namespace vondle::meter

// The two alert events about the response-time hit map: a vertical pattern
// (many response-time columns in use at once) and a horizontal one (hits at or
// beyond a slow base time).
//
// The service meter decides when a pattern has lasted long enough and asks
// here for the event; this package only builds it and throttles each kind on
// its own: once an event of a kind has been built, no other of that kind is
// built for hitmap_ver_event_interval, respectively
// hitmap_horiz_event_interval (ms, 300000 by default). The first event of
// each kind is never held back. The throttle runs on the monotonic clock, so
// a step of the wall clock can neither silence alerts nor let a burst through.
//
// The events carry no header and no UUID: SendEvent of the data layer stamps
// them.
//
// Thread safety: all members may be called from any thread; each throttle is
// read and set under one small mutex.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "app/agent/trace/tracer_config.h"
#include "commonlib/lang/pack/event_pack.h"
#include "commonlib/util/dateutil/clock.h"

namespace vondle::alert {

inline constexpr const char* kTitleVertical = "HITMAP_VERTICAL";
inline constexpr const char* kTitleHorizontal = "HITMAP_HORIZONTAL";

class HitMapAlert {
 public:
  HitMapAlert(const trace::TracerConfigSource& conf, const dateutil::Clock& clock)
      : conf_(conf), clock_(clock) {}
  HitMapAlert(const HitMapAlert&) = delete;
  HitMapAlert& operator=(const HitMapAlert&) = delete;

  // The vertical event of `percent` columns in use at `level` (20 warning,
  // 30 critical); none while the vertical throttle holds.
  std::unique_ptr<pack::EventPack> HitMapVertical(int32_t percent, uint8_t level);
  // The horizontal event (level 30) for the column whose lower time bound
  // is `hitmap_time` ms; none while the horizontal throttle holds.
  std::unique_ptr<pack::EventPack> HitMapHorizontal(int64_t hitmap_time);

 private:
  // True, and the throttle restarted at now, when an event of the kind may
  // be built.
  bool Pass(std::optional<int64_t>& last, int64_t interval);

  const trace::TracerConfigSource& conf_;
  const dateutil::Clock& clock_;
  std::mutex mu_;
  // Steady time of the last vertical / horizontal event; none before the
  // first (LastHitMapVerEvent / LastHitMapHorizEvent).
  std::optional<int64_t> last_ver_;    // guarded by mu_
  std::optional<int64_t> last_horiz_;  // guarded by mu_
};

// The process's alert builder (never destroyed), made from the tracer seams.
HitMapAlert& GetInstanceHitMapAlert();

// The package operations, on the process's builder.
std::unique_ptr<pack::EventPack> HitMapVertical(int32_t percent, uint8_t level);
std::unique_ptr<pack::EventPack> HitMapHorizontal(int64_t hitmap_time);

}  // namespace vondle::alert

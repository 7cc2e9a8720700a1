/*
 * Builds the two hit-map alert events, each behind its own minimum interval. Both builders read
 * the current configuration, ask Pass for permission and return null when refused; otherwise the
 * caller owns the new event. A granted Pass restarts the interval at once, whether or not the
 * caller goes on to send the event.
 */
#include "app/agent/alert/hitmap_alert.h"

#include <string>

#include "app/agent/trace/seams.h"
#include "commonlib/util/gofmt/gofmt.h"

namespace vondle::alert {

bool HitMapAlert::Pass(std::optional<int64_t>& last, int64_t interval) {
  const int64_t now = clock_.SteadyNow();
  std::lock_guard<std::mutex> l(mu_);
  // Compared as a difference, so that no sum can overflow.
  if (last.has_value() && now - *last < interval) return false;
  last = now;
  return true;
}

std::unique_ptr<pack::EventPack> HitMapAlert::HitMapVertical(int32_t percent, uint8_t level) {
  // Read at each call, so a changed interval also applies to a wait already running.
  const trace::TracerConfigPtr conf = conf_.GetTracerConfig();
  if (!Pass(last_ver_, conf->HitMapVerEventInterval)) return nullptr;
  auto p = pack::NewEventPack();
  p->Level = level;
  p->Title = kTitleVertical;
  p->Message = gofmt::Sprintf("HitMap vertical %d", percent);
  p->Attr->Put("percent", std::to_string(percent));
  return p;
}

std::unique_ptr<pack::EventPack> HitMapAlert::HitMapHorizontal(int64_t hitmap_time) {
  const trace::TracerConfigPtr conf = conf_.GetTracerConfig();
  if (!Pass(last_horiz_, conf->HitMapHorizEventInterval)) return nullptr;
  auto p = pack::NewEventPack();
  p->Level = pack::FATAL;
  p->Title = kTitleHorizontal;
  // The column's lower bound is the one time the reader can act on; the
  // same number goes into "hitmap_time".
  p->Message = gofmt::Sprintf("response time is %d ms ", hitmap_time);
  p->Attr->Put("hitmap_time", std::to_string(hitmap_time));
  return p;
}

HitMapAlert& GetInstanceHitMapAlert() {
  static HitMapAlert* const a = [] {
    const trace::TracerSeams& s = trace::ProcessSeams();
    return new HitMapAlert(*s.config, *s.clock);
  }();
  return *a;
}

std::unique_ptr<pack::EventPack> HitMapVertical(int32_t percent, uint8_t level) {
  return GetInstanceHitMapAlert().HitMapVertical(percent, level);
}

std::unique_ptr<pack::EventPack> HitMapHorizontal(int64_t hitmap_time) {
  return GetInstanceHitMapAlert().HitMapHorizontal(hitmap_time);
}

}  // namespace vondle::alert

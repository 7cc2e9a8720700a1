/*
 * Watches the period number of a clock on a thread of its own and sends or clears the tables when
 * it changes. Loop waits in Pause, then calls Check, which calls Flush on a change. The mutex
 * guards only the start and stop flags, while the shutdown flag comes from the configuration and
 * is read afresh each time.
 */
#include "app/agent/stat/timing_sender.h"

#include <chrono>
#include <exception>

#include "app/agent/trace/seams.h"
#include "app/util/logutil/logutil.h"
#include "commonlib/util/dateutil/dateutil.h"

namespace vondle::stat {

TimingSender::TimingSender(Tables& tables, const trace::TracerConfigSource& config,
                           const dateutil::Clock& clock, TimingSenderOptions options)
    : tables_(tables), config_(config), clock_(clock), options_(options) {
  last_ = CurrentUnit();
}

TimingSender::~TimingSender() { Stop(); }

void TimingSender::Start() {
  std::lock_guard<std::mutex> l(mu_);
  // A Stop that came first wins: no thread is made, and a stopped sender cannot be started again.
  if (started_ || stop_) return;
  started_ = true;
  // Written before the thread exists, so the loop sees it without a lock.
  last_ = CurrentUnit();
  thread_ = std::thread([this] { Loop(); });
}

void TimingSender::Stop() {
  {
    std::lock_guard<std::mutex> l(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  // A thread cannot join itself, so a Stop made on the loop's own thread only sets the flag.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void TimingSender::Wake() {
  // Taking the lock orders the notification after a waiter's predicate check.
  { std::lock_guard<std::mutex> l(mu_); }
  cv_.notify_all();
}

int64_t TimingSender::CurrentUnit() const {
  const bool one_minute = config_.GetTracerConfig()->Stat1MEnabled;
  const int64_t now = clock_.Now();
  return one_minute ? dateutil::GetMinUnit(now) : dateutil::GetFiveMinUnit(now);
}

void TimingSender::ResetUnit() { last_ = CurrentUnit(); }

bool TimingSender::Check() {
  const int64_t unit = CurrentUnit();
  const bool changed = unit != last_;
  if (changed) Flush();
  // This is the unit read before the flush, so a boundary crossed during the flush is caught by
  // the next check.
  last_ = unit;
  return changed;
}

void TimingSender::Flush() noexcept {
  try {
    // Integer division drops the part minute: 125000 becomes 120000.
    const int64_t now = clock_.Now() / 60000 * 60000;
    if (config_.GetTracerConfig()->StatEnabled) {
      tables_.SendAll(now);
    } else {
      tables_.ClearAll();
    }
  } catch (const std::exception& e) {
    logutil::Println("KX541", "TimingSender run:for: ", e);
  }
}

void TimingSender::ShutdownTables() noexcept {
  logutil::Infoln("KX211-08", "Shutdown TimingSender");
  tables_.ClearAll();
}

bool TimingSender::ShutdownSet() const { return config_.GetTracerConfig()->Shutdown; }

bool TimingSender::Pause(int64_t ms) {
  std::unique_lock<std::mutex> l(mu_);
  // The predicate is tested before waiting and after each wake-up, so a flag already set returns
  // true at once and a spurious wake-up does not cut the pause short.
  return cv_.wait_for(l, std::chrono::milliseconds(ms), [&] { return stop_ || ShutdownSet(); });
}

void TimingSender::Loop() {
  for (;;) {
    if (ShutdownSet()) {
      ShutdownTables();
      return;
    }
    if (Pause(options_.check_interval_ms)) {
      // Pause does not say which flag ended it. Stop leaves without touching the tables; shutdown
      // goes round to empty them first.
      std::lock_guard<std::mutex> l(mu_);
      if (stop_) return;
      continue;  // the shutdown flag: handled at the top
    }
    if (Check() && Pause(options_.pause_ms)) {
      std::lock_guard<std::mutex> l(mu_);
      if (stop_) return;
    }
  }
}

TimingSender& GetInstanceTimingSender() {
  static TimingSender* const s = [] {
    const trace::TracerSeams& seams = trace::ProcessSeams();
    auto* p = new TimingSender(detail::ProcessTables(), *seams.config, *seams.clock);
    seams.observers->AddConfObserver("TimingSender", [p] { p->Wake(); });
    p->Start();
    return p;
  }();
  return *s;
}

}  // namespace vondle::stat

/*
 * Moves counts from a block shared with the PHP extension into the agent's counter pack, using two
 * threads. The block thread runs processShm, which opens the objects, takes the lock without
 * waiting, then reads before it writes, because the write zeroes the request counters that the
 * read has just summed. The counter thread runs process, which drains those sums, fills the pack
 * and decides whether the extension's counts should be cleared. That decision travels back as
 * reset_requested_ and is carried out by a later pass, which stamps the reset time once the write
 * has landed. Faults on the mapping are recorded in lost_ and reopen_, which stop further access
 * in the pass and make the next one re-create the objects.
 */
#include "app/agent/counter/task_active_stat_shm.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <limits>

#include "app/agent/counter/shm_config_words.h"
#include "app/util/logutil/logutil.h"
#include "commonlib/lang/pack/tag_count_pack.h"
#include "platform/shm/bus_guard.h"

namespace vondle::counter {

namespace {

// Unsigned addition wraps on overflow, and a wrapped sum is smaller than either operand, so one
// comparison finds it. The greatest value plus 1 gives 0, which is below a, and the result stays
// at the greatest value.
uint64_t AddSat(uint64_t a, uint64_t b) noexcept {
  const uint64_t s = a + b;
  return s < a ? std::numeric_limits<uint64_t>::max() : s;
}

// Holds a count to the signed range of the pack's field instead of letting the cast turn it
// negative: 3,000,000,000 becomes 2,147,483,647.
int32_t Sat32(uint64_t v) noexcept {
  return v > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())
             ? std::numeric_limits<int32_t>::max()
             : static_cast<int32_t>(v);
}

int64_t Sat64(uint64_t v) noexcept {
  return v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
             ? std::numeric_limits<int64_t>::max()
             : static_cast<int64_t>(v);
}

// The bound of 32767 is what lets process cast each count to int16_t without changing it, and a
// negative count from the block becomes 0.
int64_t ClampActive(int64_t v) noexcept { return std::clamp<int64_t>(v, 0, kShmActiveMax); }

// Releases the block's lock on every path out of a pass.
class HoldGuard {
 public:
  // Construct it only after mutexLock has returned true, since the destructor unlocks
  // unconditionally.
  explicit HoldGuard(TaskActiveStatShm& t) noexcept : t_(t) {}
  ~HoldGuard() { t_.mutexUnlock(); }
  HoldGuard(const HoldGuard&) = delete;
  HoldGuard& operator=(const HoldGuard&) = delete;

 private:
  TaskActiveStatShm& t_;
};

// Both switches of the task, with their lines; false when it is off.
bool SwitchesOn(const agentconfig::Config& cfg) {
  // Called by each pass and by each tick, so with logging on both threads write these lines. The
  // shm switch is tested first, so with both switches off only KX392-02 appears.
  const bool log = cfg.ConfCounter.CounterLogEnabled;
  if (!cfg.ShmEnabled) {
    if (log) logutil::Println("KX392-02", "Disable shm");
    return false;
  }
  if (!cfg.ConfCounter.CounterEnabledActiveStats) {
    if (log) logutil::Println("KX392-01", "Disable counter, active_stats");
    return false;
  }
  if (log) logutil::Println("KX392-03", "Start counter, active_stats");
  return true;
}

}  // namespace

// A key already present is overwritten in place, so a pack time counts once in the average even if
// it is put twice.
void TaskActiveStatShm::Avg30::Put(int64_t key, Item v) noexcept {
  for (size_t i = 0; i < n; ++i) {
    if (e[i].first == key) {
      e[i].second = v;
      return;
    }
  }
  if (n == kMax) {
    // Drops the oldest sample by shifting the rest down. With n at 6, entries 1 to 5 move to 0 to
    // 4, n becomes 5, and the new sample goes into slot 5.
    std::move(e.begin() + 1, e.end(), e.begin());
    --n;
  }
  e[n++] = {key, v};
}

TaskActiveStatShm::TaskActiveStatShm(const agentconfig::ConfigSource& config, data::Sink& sink,
                                     const dateutil::Clock& clock)
    : config_(config), sink_(sink), clock_(clock) {}

// The thread works on this object's members, so it has to end before they are destroyed.
// Destroying a std::thread that is still joinable would also terminate the process.
TaskActiveStatShm::~TaskActiveStatShm() { Stop(); }

void TaskActiveStatShm::Start() {
  // A second call while a thread exists does nothing. After Stop has joined it the thread is no
  // longer joinable, so Start can run a new one, and stop_ has to be lowered first or the new loop
  // would end after one pass.
  if (thread_.joinable()) return;
  {
    std::lock_guard lk(wake_mu_);
    stop_ = false;
  }
  thread_ = std::thread([this] { loopProcessShm(); });
}

void TaskActiveStatShm::Stop() {
  {
    // The flag changes under the mutex the loop waits with. Otherwise it could be set between the
    // loop's test of the flag and its sleep, and the notification would be lost until the pause
    // ran out.
    std::lock_guard lk(wake_mu_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

int64_t TaskActiveStatShm::PassIntervalMs(const agentconfig::Config& c) noexcept {
  const int64_t v = c.ConfPHP.ExtActiveStackShmTimeInterval;
  return v <= 0 ? kShmDefaultIntervalMs : v;
}

void TaskActiveStatShm::loopProcessShm() {
  // An exception leaving a thread's function would terminate the process, so whatever the pass
  // does not catch itself, such as a fault while reading the pause, ends the loop here with a log
  // line.
  try {
    for (;;) {
      processShm();
      // The pause is read again after each pass, so a changed interval applies from the next wait
      // without a restart.
      const int64_t pause = PassIntervalMs(*config_.Get());
      std::unique_lock lk(wake_mu_);
      // The predicate covers a stop raised before the wait began as well as spurious wake-ups. The
      // mutex is released at the end of each round, so Stop never has to wait for it through a
      // pass.
      if (wake_.wait_for(lk, std::chrono::milliseconds(pause), [this] { return stop_; })) return;
    }
  } catch (const std::exception& e) {
    logutil::Println("KX397", "error ", e.what());
  } catch (...) {
    logutil::Println("KX397", "error ", "unknown fault");
  }
}

void TaskActiveStatShm::processShm() {
  try {
    // The shared pointer keeps this one configuration record alive for the whole pass, although
    // the helpers called below fetch the current record themselves.
    const std::shared_ptr<const agentconfig::Config> cfg = config_.Get();
    if (!SwitchesOn(*cfg)) return;
    const std::string err = shmInit(cfg->ShmKey);
    if (!err.empty()) {
      logutil::Println("KX392-04", "SHM init failed: ", err);
      return;
    }
    // One hold for the read and the write, so that no request the
    // extension counts can fall between taking the counters and zeroing
    // them. Without the lock nothing is touched.
    if (!mutexLock()) return;
    // Declared inside the try block, so on an exception the lock is released during unwinding,
    // before the handlers below write their log lines.
    HoldGuard hold(*this);
    // With active statistics off the block is still written, so the heartbeat, object id and
    // switch words stay current. The request counters are zeroed without having been read, so this
    // pass adds nothing to the tick's sums.
    if (!cfg->ActiveStatEnabled) {
      write(true);
      return;
    }
    const int got = read();
    if (cfg->ActiveStatLogEnabled) {
      // Copies takes mu_ only for the moment of copying, so the two log lines below are written
      // without holding it.
      const ShmCopies c = Copies();
      const ShmRequestCounts& s = c.Requests;
      logutil::Printf("KX393", "shm_key=%d, time=%d, cur=%d, resp=%d, read=%d,  %d %d %d %d %d \n",
                      cfg->ShmKey, c.CurrentTime, c.CurrentCount, c.LastTime, got, c.Active[0],
                      c.Active[1], c.Active[2], c.Active[3], c.Active[4]);
      logutil::Printf("KX393-01",
                      "tps_count=%d, satisfied=%d, tolerated=%d, req_count=%d, resp_sum=%d, "
                      "basetime_count=%d, ignoretime_count=%d, ignore_resp_sum=%d \n",
                      s.TpsCount, s.SatisfiedCount, s.ToleratedCount, s.ReqCount, s.RespSum,
                      s.BasetimeCount, s.IgnoreCount, s.IgnoreRespSum);
    }
    bool reset = false;
    {
      // The request is copied out first because write may log, and mu_ must not be held then.
      std::lock_guard lk(mu_);
      reset = reset_requested_;
    }
    write(reset);
    // The request is cleared and the time stamped only when no fault cut the write short.
    // Otherwise the request stays up for a later pass, and isReset goes on measuring from the
    // previous reset.
    if (reset && lost_ == Lost::kNone) {
      std::lock_guard lk(mu_);
      last_reset_time_ = clock_.SystemNow();
      reset_requested_ = false;
    }
  } catch (const std::exception& e) {
    logutil::Println("KX392", "TaskActiveStatShm process Recover ", e.what());
  } catch (...) {
    logutil::Println("KX392", "TaskActiveStatShm process Recover ", "unknown fault");
  }
}

std::string TaskActiveStatShm::shmInit(int64_t key) {
  // The usual case: once the objects are open, a pass costs only this test. A raised reopen_ leads
  // on even though the block is still open.
  if (block_.IsOpen() && !reopen_) return "";
  const std::shared_ptr<const agentconfig::Config> cfg = config_.Get();
  const bool log = cfg->ActiveStatLogEnabled;
  shm::BlockOpenOptions opts;
  // Keeps only the read and write bits for owner, group and others, so a configured 0777 becomes
  // 0666.
  opts.access.mode = static_cast<mode_t>(cfg->ShmMode & 0666);
  std::string err;
  // A group that cannot be resolved ends the attempt before anything is opened. reopen_ is left as
  // it was, so the next pass tries the same path again.
  opts.access.group = shm::ResolveGroup(cfg->ShmGroup, err);
  if (!err.empty()) return err;

  shm::BlockOpenReport rep;
  if (reopen_) {
    // After a fault KX398-07 told already.
    if (lost_ == Lost::kNone) {
      logutil::Println("KX398-06", "Mutex not recoverable, re-creating ", shm::ShmDataName(key),
                       " and ", shm::ShmLockName(key));
    }
    // Cleared before the objects are made anew, because read, write and mutexLock refuse to work
    // while lost_ is set.
    lost_ = Lost::kNone;
    rep = block_.Recreate(key, opts);
    // Unlinked once: should the open fail (someone else made the names in
    // between), later passes open with the owner checks and never unlink
    // what they refuse.
    reopen_ = false;
  } else {
    rep = block_.Open(key, opts);
  }
  key_ = key;
  // The data block itself is usable when there was no error at all, or when the error came from
  // the lock. In the second case its log line is still written although the pass will fail.
  const bool data_ok = rep.error.empty() || !rep.lock_error.empty();
  if (log && data_ok) {
    if (rep.data_created) {
      logutil::Printf("KX392-06", "Created new shared memory: %s (mode %04o)", rep.data_name,
                      opts.access.mode);
    } else {
      logutil::Printf("KX392-05", "Connected to existing shared memory: %s", rep.data_name);
    }
    if (rep.lock_created) {
      logutil::Printf("KX392-09", "OpenMutex failed (%v), creating new mutex: %s", "no such object",
                      rep.lock_name);
      logutil::Printf("KX392-08", "Created new mutex: %s (mode %04o)", rep.lock_name,
                      opts.access.mode);
    } else if (rep.lock_error.empty()) {
      if (rep.lock_initialised) {
        logutil::Printf("KX392-07", "Connected to existing mutex: %s (initialised, it had none)",
                        rep.lock_name);
      } else {
        logutil::Printf("KX392-07", "Connected to existing mutex: %s", rep.lock_name);
      }
    }
  }
  return rep.error;
}

void TaskActiveStatShm::onFault(Lost which) {
  // Even after the block's fault of the same pass: the release that follows
  // it may fault on a lock object cut at the same time, and the thread's
  // robust-list registration must still go back to the C library's.
  if (which == Lost::kLock) shm::ProcessLock::ForgetAfterFault();
  // A second fault in the same pass is not logged again. It can only raise kBlock to kLock, which
  // tells mutexUnlock that the lock's memory has gone too.
  if (lost_ != Lost::kNone) {
    if (which == Lost::kLock) lost_ = Lost::kLock;
    return;
  }
  // Setting lost_ stops further access in this pass, while reopen_ sends the next shmInit to
  // Recreate. Both are needed, as block_ still reports itself open after a fault.
  lost_ = which;
  reopen_ = true;
  const std::string data = shm::ShmDataName(key_);
  const std::string lock = shm::ShmLockName(key_);
  logutil::Printf("KX398-07",
                  "Shared memory %s was truncated by another process (SIGBUS); the next pass "
                  "re-creates %s and %s",
                  which == Lost::kBlock ? data : lock, data, lock);
}

int TaskActiveStatShm::read() {
  if (!block_.IsOpen() || lost_ != Lost::kNone) return 0;
  // One copy of the whole block, then the fields from the copy.
  std::array<uint8_t, shm::kShmDataSize> raw;
  const uint8_t* const src = block_.Bytes().data();
  // Only the copy runs under the guard. Decoding works on private memory, so it cannot fault, and
  // all fields come from the same copy.
  if (!shm::BusGuarded([&] { std::memcpy(raw.data(), src, raw.size()); })) {
    onFault(Lost::kBlock);
    return 0;
  }
  const shm::VondleShmData d = shm::DecodeShmData(raw);
  // Copies and sums change under one hold of mu_, so a tick sees either all of this read or none
  // of it.
  std::lock_guard lk(mu_);
  for (size_t i = 0; i < 5; ++i) copies_.Active[i] = ClampActive(d.ActiveStat[i]);
  copies_.CurrentTime = d.CurrentTime;
  copies_.CurrentCount = d.CurrentCount;
  copies_.LastTime = d.LastTime;
  copies_.Oid = d.Oid;
  copies_.Requests = {d.TpsCount, d.SatisfiedCount, d.ToleratedCount, d.ReqCount,
                      d.RespSum,  d.BasetimeCount,  d.IgnoreCount,    d.IgnoreRespSum};
  // The copies are replaced by each read while the sums grow until the tick drains them. Three
  // passes that read 4, 0 and 6 leave 10 here and 6 in the copies.
  sums_.TpsCount = AddSat(sums_.TpsCount, d.TpsCount);
  sums_.SatisfiedCount = AddSat(sums_.SatisfiedCount, d.SatisfiedCount);
  sums_.ToleratedCount = AddSat(sums_.ToleratedCount, d.ToleratedCount);
  sums_.ReqCount = AddSat(sums_.ReqCount, d.ReqCount);
  sums_.RespSum = AddSat(sums_.RespSum, d.RespSum);
  sums_.BasetimeCount = AddSat(sums_.BasetimeCount, d.BasetimeCount);
  sums_.IgnoreCount = AddSat(sums_.IgnoreCount, d.IgnoreCount);
  sums_.IgnoreRespSum = AddSat(sums_.IgnoreRespSum, d.IgnoreRespSum);
  return 1;
}

void TaskActiveStatShm::write(bool reset) {
  if (!block_.IsOpen() || lost_ != Lost::kNone) return;
  const std::shared_ptr<const agentconfig::Config> cfg = config_.Get();
  const uint64_t w = BuildShmConfig(*cfg);
  const uint64_t w1 = BuildShmConfig1(*cfg);
  const int64_t now = clock_.SystemNow();
  // Relaxed order is enough, since only the id's own value is used and no other data is published
  // with it.
  const int32_t oid = static_cast<int32_t>(config_.OID.load(std::memory_order_relaxed));

  uint8_t* const dst = block_.Bytes().data();
  std::array<uint8_t, shm::kShmDataSize> raw{};
  shm::VondleShmData d;  // all zero: the reset form
  // Without a reset the present contents are read back first, so the fields not set below, such as
  // the active counts, CurrentCount and LastTime, go back as they were. A reset skips this and
  // leaves them zero.
  if (!reset) {
    if (!shm::BusGuarded([&] { std::memcpy(raw.data(), dst, raw.size()); })) {
      onFault(Lost::kBlock);
      return;
    }
    d = shm::DecodeShmData(raw);
  }
  d.CurrentTime = static_cast<uint64_t>(now);
  d.Oid = oid;
  d.Config = w;
  d.Config1 = w1;
  d.Config2 = 0;
  d.TpsCount = 0;
  d.SatisfiedCount = 0;
  d.ToleratedCount = 0;
  d.ReqCount = 0;
  d.RespSum = 0;
  d.BasetimeCount = 0;
  d.IgnoreCount = 0;
  d.IgnoreRespSum = 0;
  shm::EncodeShmData(d, raw);
  // The whole block is stored with one copy. If it faults, the function returns before the last
  // written switch words are noted, so a change is still reported after a later write that
  // succeeds.
  if (!shm::BusGuarded([&] { std::memcpy(dst, raw.data(), raw.size()); })) {
    onFault(Lost::kBlock);
    return;
  }

  // The words are written on each pass but logged only when they differ from the last ones
  // written. Both start at 0, so the first non-zero word counts as a change.
  if (w != last_config_ || w1 != last_config1_) {
    last_config_ = w;
    last_config1_ = w1;
    if (cfg->ActiveStatLogEnabled) {
      logutil::Printf("KX394", "Shm config changed time=%d, reset=%v, flag=%b, flag1=%b, flag2=%b",
                      now, reset, w, w1, 0);
    }
  }
}

bool TaskActiveStatShm::mutexLock() {
  if (!block_.IsOpen() || lost_ != Lost::kNone) return false;
  shm::ProcessLock lock = block_.Lock();
  bool initialised = false;
  shm::LockResult r;
  // Both the check and the lock attempt touch the mapped lock object, so they share one guard. A
  // lock that is not initialised is never tried.
  if (!shm::BusGuarded([&] {
        initialised = lock.Initialised();
        if (initialised) r = lock.TryLock();
      })) {
    onFault(Lost::kLock);
    return false;
  }
  if (!initialised) {
    // A peer truncated or overwrote the lock object: what is left is no
    // longer a shared robust mutex, and a holder dying on it would block
    // every later pass. Only new objects help.
    reopen_ = true;
    if (config_.Get()->ActiveStatLogEnabled) {
      logutil::Printf("KX398-01", "Mutex lock failed: %v", "lock object damaged (no magic)");
    }
    return false;
  }
  if (r.status == shm::kLockAcquired) return true;
  // ENOTRECOVERABLE is the permanent state of a robust mutex that was unlocked without being made
  // consistent. Trying again cannot help, so the next pass makes new objects.
  if (r.status == shm::kLockFailed && r.error == ENOTRECOVERABLE) reopen_ = true;
  // With logging off the switch below has nothing to add. An acquired lock has already returned,
  // so an abandoned one is the only other result that counts as held.
  if (!config_.Get()->ActiveStatLogEnabled) return r.status == shm::kLockAbandoned;
  switch (r.status) {
    case shm::kLockAbandoned:
      // The lock is held from here on: a failing log line must not leave it
      // held for good (every later pass would find it taken by this thread).
      try {
        logutil::Println("KX398-04", "Mutex abandoned by previous owner, recovering...");
      } catch (...) {
        mutexUnlock();
        throw;
      }
      return true;
    case shm::kLockBusy:
      logutil::Println("KX398-02", "Mutex already locked (non-blocking check)");
      return false;
    case shm::kLockFailed:
      logutil::Printf("KX398-01", "Mutex lock failed: %v", std::strerror(r.error));
      return false;
    default:
      logutil::Printf("KX398-03", "Mutex lock unexpected result: %d", r.status);
      return false;
  }
}

void TaskActiveStatShm::mutexUnlock() {
  // A mutex whose memory is gone cannot be released.
  if (!block_.IsOpen() || lost_ == Lost::kLock) return;
  shm::ProcessLock lock = block_.Lock();
  int rc = 0;
  if (!shm::BusGuarded([&] { rc = lock.Unlock(); })) {
    onFault(Lost::kLock);
    return;
  }
  // Called from a destructor: nothing may escape.
  try {
    if (rc != 0 && config_.Get()->ActiveStatLogEnabled) {
      logutil::Printf("KX398-05", "Failed to release mutex: %v", std::strerror(rc));
    }
  } catch (...) {
  }
}

// Only answers the question and never stamps a finished reset. That is done by processShm after
// its write, so the answer can stay true for several ticks while the lock is busy.
bool TaskActiveStatShm::isReset(int64_t activeCount, int64_t statCount) {
  const std::shared_ptr<const agentconfig::Config> cfg = config_.Get();
  const bool log = cfg->ActiveStatLogEnabled;
  const int64_t now = clock_.SystemNow();
  int64_t last = 0;
  {
    std::lock_guard lk(mu_);
    last = last_reset_time_;
    // The first call stores the present time and returns false below, so an interval is always
    // measured from a known start and not from 0.
    if (last == 0) last_reset_time_ = now;
    // The system clock was set back: count from the step, or no periodic
    // reset would come until the clock had caught up again.
    if (last != 0 && now < last) last = last_reset_time_ = now;
  }
  if (log) {
    logutil::Infof("KX393-10",
                   "[isReset] Called: activeCount=%d, statCount=%d, LastResetTime=%d, now=%d",
                   activeCount, statCount, last, now);
  }
  if (last == 0) {
    if (log)
      logutil::Infof("KX393-11", "[isReset] First time initialization, LastResetTime=%d", now);
    return false;
  }
  // Whole seconds, rounded down, to match the configured intervals: 1999 ms counts as 1, so an
  // interval of 2 is not yet due.
  const int64_t elapsed = (now - last) / 1000;
  const int64_t atc = cfg->ActiveStatResetIntervalByActiveTxCount;
  if (atc > 0) {
    if (log) {
      logutil::Infof("KX393-12",
                     "[isReset] ActiveStatResetIntervalByActiveTxCount check: interval=%d, "
                     "elapsed=%d",
                     atc, elapsed);
    }
    if (elapsed >= atc) {
      // With no active transaction, anything still counted in the block is left over, so once the
      // interval has passed the counts are cleared whatever statCount is.
      if (activeCount == 0) {
        if (log) logutil::Infof("KX393-13", "[isReset] activeCount is 0, returning true");
        return true;
      }
      const int64_t rate = cfg->ActiveStatResetRateByActiveTxCount;
      if (rate > 0) {
        // Whole numbers, as configured: 150 gives a limit of 1 x activeCount.
        const int64_t limit = activeCount * (rate / 100);
        // Below 100 active transactions the ceiling is a flat 50. From 100 on it grows with the
        // load: 200 active at a rate of 150 give a limit of 200 and a max of 400, so a statCount
        // of 401 resets and 400 does not.
        const int64_t max = activeCount < 100 ? 50 : activeCount + limit;
        if (log) {
          logutil::Infof("KX393-14",
                         "[isReset] Rate check: rate=%d, limit=%d, max=%d, statCount=%d", rate,
                         limit, max, statCount);
        }
        if (statCount > max) {
          if (log) {
            logutil::Infof("KX393-15", "[isReset] statCount(%d) > max(%d), returning true",
                           statCount, max);
          }
          return true;
        }
      }
    }
  }
  // The second interval looks at neither count. It is also reached when the first one is due but
  // its ceiling was not exceeded.
  const int64_t interval = cfg->ActiveStatResetInterval;
  if (interval > 0 && elapsed >= interval) {
    if (log) {
      logutil::Infof("KX393-16",
                     "[isReset] ActiveStatResetInterval check: interval=%d, elapsed=%d, returning "
                     "true",
                     interval, elapsed);
    }
    return true;
  }
  if (log) logutil::Infof("KX393-17", "[isReset] No reset condition met, returning false");
  return false;
}

void TaskActiveStatShm::calc(pack::CounterPack1& p, int64_t from) {
  double tps = 0;
  double rtime = 0;
  int n = 0;
  for (size_t i = 0; i < avg30_.n; ++i) {
    // The lower bound is inclusive: with a pack time of 60000 and from at 30000, a sample of 30000
    // counts and one of 29999 does not. Old samples are skipped here, and only Put evicts them.
    if (avg30_.e[i].first < from) continue;
    tps += avg30_.e[i].second.tps;
    rtime += avg30_.e[i].second.rtime;
    ++n;
  }
  // Avoids dividing by zero and replaces whatever the pack held with zeros.
  if (n == 0) {
    p.Tps = 0;
    p.RespTime = 0;
    return;
  }
  p.Tps = static_cast<float>(tps / n);
  // Each sample weighs the same however many transactions it covers: samples of 100 ms and 300 ms
  // give 200 ms even if the second stands for far more calls.
  const double mean = rtime / n;
  // Converting a double beyond the int32_t range is undefined in C++, so the limit is tested
  // before the cast.
  p.RespTime = mean >= static_cast<double>(std::numeric_limits<int32_t>::max())
                   ? std::numeric_limits<int32_t>::max()
                   : static_cast<int32_t>(mean);
}

void TaskActiveStatShm::SendMetrics(const pack::CounterPack1& p) {
  std::unique_ptr<pack::TagCountPack> t = pack::NewTagCountPack();
  t->Pcode = p.Pcode;
  t->Oid = p.Oid;
  t->Okind = p.Okind;
  t->Onode = p.Onode;
  t->Time = p.Time;
  t->Category = "php_shm";
  // Uses the tick's drained counts, not the live sums, so process has to fill tick_counts_ before
  // calling this.
  const ShmRequestCounts& s = tick_counts_;
  t->PutLong("tps_count", Sat64(s.TpsCount));
  t->PutLong("satisfied_count", Sat64(s.SatisfiedCount));
  t->PutLong("tolerated_count", Sat64(s.ToleratedCount));
  t->PutLong("req_count", Sat64(s.ReqCount));
  t->PutLong("resp_sum", Sat64(s.RespSum));
  t->PutLong("basetime_count", Sat64(s.BasetimeCount));
  t->PutLong("ignoretime_count", Sat64(s.IgnoreCount));
  t->PutLong("ignore_resp_sum", Sat64(s.IgnoreRespSum));
  sink_.Send(std::move(t));
}

void TaskActiveStatShm::process(pack::CounterPack1& p) {
  try {
    const std::shared_ptr<const agentconfig::Config> cfg = config_.Get();
    if (!SwitchesOn(*cfg)) return;
    ShmCopies c;
    {
      std::lock_guard lk(mu_);
      // Copying and zeroing under one hold puts each pass's counts into exactly one tick. The
      // active counts are not cleared, so if no pass got the lock since the last tick, the
      // previous ones are reported again.
      c = copies_;
      tick_counts_ = sums_;
      sums_ = ShmRequestCounts{};
    }
    if (cfg->ActiveStatEnabled) {
      p.ActiveStat.assign(5, 0);
      // Named indices on both sides do the reordering, as the block and the pack place SQL and
      // HTTP calls differently. A plain loop over the five would swap them.
      p.ActiveStat[ACTIVE_STAT_METHOD] = static_cast<int16_t>(c.Active[shm::kShmMethod]);
      p.ActiveStat[ACTIVE_STAT_SQL] = static_cast<int16_t>(c.Active[shm::kShmSql]);
      p.ActiveStat[ACTIVE_STAT_HTTPC] = static_cast<int16_t>(c.Active[shm::kShmHttpc]);
      p.ActiveStat[ACTIVE_STAT_DBC] = static_cast<int16_t>(c.Active[shm::kShmDbc]);
      p.ActiveStat[ACTIVE_STAT_SOCKET] = static_cast<int16_t>(c.Active[shm::kShmSocket]);
      int64_t stat_count = 0;
      for (int64_t v : c.Active) stat_count += v;
      const bool reset = isReset(p.ActSvcCount, stat_count);
      {
        std::lock_guard lk(mu_);
        // Overwrites the previous answer, so a request not yet carried out lasts only while
        // isReset still says true.
        reset_requested_ = reset;
      }
      if (reset && cfg->ActiveStatLogEnabled) {
        logutil::Printf("KX393-02", "Reset Active Status atx_cnt=%d, astat_cnt=%d", p.ActSvcCount,
                        stat_count);
      }
    } else {
      std::lock_guard lk(mu_);
      // Passes made with active statistics off do not clear this request. When the switch comes
      // back on, it makes the next pass write a reset, unless a tick has decided otherwise by
      // then.
      reset_requested_ = true;
    }
    if (cfg->ShmSendMetricsEnabled) SendMetrics(p);
    if (cfg->ShmTxCounterEnabled) applyTxCounter(*cfg, p);
  } catch (const std::exception& e) {
    logutil::Println("KX392", "TaskActiveStatShm process Recover ", e.what());
  } catch (...) {
    logutil::Println("KX392", "TaskActiveStatShm process Recover ", "unknown fault");
  }
}

void TaskActiveStatShm::applyTxCounter(const agentconfig::Config& cfg, pack::CounterPack1& p) {
  // The first tick only notes the start: its sums cover an interval that
  // began before the block was read.
  if (!is_start_) {
    // The flag is raised only on a tick that gets this far, so ticks with the counter switched off
    // do not use up the skipped one.
    is_start_ = true;
    return;
  }
  const ShmRequestCounts& s = tick_counts_;
  p.ServiceCount = Sat32(s.TpsCount);
  // With no transaction in the tick only ServiceCount is set, to 0. The time and Apdex fields keep
  // what the pack already held.
  if (s.TpsCount != 0) {
    p.ServiceTime = Sat64(s.RespSum);
    p.ApdexSatisfied = Sat32(s.SatisfiedCount);
    p.ApdexTolerated = Sat32(s.ToleratedCount);
    p.ApdexTotal = Sat32(s.TpsCount);
  }
  uint64_t arrival = 0;
  // Guards the divisions by Duration. When it is below 1 no sample is stored, and the pack's rate,
  // Tps and RespTime stay untouched.
  if (p.Duration >= 1) {
    arrival = s.ReqCount;
    p.ArrivalRate = static_cast<float>(static_cast<double>(s.ReqCount) / p.Duration);
    Item item{};
    // For 50 transactions in a Duration of 5 with a RespSum of 6000, the sample is tps 10 and
    // rtime 120. With no transactions rtime is 0, and that sample still counts in the average and
    // pulls it down.
    item.tps = static_cast<double>(s.TpsCount) / p.Duration;
    item.rtime =
        s.TpsCount == 0 ? 0 : static_cast<double>(s.RespSum) / static_cast<double>(s.TpsCount);
    avg30_.Put(p.Time, item);
    // Runs after Put, so the current tick's sample is part of its own average.
    calc(p, p.Time - 30000);
  }
  if (cfg.DebugTxCounterEnabled) {
    logutil::Printf("KX396",
                    "Shm Counter service_cnt=%d, service_resp=%d, apdex=%d, %d, %d, arrival=%d, "
                    "%f, tps=%f, resp=%d",
                    p.ServiceCount, p.ServiceTime, p.ApdexSatisfied, p.ApdexTolerated, p.ApdexTotal,
                    arrival, p.ArrivalRate, p.Tps, p.RespTime);
  }
}

ShmCopies TaskActiveStatShm::Copies() const {
  std::lock_guard lk(mu_);
  return copies_;
}

ShmRequestCounts TaskActiveStatShm::PendingCounts() const {
  std::lock_guard lk(mu_);
  return sums_;
}

bool TaskActiveStatShm::ResetRequested() const {
  std::lock_guard lk(mu_);
  return reset_requested_;
}

int64_t TaskActiveStatShm::LastResetTime() const {
  std::lock_guard lk(mu_);
  return last_reset_time_;
}

std::unique_ptr<TaskActiveStatShm> NewTaskActiveStatShm(const agentconfig::ConfigSource& config,
                                                        data::Sink& sink,
                                                        const dateutil::Clock& clock) {
  // The thread starts only once the object is fully built, because the loop uses its members at
  // once. If starting it throws, the unique_ptr destroys the task.
  auto t = std::make_unique<TaskActiveStatShm>(config, sink, clock);
  t->Start();
  return t;
}

}  // namespace vondle::counter

// TaskActiveStatShm: the agent's side of the PHP extension's shared block
// (platform/shm/contract.md). A thread of its own (loopProcessShm) runs one
// pass every `ext.active_stack_shm_time_interval` ms: it opens or creates the
// block and its lock, and under one hold of the lock reads the extension's
// counts and writes the heartbeat, the object id and the two switch words.
// The counter tick (process) moves the counts into the CounterPack1.
//
// A pass never waits for the lock: when the extension holds it, the pass
// touches nothing and the next one tries again. The request counters of the
// block are taken and zeroed under the same hold, summed (64 bits) over the
// passes of a tick, and drained by the tick. Active counts are held to
// 0..32767.
//
// Any local account that may open the objects may also truncate them; an
// access through the mapping then raises SIGBUS. Every access of a pass to
// the mapped objects runs under shm::BusGuarded: on a fault the pass
// touches the vanished object no more (it still releases a lock that
// survived), logs KX398-07, and the next pass unmaps and re-creates both.
//
// Thread safety: the block thread owns the shared objects (shmInit, read,
// write, mutexLock, mutexUnlock and processShm run on it, or on a test's
// thread while no loop runs); process, isReset, calc and SendMetrics run on
// the counter thread. The copies taken from the block, the request sums, the
// reset request and LastResetTime are guarded by mu_, which is never held
// while the block's lock is taken or a log line is written.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "app/agent/config/config.h"
#include "app/agent/data/sink.h"
#include "commonlib/lang/pack/counter_pack1.h"
#include "commonlib/util/dateutil/clock.h"
#include "platform/shm/shared_block.h"

namespace vondle::counter {

// Indices of the counter pack's active-statistics vector (the block orders
// HTTP calls before SQL, the pack SQL before HTTP calls).
inline constexpr size_t ACTIVE_STAT_METHOD = 0;
inline constexpr size_t ACTIVE_STAT_SQL = 1;
inline constexpr size_t ACTIVE_STAT_HTTPC = 2;
inline constexpr size_t ACTIVE_STAT_DBC = 3;
inline constexpr size_t ACTIVE_STAT_SOCKET = 4;

// The greatest active count taken from the block.
inline constexpr int64_t kShmActiveMax = 32767;
// The pause between passes when the configured one is 0 or less.
inline constexpr int64_t kShmDefaultIntervalMs = 200;

// The block's eight request counters, summed over the passes of one tick.
struct ShmRequestCounts {
  uint64_t TpsCount = 0;
  uint64_t SatisfiedCount = 0;
  uint64_t ToleratedCount = 0;
  uint64_t ReqCount = 0;
  uint64_t RespSum = 0;
  uint64_t BasetimeCount = 0;
  uint64_t IgnoreCount = 0;
  uint64_t IgnoreRespSum = 0;
};

// What the last read took from the block (the active counts clamped).
struct ShmCopies {
  std::array<int64_t, 5> Active{};  // block order (platform/shm ShmActive)
  uint64_t CurrentTime = 0;
  uint32_t CurrentCount = 0;
  uint64_t LastTime = 0;
  int32_t Oid = 0;
  ShmRequestCounts Requests;  // this read's counters (the tick sums them)
};

class TaskActiveStatShm final {
 public:
  TaskActiveStatShm(const agentconfig::ConfigSource& config, data::Sink& sink,
                    const dateutil::Clock& clock = dateutil::DefaultClock());
  // Stops and joins the block thread when one runs (the agent's runs for
  // the process's life; tests end theirs).
  ~TaskActiveStatShm();
  TaskActiveStatShm(const TaskActiveStatShm&) = delete;
  TaskActiveStatShm& operator=(const TaskActiveStatShm&) = delete;

  // The counter-task side, on the counter thread: the active counts into
  // `p.ActiveStat`, the reset decision, the "php_shm" metrics and, with
  // shm_tx_counter_enabled, the service figures. Catches its own faults
  // (KX392).
  void process(pack::CounterPack1& p);

  // One pass of the block thread. Catches its own faults (KX392).
  void processShm();
  // The block thread's body: a pass, then the pause, until Stop. A fault
  // outside a pass ends it (KX397).
  void loopProcessShm();
  // Starts the block thread (once); Stop ends and joins it, callable twice.
  void Start();
  void Stop();

  // Opens (creating what is missing) the block and the lock of `key`, or
  // re-creates both after the lock was found not recoverable. Nothing when
  // both are open. "" or the error text.
  std::string shmInit(int64_t key);
  // REQUIRES: the block's lock held (mutexLock). Takes the copies and adds
  // the request counters to the tick's sums; 1, or 0 when nothing is open.
  int read();
  // REQUIRES: the block's lock held. Writes the agent's fields and zeroes
  // the request counters; with `reset` the whole block but the agent's
  // fields is zeroed. Nothing when nothing is open.
  void write(bool reset);
  // Takes the block's lock without waiting; true when held (an abandoned
  // lock is repaired and counts as held).
  bool mutexLock();
  void mutexUnlock();

  // Whether the extension's counts are due to be cleared, on the system
  // clock; the first call only starts the clock.
  bool isReset(int64_t activeCount, int64_t statCount);
  // Tps and RespTime of `p` from the 30-second samples at or after `from`.
  void calc(pack::CounterPack1& p, int64_t from);
  // A TagCountPack "php_shm" with the header of `p` and the tick's eight
  // request counters, handed to the sink.
  void SendMetrics(const pack::CounterPack1& p);

  // The pause between passes for a record.
  static int64_t PassIntervalMs(const agentconfig::Config& c) noexcept;

  // ---- Views for tests and the counter tick.
  ShmCopies Copies() const;
  ShmRequestCounts PendingCounts() const;
  bool ResetRequested() const;
  int64_t LastResetTime() const;
  bool IsOpen() const noexcept { return block_.IsOpen(); }

 private:
  struct Item {
    double tps;
    double rtime;
  };
  // The 30-second samples: pack time -> Item, insertion-ordered, at most six
  // (a seventh key evicts the oldest); a key put again keeps its place.
  struct Avg30 {
    static constexpr size_t kMax = 6;
    std::array<std::pair<int64_t, Item>, kMax> e{};
    size_t n = 0;
    void Put(int64_t key, Item v) noexcept;
  };

  void applyTxCounter(const agentconfig::Config& cfg, pack::CounterPack1& p);

  // Which mapped object a SIGBUS cut away.
  enum class Lost : uint8_t { kNone, kBlock, kLock };
  // Abandons the mapping after a fault in `which`: logged once, both
  // objects re-created by the next pass.
  void onFault(Lost which);

  const agentconfig::ConfigSource& config_;
  data::Sink& sink_;
  const dateutil::Clock& clock_;

  // Owned by the block thread.
  shm::SharedBlock block_;
  bool reopen_ = false;  // the lock was found not recoverable, or an object truncated
  int64_t key_ = 0;      // of the objects open
  Lost lost_ = Lost::kNone;
  uint64_t last_config_ = 0;
  uint64_t last_config1_ = 0;

  // Owned by the counter thread.
  bool is_start_ = false;
  ShmRequestCounts tick_counts_;
  Avg30 avg30_;

  mutable std::mutex mu_;
  ShmCopies copies_;              // guarded by mu_
  ShmRequestCounts sums_;         // guarded by mu_
  bool reset_requested_ = false;  // guarded by mu_
  int64_t last_reset_time_ = 0;   // guarded by mu_; system clock ms, 0 = never

  std::mutex wake_mu_;
  std::condition_variable wake_;
  bool stop_ = false;  // guarded by wake_mu_
  std::thread thread_;
};

// Made by the counter manager for application type 4: the task with its
// block thread started.
std::unique_ptr<TaskActiveStatShm> NewTaskActiveStatShm(
    const agentconfig::ConfigSource& config, data::Sink& sink,
    const dateutil::Clock& clock = dateutil::DefaultClock());

}  // namespace vondle::counter

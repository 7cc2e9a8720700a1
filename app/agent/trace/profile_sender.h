// The profile workers and the SQL-cache reset: where ended transactions
// become statistics and, when sampled, profiles.
//
// A worker cycle (process) takes traceMainLock for the whole cycle, its
// wait of up to 5 s for an ended context included, so at most one context
// is processed at a time whatever the number of workers. It builds the
// transaction record, computes its apdex (2 up to apdex_time, 1 up to four
// times that, for error levels below 20; else 0), and hands the context and
// its profile to SendProfile, which feeds the per-period tables of the
// transaction, its client, user agent, login, domain, referer and caller,
// and decides whether the profile leaves. The context goes back to its pool
// when the cycle ends, on every path.
//
// Sampling: a profile is kept back when its service was already profiled in
// this period, no active-stack dump was taken, it took less than
// profile_basetime, it has no error, it is not part of a distributed trace
// and its collector has shipped nothing ahead (a shipped chunk or child
// would be orphaned on the server). A full transaction table gives no
// record: the profile is then always sent.
//
// The reset thread empties the SQL caches when the hour of the agent clock
// or text_reset changes (one check per second).
//
// Threads are plain members: Start starts the configured number of workers
// and the reset thread, Stop (idempotent) wakes and joins them; each ends
// on the configuration's shutdown flag too, the workers clearing the queue
// and the open-transaction table, the reset thread the caches. Tests run
// process and resetTraceSQL themselves.
//
// Lock order: traceMainLock, then the queue's lock (the wait); the tables,
// the collector and the sink are called under traceMainLock only, never
// under ctxLock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "app/agent/data/sink.h"
#include "app/agent/stat/tables.h"
#include "app/agent/trace/escape_literal.h"
#include "app/agent/trace/identity.h"
#include "app/agent/trace/profile_queue.h"
#include "app/agent/trace/trace_context.h"
#include "app/agent/trace/trace_context_manager.h"
#include "app/agent/trace/tracer_config.h"
#include "app/agent/trace/zip_profile_thread.h"
#include "commonlib/lang/pack/profile_pack.h"
#include "commonlib/lang/service/tx_record.h"
#include "commonlib/util/dateutil/clock.h"

namespace vondle::trace {

inline constexpr uint8_t APDEX_SATISFIED = 2;
inline constexpr uint8_t APDEX_TOLERATED = 1;

// The apdex of a transaction: 0 for error levels of 20 and above.
uint8_t ApdexOf(const TracerConfig& conf, int32_t elapsed, uint8_t error_level) noexcept;

// What the workers work with. Every pointer except zip must be set and
// outlive the sender; zip is asked only when profile_zip_enabled.
struct ProfilePeers {
  const dateutil::Clock* clock = nullptr;
  data::Sink* sink = nullptr;
  const TracerConfigSource* config = nullptr;
  const IdentitySource* identity = nullptr;
  ProfileQueue* queue = nullptr;
  TraceContextManager* manager = nullptr;
  stat::Tables* tables = nullptr;
  SqlCaches* sql = nullptr;
  std::function<ZipProfileThread*()> zip;
};

class ProfileSender final {
 public:
  // The wait of one worker cycle, and the reset thread's period.
  static constexpr int64_t kWaitMs = 5000;
  static constexpr int64_t kResetMs = 1000;

  explicit ProfileSender(const ProfilePeers& peers);
  ~ProfileSender();
  ProfileSender(const ProfileSender&) = delete;
  ProfileSender& operator=(const ProfileSender&) = delete;

  // One worker cycle; the wait for a context is at most wait_ms. Never
  // raises: a fault is logged (KX551) and the context returned.
  void process(int64_t wait_ms = kWaitMs);
  // The statistics and the sampling decision for one ended transaction;
  // true when the profile left. A fault is logged (KX552) and the profile
  // dropped.
  bool SendProfile(TraceContext& ctx, std::unique_ptr<pack::ProfilePack> profile);
  // The transaction record of an ended context (apdex included).
  void BuildRecord(const TracerConfig& conf, const TraceContext& ctx, service::TxRecord& rec) const;

  // One check of the reset thread; true when the caches were emptied.
  bool resetTraceSQL();
  // The reset state (StartProfileSender sets it from the clock and the
  // configuration).
  void InitReset();

  // Starts queue_profile_process_thread_count workers and the reset thread
  // (once; later calls do nothing).
  void Start();
  // Idempotent; wakes and joins every thread.
  void Stop();

  int64_t Sent() const noexcept { return sent_.load(std::memory_order_relaxed); }

 private:
  void workerLoop();
  void resetLoop();
  // The shutdown duties of a worker (once, whichever worker sees it first).
  void shutdownWorkers();
  bool stopping() const;
  void sendOut(const TracerConfig& conf, std::unique_ptr<pack::ProfilePack> profile);

  const dateutil::Clock& clock_;
  data::Sink& sink_;
  const TracerConfigSource& config_;
  const IdentitySource& identity_;
  ProfileQueue& queue_;
  TraceContextManager& manager_;
  stat::Tables& tables_;
  SqlCaches& sql_;
  std::function<ZipProfileThread*()> zip_;

  std::mutex traceMainLock;

  std::mutex resetLock;
  int64_t lastDate = 0;   // guarded by resetLock: hour number of the agent clock
  int32_t textReset = 0;  // guarded by resetLock

  std::atomic<int64_t> sent_{0};
  std::atomic<bool> shutdownDone_{false};

  mutable std::mutex runLock;
  std::condition_variable runCv;
  bool stop_ = false;     // guarded by runLock
  bool started_ = false;  // guarded by runLock
  std::vector<std::thread> threads_;
};

// The boot task's call: the process's profile queue (made once), the
// process's sender over it and the process's manager, tables, caches and
// zip profile thread; installs the process's step handlers on the manager;
// starts the workers and the reset thread. A second call does nothing.
void StartProfileSender();
// The process's sender, or null before StartProfileSender.
ProfileSender* ProcessProfileSender() noexcept;

}  // namespace vondle::trace

// The zip profile thread: batches profiles, profile chunks and virtual
// transactions into gzip-compressed containers on the send queue's second
// lane.
//
// Add puts a pack on the queue; a full queue sends the pack by itself at once
// through the sink's Send (counted in NoZipSent). The thread appends each
// taken pack's WritePack bytes to one reused buffer and sends the batch as a
// ZipPack when it holds profile_zip_max_buffer_size bytes, when a pack's own
// time is profile_zip_max_wait_time after the batch's first pack, or when a
// wait of that long ends empty. A batch of at least profile_zip_min_size
// bytes is compressed; should compression fail, the batch goes out plain
// (and KX11111 says so). Containers carry the agent clock's Now, the
// identity's PCODE, OID, OKIND and ONODE, and travel plain (flag 0, no
// flush: the sink's SendProfilePlain).
//
// Process is one pass of the loop on a taken pack (null: the wait ended
// empty); tests drive it with a ManualClock instead of starting the thread.
// The loop ends on the configuration's shutdown flag ("KX211-13") or Stop;
// whatever is still queued or batched is abandoned.
//
// Thread safety: Add, Run, NoZipSent and QueueSize may be called from any
// thread. The
// batch and the debug counters belong to whichever single thread runs
// Process (the loop's, once started).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

#include "app/agent/data/sink.h"
#include "app/agent/trace/identity.h"
#include "app/agent/trace/tracer_config.h"
#include "commonlib/io/data_output_x.h"
#include "commonlib/lang/pack/pack.h"
#include "commonlib/util/dateutil/clock.h"
#include "commonlib/util/queue/request_queue.h"

namespace vondle::trace {

class ZipProfileThread final {
 public:
  ZipProfileThread(data::Sink& sink, const TracerConfigSource& config,
                   const IdentitySource& identity, const dateutil::Clock& clock);
  // Stops and joins the thread.
  ~ZipProfileThread();
  ZipProfileThread(const ZipProfileThread&) = delete;
  ZipProfileThread& operator=(const ZipProfileThread&) = delete;

  // Never blocks. An absent pack is ignored.
  void Add(pack::PackPtr p);
  // Configuration observer: the queue's capacity anew.
  void Run();
  // One pass on a taken pack; null when the wait ended empty. Catches and
  // logs (KX111) whatever the pass raises.
  void Process(pack::PackPtr p);

  void Start();
  // Idempotent; wakes and joins the thread.
  void Stop();

  // Packs that bypassed the thread because the queue was full.
  int64_t NoZipSent() const noexcept { return noZipSent.load(std::memory_order_relaxed); }
  int64_t QueueSize() const noexcept { return Queue.Size(); }
  // Packs in the current batch; for the thread that runs Process.
  int64_t PackCount() const noexcept { return packCount; }

 private:
  void Loop();
  void Append(pack::Pack& p, const TracerConfig& conf);
  void SendBatch(const TracerConfig& conf);
  void DebugLine(const TracerConfig& conf, uint8_t status, int64_t records, int64_t before,
                 int64_t after);

  data::Sink& sink_;
  const TracerConfigSource& conf_;
  const IdentitySource& secuMaster;
  const dateutil::Clock& clock_;

  // Its Failed callback is the thread's own (the bypass); do not replace it.
  queue::RequestQueue<pack::PackPtr> Queue;
  std::atomic<int64_t> noZipSent{0};

  // The batch; touched only by the thread that runs Process.
  io::DataOutputX buffer;
  io::DataOutputX scratch;  // one pack's bytes
  int64_t packCount = 0;
  int64_t firstTime = 0;
  int64_t lastLog = 0;
  int64_t zipSent = 0;

  std::mutex run_mu_;
  bool started_ = false;  // guarded by run_mu_
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The process's zip profile thread: made on first use from ProcessSeams(),
// registered as configuration observer "ZipProfileThread" and started.
ZipProfileThread& GetInstanceZipProfileThread();

}  // namespace vondle::trace

// Pack batching: ZipPackThread collects packs (the statistics tables'
// flushes) into one container (ZipPack), gzip-compresses it when it holds
// at least profile_zip_min_size bytes, and sends it on lane 2, plain and
// unflushed, whatever encrypt_level says.
//
// Add offers a pack to the queue (profile_zip_queue_size); a full queue
// sends the pack by itself at once through Send (lane 1, flag by
// encrypt_level), counted in NoZipSent. The thread appends each taken
// pack's WritePack bytes to one reused buffer and sends the batch when it
// holds profile_zip_max_buffer_size bytes, when a pack's own time is
// profile_zip_max_wait_time after the batch's first pack, or when a wait of
// profile_zip_max_wait2_time (steady clock) ends empty. The span compares
// the packs' own times, so the packs of one statistics period stay together.
// Containers carry the local clock's time (SystemNow, no server delta) and
// the identity's stamp. Should compression fail, the batch goes out plain.
//
// At shutdown ("KX211D-01") or Stop the batch in hand is dropped: the
// senders clear their lanes at the same flag, so a flush would go nowhere.
//
// Process is one pass of the loop on a taken pack (null: the wait ended
// empty); tests drive it with a ManualClock instead of starting the thread.
//
// Thread safety: Add, Run and the counters may be called from any thread;
// the batch belongs to whichever single thread runs Process.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

#include "app/agent/data/data_sender.h"
#include "commonlib/io/data_output_x.h"
#include "commonlib/lang/pack/pack.h"
#include "commonlib/util/queue/request_queue.h"

namespace vondle::data {

class ZipPackThread final {
 public:
  // Reads profile_zip_queue_size. The seams must outlive the thread.
  ZipPackThread(DataSender& sender, const agentconfig::ConfigSource& config);
  // Stops and joins the thread.
  ~ZipPackThread();
  ZipPackThread(const ZipPackThread&) = delete;
  ZipPackThread& operator=(const ZipPackThread&) = delete;

  // Never blocks. An absent pack is ignored.
  void Add(pack::PackPtr p);
  // Configuration observer "ZipPackThread": the queue's capacity anew.
  void Run();
  // One pass on a taken pack; null when the wait ended empty. Catches and
  // logs (KX111) whatever the pass raises.
  void Process(pack::PackPtr p);

  void Start();
  // Idempotent; wakes and joins the thread.
  void Stop();

  // Packs sent unbatched because the queue was full.
  int64_t NoZipSent() const noexcept { return noZipSent_.load(std::memory_order_relaxed); }
  // Containers the lane refused.
  int64_t RefusedContainers() const noexcept { return refused_.load(std::memory_order_relaxed); }
  int64_t QueueSize() const noexcept { return queue_.Size(); }
  int64_t QueueCapacity() const noexcept { return queue_.GetCapacity(); }
  // For the thread that runs Process.
  int64_t PackCount() const noexcept { return packCount_; }
  int64_t BufferSize() const noexcept { return static_cast<int64_t>(buffer_.Size()); }

 private:
  void Loop();
  void Append(pack::Pack& p, const agentconfig::Config& conf);
  void SendAndClear(const agentconfig::Config& conf);
  void DebugLine(const agentconfig::Config& conf, int64_t records, int64_t before, int64_t after);
  bool ShutdownAsked() const;

  DataSender& sender_;
  const agentconfig::ConfigSource& config_;

  // Its Failed callback is the thread's own (the bypass); do not replace it.
  queue::RequestQueue<pack::PackPtr> queue_;
  std::atomic<int64_t> noZipSent_{0};
  std::atomic<int64_t> refused_{0};

  // The batch; touched only by the thread that runs Process.
  io::DataOutputX buffer_;
  io::DataOutputX scratch_;  // one pack's bytes
  int64_t packCount_ = 0;
  int64_t firstTime_ = 0;
  int64_t lastLog_ = 0;
  int64_t zipSent_ = 0;

  std::mutex run_mu_;
  bool started_ = false;  // guarded by run_mu_
  std::atomic<bool> stop_{false};
  std::thread thread_;  // last
};

}  // namespace vondle::data

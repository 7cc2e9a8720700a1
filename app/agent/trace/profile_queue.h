// profileQueue: the ended transactions on their way to the profile workers.
//
// Producers (the end and whole-transaction handlers, under the context lock)
// use PutForce, which never blocks: a full queue drops its oldest waiting
// contexts, each released to its pool (and logged as KX550-01 when
// queue_log_enabled). The capacity is queue_profile_size when the queue is
// made; later reloads do not change it. The workers take with GetTimeout.
//
// Thread safety: every operation may be called from any thread. Dropped and
// cleared contexts are released after the queue's lock is let go.
#pragma once

#include <atomic>
#include <cstdint>

#include "app/agent/trace/trace_context.h"
#include "app/agent/trace/tracer_config.h"
#include "commonlib/util/queue/request_queue.h"

namespace vondle::trace {

class ProfileQueue {
 public:
  explicit ProfileQueue(const TracerConfigSource& config);
  ProfileQueue(const ProfileQueue&) = delete;
  ProfileQueue& operator=(const ProfileQueue&) = delete;

  // Queues the context (nothing for an empty handle); false when older
  // contexts had to be dropped for it.
  bool PutForce(PooledContext ctx);
  // The oldest context as soon as there is one, or an empty handle after
  // timeout_ms.
  PooledContext GetTimeout(int64_t timeout_ms) { return queue_.GetTimeout(timeout_ms); }
  PooledContext GetNoWait() { return queue_.GetNoWait(); }
  // Releases every waiting context.
  void Clear();

  int64_t Size() const noexcept { return queue_.Size(); }
  int64_t GetCapacity() const noexcept { return queue_.GetCapacity(); }
  bool IsFull() const noexcept {
    const int64_t cap = queue_.GetCapacity();
    return cap > 0 && queue_.Size() >= cap;
  }
  // Contexts dropped by PutForce so far.
  int64_t Dropped() const noexcept { return dropped_.load(std::memory_order_relaxed); }

 private:
  const TracerConfigSource& config_;
  queue::RequestQueue<PooledContext> queue_;
  std::atomic<int64_t> dropped_{0};
};

// The process's queue: made by the first call (the profile sender's start),
// from ProcessSeams(); never destroyed.
ProfileQueue& GetInstanceProfileQueue();
// The process's queue, or null before the profile sender has made it.
ProfileQueue* ProcessProfileQueue() noexcept;

}  // namespace vondle::trace

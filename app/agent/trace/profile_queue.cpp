#include "app/agent/trace/profile_queue.h"

#include <atomic>
#include <utility>
#include <vector>

#include "app/agent/trace/seams.h"
#include "app/util/logutil/logutil.h"

namespace vondle::trace {

namespace {
// The contexts that the putting thread's PutForce dropped: the overflow
// callback runs under the queue's lock, so it only parks them here, and
// PutForce releases them once the lock is let go.
thread_local std::vector<PooledContext>* t_dropped = nullptr;
}  // namespace

ProfileQueue::ProfileQueue(const TracerConfigSource& config)
    : config_(config), queue_(config.GetTracerConfig()->QueueProfileSize) {
  queue_.Overflowed = [](PooledContext c) {
    if (t_dropped != nullptr) t_dropped->push_back(std::move(c));
  };
}

bool ProfileQueue::PutForce(PooledContext ctx) {
  if (!ctx) return true;
  std::vector<PooledContext> dropped;
  t_dropped = &dropped;
  bool ok = false;
  try {
    ok = queue_.PutForce(std::move(ctx));
  } catch (...) {
    t_dropped = nullptr;
    throw;
  }
  t_dropped = nullptr;
  if (!dropped.empty()) {
    dropped_.fetch_add(static_cast<int64_t>(dropped.size()), std::memory_order_relaxed);
    if (config_.GetTracerConfig()->QueueLogEnabled) {
      for (size_t i = 0; i < dropped.size(); ++i) {
        logutil::Println("KX550-01", "Profile Queue overflowed");
      }
    }
  }
  return ok;
}

void ProfileQueue::Clear() {
  while (PooledContext c = queue_.GetNoWait()) {
  }
}

namespace {
std::atomic<ProfileQueue*> g_queue{nullptr};
}  // namespace

ProfileQueue& GetInstanceProfileQueue() {
  static ProfileQueue* const q = [] {
    auto* p = new ProfileQueue(*ProcessSeams().config);
    g_queue.store(p, std::memory_order_release);
    return p;
  }();
  return *q;
}

ProfileQueue* ProcessProfileQueue() noexcept { return g_queue.load(std::memory_order_acquire); }

}  // namespace vondle::trace

// RequestQueue: the first-in-first-out hand-over queue between the agent's
// threads, with a capacity that may change while the queue is in use.
//
// A producer asks politely (Put: a full queue refuses the item and hands it
// to Failed) or insists (PutForce: a full queue drops its oldest items, each
// to Overflowed, to make room). A consumer takes at once (GetNoWait), waits
// without limit (Get) or waits up to a number of milliseconds (GetTimeout,
// GetTimeout2), and is woken as soon as an item arrives. The batch forms
// (PutForceAll, GetUpTo) do the same for many items under one hold of the
// mutex, for a reader that receives datagrams in batches.
//
// Items are held by value; with an owning handle (std::unique_ptr) the
// ownership passes to the taker, or to the callback for a refused or dropped
// item (with no callback set, the item is destroyed). T{} (a null handle)
// stands for "no item": the takes return it when they find nothing, so a
// queued null cannot be told from an empty queue.
//
// Thread safety: every put, take and clear holds the queue's mutex for its
// whole run (a waiting take releases it while it sleeps); the list's own
// mutex is taken inside it. Every put, successful or not, wakes all waiting
// takers. Failed and Overflowed run on the putting thread with the queue's
// mutex held: they must not call back into this queue, though they may put
// into another one; a fault they raise reaches the putting thread after the
// mutex is released. Assign Failed and Overflowed before the queue is
// shared. Size and the capacity accessors take no lock and may be stale at
// once. Timed waits run against the steady clock, so a step of the wall
// clock neither stalls nor shortens them.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "commonlib/util/list/linked_list.h"
#include "commonlib/util/queue/absent.h"

namespace vondle::queue {

// Waits longer than this (about 34 years) are cut to it, so that the
// deadline stays inside the steady clock's range.
inline constexpr int64_t kMaxWaitMillis = int64_t{1} << 40;

inline std::chrono::steady_clock::time_point DeadlineAfter(int64_t timeout_ms) {
  return std::chrono::steady_clock::now() +
         std::chrono::milliseconds(std::min(timeout_ms, kMaxWaitMillis));
}

template <typename T>
class RequestQueue final {
 public:
  using Callback = std::function<void(T)>;

  // A capacity of 0 or less means unbounded.
  explicit RequestQueue(int64_t capacity) : capacity_(capacity) {}
  RequestQueue(const RequestQueue&) = delete;
  RequestQueue& operator=(const RequestQueue&) = delete;

  // Appends the item unless the queue is full; a refused item goes to
  // Failed. True when the item was queued.
  bool Put(T item) {
    std::lock_guard<std::mutex> lock(mu_);
    const int64_t cap = capacity_.load(std::memory_order_relaxed);
    if (cap <= 0 || queue_.Size() < cap) {
      queue_.AddLast(std::move(item));
      cv_.notify_all();
      return true;
    }
    if (Failed) Failed(std::move(item));
    cv_.notify_all();
    return false;
  }

  // Appends the item; when the queue is full, first drops its oldest items
  // (each to Overflowed) until it holds fewer than the capacity. True when
  // nothing was dropped.
  bool PutForce(T item) {
    std::lock_guard<std::mutex> lock(mu_);
    const int64_t cap = capacity_.load(std::memory_order_relaxed);
    if (cap <= 0 || queue_.Size() < cap) {
      queue_.AddLast(std::move(item));
      cv_.notify_all();
      return true;
    }
    while (queue_.Size() >= cap) {
      T dropped = queue_.RemoveFirst();
      if (Overflowed) Overflowed(std::move(dropped));
    }
    queue_.AddLast(std::move(item));
    cv_.notify_all();
    return false;
  }

  // Appends every item in order under one hold of the mutex, each as
  // PutForce would: a full queue first drops its oldest items (each to
  // Overflowed). Moves from every item. Returns how many were dropped.
  int64_t PutForceAll(std::span<T> items) {
    if (items.empty()) return 0;
    std::lock_guard<std::mutex> lock(mu_);
    const int64_t cap = capacity_.load(std::memory_order_relaxed);
    int64_t dropped_count = 0;
    for (T& item : items) {
      while (cap > 0 && queue_.Size() >= cap) {
        T dropped = queue_.RemoveFirst();
        ++dropped_count;
        if (Overflowed) Overflowed(std::move(dropped));
      }
      queue_.AddLast(std::move(item));
    }
    cv_.notify_all();
    return dropped_count;
  }

  // Moves up to `max` of the oldest items to the end of `out`, waiting up
  // to timeout_ms for the first (0 or less: no wait). Returns how many.
  size_t GetUpTo(std::vector<T>& out, size_t max, int64_t timeout_ms) {
    std::unique_lock<std::mutex> lock(mu_);
    if (timeout_ms > 0) {
      cv_.wait_until(lock, DeadlineAfter(timeout_ms), [this] { return queue_.Size() > 0; });
    }
    size_t n = 0;
    while (n < max && queue_.Size() > 0) {
      out.push_back(queue_.RemoveFirst());
      ++n;
    }
    return n;
  }

  // Waits as long as the queue is empty; only a put ends the wait.
  T Get() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return queue_.Size() > 0; });
    return queue_.RemoveFirst();
  }

  // The oldest item, or T{} at once when the queue is empty.
  T GetNoWait() {
    std::lock_guard<std::mutex> lock(mu_);
    return queue_.RemoveFirst();
  }

  // The oldest item as soon as there is one, or T{} after timeout_ms. A
  // timeout of 0 or less makes one try. A queued null is taken and the wait
  // goes on, as it cannot be told from "no item".
  T GetTimeout(int64_t timeout_ms) {
    if (timeout_ms <= 0) return GetNoWait();
    const auto deadline = DeadlineAfter(timeout_ms);
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      if (!cv_.wait_until(lock, deadline, [this] { return queue_.Size() > 0; })) return T{};
      T item = queue_.RemoveFirst();
      if (!IsAbsent(item)) return item;
    }
  }

  // As GetTimeout, except that a queued null ends the wait (and is returned).
  T GetTimeout2(int64_t timeout_ms) {
    if (timeout_ms <= 0) return GetNoWait();
    const auto deadline = DeadlineAfter(timeout_ms);
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_until(lock, deadline, [this] { return queue_.Size() > 0; });
    return queue_.RemoveFirst();
  }

  // Drops every queued item; no callback is called and no taker is woken.
  void Clear() {
    std::lock_guard<std::mutex> lock(mu_);
    queue_.Clear();
  }

  int64_t Size() const noexcept { return queue_.Size(); }
  int64_t GetCapacity() const noexcept { return capacity_.load(std::memory_order_relaxed); }
  // A lowered capacity drops nothing by itself; it changes what later puts see.
  void SetCapacity(int64_t capacity) noexcept {
    capacity_.store(capacity, std::memory_order_relaxed);
  }

  // The queued items' text forms, oldest first, joined by ",".
  std::string ToString() const { return queue_.ToString(); }

  Callback Failed;
  Callback Overflowed;

 private:
  list::LinkedList<T> queue_;
  std::atomic<int64_t> capacity_;
  std::mutex mu_;
  std::condition_variable cv_;
};

template <typename T>
std::unique_ptr<RequestQueue<T>> NewRequestQueue(int64_t capacity) {
  return std::make_unique<RequestQueue<T>>(capacity);
}

}  // namespace vondle::queue

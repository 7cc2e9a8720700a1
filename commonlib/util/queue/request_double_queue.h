// RequestDoubleQueue: two hand-over lanes under one mutex and one wait
// condition, of which lane 1 is always served first.
//
// Each lane has its own capacity and follows the rules of RequestQueue
// (Put refuses into a full lane, PutForce drops the lane's own oldest
// items). The takes hand out the oldest item of lane 1 while lane 1 holds
// any, and only then the oldest of lane 2, however old. The double queue
// has no refusal or drop callbacks: a refused or dropped item is destroyed.
//
// Thread safety: as RequestQueue. Every put, take and clear holds the one
// mutex (each lane's list mutex is taken inside it); every put wakes all
// waiting takers; the size and capacity accessors take no lock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "commonlib/util/list/linked_list.h"
#include "commonlib/util/queue/absent.h"
#include "commonlib/util/queue/request_queue.h"

namespace vondle::queue {

template <typename T>
class RequestDoubleQueue final {
 public:
  // Capacities of 0 or less mean unbounded.
  RequestDoubleQueue(int64_t capacity1, int64_t capacity2)
      : capacity1_(capacity1), capacity2_(capacity2) {}
  RequestDoubleQueue(const RequestDoubleQueue&) = delete;
  RequestDoubleQueue& operator=(const RequestDoubleQueue&) = delete;

  bool Put1(T item) { return PutLane(queue1_, capacity1_, std::move(item), false); }
  bool Put2(T item) { return PutLane(queue2_, capacity2_, std::move(item), false); }
  bool PutForce1(T item) { return PutLane(queue1_, capacity1_, std::move(item), true); }
  bool PutForce2(T item) { return PutLane(queue2_, capacity2_, std::move(item), true); }

  // Waits while both lanes are empty.
  T Get() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return AnyLocked(); });
    return TakeLocked();
  }

  // Lane 1 first, then lane 2, else T{} at once.
  T GetNoWait() {
    std::lock_guard<std::mutex> lock(mu_);
    return TakeLocked();
  }

  // The first item by lane order as soon as there is one, or T{} after
  // timeout_ms; 0 or less makes one try. A queued null is taken and the
  // wait goes on.
  T GetTimeout(int64_t timeout_ms) {
    if (timeout_ms <= 0) return GetNoWait();
    const auto deadline = DeadlineAfter(timeout_ms);
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      if (!cv_.wait_until(lock, deadline, [this] { return AnyLocked(); })) return T{};
      T item = TakeLocked();
      if (!IsAbsent(item)) return item;
    }
  }

  void Clear() {
    std::lock_guard<std::mutex> lock(mu_);
    queue1_.Clear();
    queue2_.Clear();
  }

  int64_t Size() const noexcept { return queue1_.Size() + queue2_.Size(); }
  int64_t Size1() const noexcept { return queue1_.Size(); }
  int64_t Size2() const noexcept { return queue2_.Size(); }
  int64_t GetCapacity1() const noexcept { return capacity1_.load(std::memory_order_relaxed); }
  int64_t GetCapacity2() const noexcept { return capacity2_.load(std::memory_order_relaxed); }
  void SetCapacity(int64_t capacity1, int64_t capacity2) noexcept {
    capacity1_.store(capacity1, std::memory_order_relaxed);
    capacity2_.store(capacity2, std::memory_order_relaxed);
  }

  std::string ToString1() const { return queue1_.ToString(); }
  std::string ToString2() const { return queue2_.ToString(); }

 private:
  bool PutLane(list::LinkedList<T>& lane, const std::atomic<int64_t>& capacity, T item,
               bool force) {
    std::lock_guard<std::mutex> lock(mu_);
    const int64_t cap = capacity.load(std::memory_order_relaxed);
    bool queued_without_loss = true;
    if (cap > 0 && lane.Size() >= cap) {
      if (!force) {
        cv_.notify_all();
        return false;  // the refused item is destroyed here
      }
      while (lane.Size() >= cap) lane.RemoveFirst();
      queued_without_loss = false;
    }
    lane.AddLast(std::move(item));
    cv_.notify_all();
    return queued_without_loss;
  }

  // Whether either lane holds an item. REQUIRES: mu_ held.
  bool AnyLocked() const { return queue1_.Size() > 0 || queue2_.Size() > 0; }

  // REQUIRES: mu_ held.
  T TakeLocked() {
    if (queue1_.Size() > 0) return queue1_.RemoveFirst();
    return queue2_.RemoveFirst();
  }

  list::LinkedList<T> queue1_;
  list::LinkedList<T> queue2_;
  std::atomic<int64_t> capacity1_;
  std::atomic<int64_t> capacity2_;
  std::mutex mu_;
  std::condition_variable cv_;
};

template <typename T>
std::unique_ptr<RequestDoubleQueue<T>> NewRequestDoubleQueue(int64_t capacity1, int64_t capacity2) {
  return std::make_unique<RequestDoubleQueue<T>>(capacity1, capacity2);
}

}  // namespace vondle::queue

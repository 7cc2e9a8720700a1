// Channel: a bounded hand-over between threads in the manner of a Go
// channel, for the places where a full buffer must hold the producer back
// (the receiver in front of the control loop, the datagram readers in front
// of their workers) or where a producer must never wait (Offer).
//
// Send waits while the channel is full; Offer never waits and refuses the
// item instead; Receive waits for an item, a time-out or a stop request.
// Close wakes everyone: later sends fail, and receivers first drain what is
// buffered, then get nothing. A capacity of 0 is a direct hand-over: Send
// returns once a receiver has taken the item (or the channel closed, in
// which case the item is handed back).
//
// A refused item is never lost silently: Send and Offer take the item by
// rvalue reference and move from it only when they accept it, so a caller
// holding an owning handle still holds it after a refusal.
//
// Thread safety: every member may be called from any thread. One mutex
// guards the buffer; waits use the steady clock, so steps of the wall clock
// neither stall nor shorten them. Len and Capacity may be stale at once.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace vondle::queue {

template <typename T>
class Channel final {
 public:
  explicit Channel(size_t capacity) : capacity_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Waits while the channel is full, then appends the item. False (the item
  // left with the caller) when the channel is closed before the item was
  // taken in, or when `stop` is requested first.
  bool Send(T&& item, std::stop_token stop = {}) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!cv_.wait(lock, stop, [&] { return closed_ || HasRoomLocked(); })) {
      return false;
    }
    if (closed_) return false;
    buffer_.push_back(std::move(item));
    const uint64_t ticket = ++pushed_;
    cv_.notify_all();
    if (capacity_ > 0) return true;
    // Direct hand-over: wait until a receiver has taken this item.
    cv_.wait(lock, [&] { return popped_ >= ticket || closed_; });
    if (popped_ >= ticket) return true;
    // Closed with the item still here: it is the only buffered one (a
    // zero-capacity channel holds at most one), so hand it back.
    item = std::move(buffer_.back());
    buffer_.pop_back();
    --pushed_;
    return false;
  }

  // Appends the item when there is room at once. False (the item left with
  // the caller) when the channel is full or closed. On a zero-capacity
  // channel an offer succeeds only while a receiver is waiting.
  bool Offer(T&& item) {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return false;
    if (capacity_ == 0) {
      if (waiting_receivers_ <= buffer_.size()) return false;
    } else if (buffer_.size() >= capacity_) {
      return false;
    }
    buffer_.push_back(std::move(item));
    ++pushed_;
    cv_.notify_all();
    return true;
  }

  // Takes the oldest item, waiting without limit. Nothing when the channel
  // is closed and drained, or when `stop` is requested.
  std::optional<T> Receive(std::stop_token stop = {}) {
    std::unique_lock<std::mutex> lock(mu_);
    ++waiting_receivers_;
    const bool ready = cv_.wait(lock, stop, [&] { return closed_ || !buffer_.empty(); });
    --waiting_receivers_;
    if (!ready || buffer_.empty()) return std::nullopt;
    return PopLocked();
  }

  // As Receive, giving up after `timeout_ms` milliseconds (0 or less: no
  // wait at all).
  std::optional<T> ReceiveFor(int64_t timeout_ms, std::stop_token stop = {}) {
    std::unique_lock<std::mutex> lock(mu_);
    if (timeout_ms > 0 && buffer_.empty() && !closed_) {
      constexpr int64_t kMaxWaitMillis = int64_t{1} << 40;
      const auto deadline = std::chrono::steady_clock::now() +
                            std::chrono::milliseconds(std::min(timeout_ms, kMaxWaitMillis));
      ++waiting_receivers_;
      cv_.wait_until(lock, stop, deadline, [&] { return closed_ || !buffer_.empty(); });
      --waiting_receivers_;
    }
    if (buffer_.empty()) return std::nullopt;
    return PopLocked();
  }

  // Takes the oldest item if there is one, never waiting.
  std::optional<T> TryReceive() { return ReceiveFor(0); }

  // Refuses further sends and wakes every waiter. Buffered items stay for
  // the receivers. Closing twice is harmless.
  void Close() {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  bool Closed() const {
    std::lock_guard<std::mutex> lock(mu_);
    return closed_;
  }

  // Items buffered now; never more than the capacity (a zero-capacity
  // channel reports 0, as a Go channel does).
  size_t Len() const {
    std::lock_guard<std::mutex> lock(mu_);
    return std::min(buffer_.size(), capacity_);
  }

  size_t Capacity() const noexcept { return capacity_; }

 private:
  bool HasRoomLocked() const {
    return capacity_ == 0 ? buffer_.empty() : buffer_.size() < capacity_;
  }

  T PopLocked() {
    T item = std::move(buffer_.front());
    buffer_.pop_front();
    ++popped_;
    cv_.notify_all();
    return item;
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<T> buffer_;
  uint64_t pushed_ = 0;
  uint64_t popped_ = 0;
  size_t waiting_receivers_ = 0;
  bool closed_ = false;
};

}  // namespace vondle::queue

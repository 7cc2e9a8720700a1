// A DatagramHandler for tests: records every datagram it is handed, by
// variant, and can hold either variant at a gate so that a test plays a
// slow consumer.
//
// Thread safety: every member from any thread. WaitFor lets a test wait for
// the workers without sleeping a fixed time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

#include "app/extension/datagram_handler.h"

namespace vondle::fake {

class RecordingDatagramHandler final : public extension::DatagramHandler {
 public:
  using Datagram = extension::Datagram;

  void Process(std::span<const uint8_t> d) override { Record(d, main_, hold_main_, main_waiting_); }
  void ProcessTxEnds(std::span<const uint8_t> d) override {
    Record(d, overflow_, hold_overflow_, overflow_waiting_);
  }

  // Holds the calls of one variant until Release (a held call has already
  // been recorded).
  void HoldMain() { Set(hold_main_, true); }
  void HoldOverflow() { Set(hold_overflow_, true); }
  void Release() {
    std::lock_guard<std::mutex> lock(mu_);
    hold_main_ = hold_overflow_ = false;
    cv_.notify_all();
  }

  std::vector<Datagram> Main() const {
    std::lock_guard<std::mutex> lock(mu_);
    return main_;
  }
  std::vector<Datagram> Overflow() const {
    std::lock_guard<std::mutex> lock(mu_);
    return overflow_;
  }

  // Waits until the main variant has `main` datagrams and the overflow one
  // `overflow`; false after `timeout`.
  bool WaitFor(size_t main, size_t overflow,
               std::chrono::milliseconds timeout = std::chrono::seconds(30)) const {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout,
                        [&] { return main_.size() >= main && overflow_.size() >= overflow; });
  }
  // Waits until a held call of the variant is waiting at the gate.
  bool WaitHeldMain(std::chrono::milliseconds timeout = std::chrono::seconds(30)) const {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return main_waiting_ > 0; });
  }
  bool WaitHeldOverflow(std::chrono::milliseconds timeout = std::chrono::seconds(30)) const {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return overflow_waiting_ > 0; });
  }

 private:
  void Set(bool& flag, bool v) {
    std::lock_guard<std::mutex> lock(mu_);
    flag = v;
    cv_.notify_all();
  }
  void Record(std::span<const uint8_t> d, std::vector<Datagram>& into, const bool& hold,
              int& waiting) {
    std::unique_lock<std::mutex> lock(mu_);
    into.emplace_back(d.begin(), d.end());
    cv_.notify_all();
    ++waiting;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !hold; });
    --waiting;
  }

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Datagram> main_;
  std::vector<Datagram> overflow_;
  bool hold_main_ = false;
  bool hold_overflow_ = false;
  int main_waiting_ = 0;
  int overflow_waiting_ = 0;
};

}  // namespace vondle::fake

// Lanes for the data layer's tests: records every item with its lane, flag
// and flush, can refuse the items of a lane, and reports a connection time
// the test sets.
//
// Thread safety: every operation may be called from any thread at once.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "app/agent/data/lanes.h"

namespace vondle::fake {

struct LaneItem {
  int lane = 0;
  uint8_t flag = 0;
  bool flush = false;
  pack::PackPtr pack;
};

class FakeLanes final : public data::Lanes {
 public:
  bool Send(uint8_t flag, pack::PackPtr p, bool flush) override {
    return Put(1, flag, std::move(p), flush);
  }
  bool SendProfile(uint8_t flag, pack::PackPtr p, bool flush) override {
    return Put(2, flag, std::move(p), flush);
  }
  int64_t LastConnectedTime() const noexcept override { return connected_.load(); }

  void SetConnected(int64_t t) { connected_.store(t); }
  // Lane 1 or 2 refuses (and destroys) what it is offered from now on.
  void Refuse(int lane, bool refuse) { (lane == 1 ? refuse1_ : refuse2_).store(refuse); }

  std::vector<LaneItem> Take() {
    std::lock_guard<std::mutex> l(mu_);
    return std::exchange(items_, {});
  }
  size_t Count() const {
    std::lock_guard<std::mutex> l(mu_);
    return items_.size();
  }
  int64_t Refused() const { return refused_.load(); }
  bool WaitFor(size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, timeout, [&] { return items_.size() >= n; });
  }

 private:
  bool Put(int lane, uint8_t flag, pack::PackPtr p, bool flush) {
    if ((lane == 1 ? refuse1_ : refuse2_).load()) {
      refused_.fetch_add(1);
      return false;
    }
    std::lock_guard<std::mutex> l(mu_);
    items_.push_back(LaneItem{lane, flag, flush, std::move(p)});
    cv_.notify_all();
    return true;
  }

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<LaneItem> items_;  // guarded by mu_
  std::atomic<int64_t> connected_{1};
  std::atomic<bool> refuse1_{false};
  std::atomic<bool> refuse2_{false};
  std::atomic<int64_t> refused_{0};
};

}  // namespace vondle::fake

// The threads of one listener (its keeper and its reader): started until
// the listener stops, then stopped and joined together.
//
// Thread safety: Spawn and Stop may be called from any thread; a Spawn that
// comes after Stop starts nothing.
#pragma once

#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

namespace vondle::extension {

class SessionThreads final {
 public:
  ~SessionThreads() {
    Stop([] {});
  }

  // Starts `body` on a thread of the group, unless the group has stopped.
  void Spawn(std::function<void(std::stop_token)> body) {
    std::lock_guard<std::mutex> guard(mu_);
    if (stopped_) return;
    threads_.emplace_back(std::move(body));
  }

  // Asks every thread to stop, calls `wake` (which wakes their waits), and
  // joins them. Later Spawns start nothing.
  void Stop(const std::function<void()>& wake) {
    std::vector<std::jthread> threads;
    {
      std::lock_guard<std::mutex> guard(mu_);
      stopped_ = true;
      threads.swap(threads_);
    }
    for (auto& t : threads) t.request_stop();
    wake();
    for (auto& t : threads) {
      if (t.joinable()) t.join();
    }
  }

 private:
  std::mutex mu_;
  bool stopped_ = false;               // guarded by mu_
  std::vector<std::jthread> threads_;  // guarded by mu_
};

}  // namespace vondle::extension

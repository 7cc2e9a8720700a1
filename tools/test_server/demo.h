// The demo mode of the test collection server: every few seconds it sends
// the agent a round of control requests and prints each answer that comes
// back, so that a run of the agent shows its control handler at work.
//
// Thread safety: one thread of its own; Stop (idempotent) wakes and joins it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "commonlib/lang/pack/param_pack.h"
#include "tools/test_server/test_server.h"

namespace vondle::testserver {

// The requests of one round, with request ids from `first_request`.
std::vector<std::unique_ptr<pack::ParamPack>> DemoRound(int64_t first_request);

// One line for an answer: id, response id and each key with a short view of
// its value.
std::string DescribeAnswer(const pack::ParamPack& p);

class Demo final {
 public:
  // `print` gets one line per request sent and per answer received.
  Demo(TestServer& server, int64_t interval_ms, std::function<void(const std::string&)> print);
  ~Demo();
  Demo(const Demo&) = delete;
  Demo& operator=(const Demo&) = delete;
  void Stop();

 private:
  void Loop();
  // Prints the answers among the frames not seen yet.
  void PrintAnswers();

  TestServer& server_;
  int64_t interval_ms_;
  std::function<void(const std::string&)> print_;
  size_t seen_ = 0;
  int64_t next_request_ = 1000;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;   // guarded by mu_
  std::thread thread_;  // last
};

}  // namespace vondle::testserver

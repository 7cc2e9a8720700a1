// Helpers of the counter-loop tests: a sleeper that moves a virtual clock
// instead of sleeping, and tasks that record, fill or block.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/agent/config/config.h"
#include "app/agent/counter/counter_manager.h"
#include "app/agent/counter/task.h"
#include "app/util/logutil/logutil.h"
#include "commonlib/util/dateutil/clock.h"
#include "tests/support/app/config_env.h"
#include "tests/support/app/fake_identity.h"
#include "tests/support/app/recording_sink.h"

namespace vondle::counter::countertest {

// A record of the given lines for an application type (types 4 and 21 read
// their keys behind a prefix).
inline std::shared_ptr<const agentconfig::Config> Record(const std::vector<std::string>& lines,
                                                         int16_t app_type = 7) {
  std::string text;
  for (const std::string& l : lines) text += agentconfig::FileKey(l, app_type) + "\n";
  return agentconfig::ConfigFromText(text, app_type);
}

// Moves the clock by every pause it is asked for. With `moves_steady` off
// the pauses move the system clock only (Set), so a test decides the steady
// readings itself. `after` runs after each pause, on the sleeping thread.
class VirtualSleeper final : public Sleeper {
 public:
  explicit VirtualSleeper(dateutil::ManualClock& clock, bool moves_steady = true)
      : clock_(clock), moves_steady_(moves_steady) {}

  void Sleep(int64_t ms) override {
    std::function<void()> after;
    {
      std::lock_guard lk(mu_);
      sleeps_.push_back(ms);
      after = after_;
    }
    if (woken_.load()) return;
    Move(ms);
    if (after) after();
  }

  // The run is waited for in real time until it ends or `blocked` says that
  // it will not end by itself; only then does virtual time pass. (Bounded,
  // so that a faulty test fails instead of hanging.)
  bool WaitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, int64_t ms,
               const std::function<bool()>& done) override {
    std::function<bool()> blocked;
    {
      std::lock_guard lk(mu_);
      waits_.push_back(ms);
      blocked = blocked_;
    }
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done() && !(blocked && blocked()) && std::chrono::steady_clock::now() < limit) {
      cv.wait_for(lock, std::chrono::milliseconds(1));
    }
    if (done()) return true;
    Move(ms);
    return done();
  }

  void Wake() override { woken_.store(true); }

  void SetAfter(std::function<void()> f) {
    std::lock_guard lk(mu_);
    after_ = std::move(f);
  }
  void SetBlocked(std::function<bool()> f) {
    std::lock_guard lk(mu_);
    blocked_ = std::move(f);
  }
  std::vector<int64_t> Sleeps() const {
    std::lock_guard lk(mu_);
    return sleeps_;
  }
  std::vector<int64_t> Waits() const {
    std::lock_guard lk(mu_);
    return waits_;
  }

 private:
  void Move(int64_t ms) {
    if (moves_steady_) {
      clock_.Advance(ms);
    } else {
      clock_.Set(clock_.SystemNow() + ms);
    }
  }

  dateutil::ManualClock& clock_;
  const bool moves_steady_;
  std::atomic<bool> woken_{false};
  mutable std::mutex mu_;
  std::vector<int64_t> sleeps_;    // guarded by mu_
  std::vector<int64_t> waits_;     // guarded by mu_
  std::function<void()> after_;    // guarded by mu_
  std::function<bool()> blocked_;  // guarded by mu_
};

// What a task saw when it ran.
struct Seen {
  int64_t Time = 0;
  int32_t Duration = 0;
  int64_t CollectIntervalMs = 0;
  int16_t ApType = 0;
};

// Records each run and sets ServiceCount to `count` (when not negative).
class RecordTask final : public Task {
 public:
  explicit RecordTask(int32_t count = -1, std::string name = "RecordTask")
      : count_(count), name_(std::move(name)) {}
  std::string_view Name() const noexcept override { return name_; }
  void process(const agentconfig::Config&, pack::CounterPack1& p) override {
    {
      std::lock_guard lk(mu_);
      seen_.push_back({p.Time, p.Duration, p.CollectIntervalMs, p.ApType});
    }
    if (count_ >= 0) p.ServiceCount = count_;
  }
  std::vector<Seen> seen() const {
    std::lock_guard lk(mu_);
    return seen_;
  }

 private:
  const int32_t count_;
  const std::string name_;
  mutable std::mutex mu_;
  std::vector<Seen> seen_;  // guarded by mu_
};

// Blocks every run until released (bounded by 30 s of real time); then
// writes ServiceCount 99 and a map of its own into its pack.
class BlockingTask final : public Task {
 public:
  std::string_view Name() const noexcept override { return "BlockingTask"; }
  void process(const agentconfig::Config&, pack::CounterPack1& p) override {
    std::unique_lock lk(mu_);
    ++entered_;
    cv_.notify_all();
    cv_.wait_for(lk, std::chrono::seconds(30), [this] { return released_; });
    p.ServiceCount = 99;
    p.TxcallerOidMeter = std::make_shared<pack::TxMeterMap>(101, 0.75f);
    p.TxcallerOidMeter->Put(1, std::make_shared<pack::TxMeter>());
    ++finished_;
    cv_.notify_all();
  }
  bool Blocked() const {
    std::lock_guard lk(mu_);
    return entered_ > finished_ && !released_;
  }
  void Release() {
    {
      std::lock_guard lk(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }
  // Waits (bounded) until `n` runs have finished.
  bool WaitFinished(int n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(30), [&] { return finished_ >= n; });
  }
  int Entered() const {
    std::lock_guard lk(mu_);
    return entered_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int entered_ = 0;        // guarded by mu_
  int finished_ = 0;       // guarded by mu_
  bool released_ = false;  // guarded by mu_
};

// Counts the lines of a code in a captured log.
inline int CountLines(const std::string& text, std::string_view code) {
  const std::string needle = "[" + std::string(code) + "]";
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// A multiple of 10000 ms (a date in 2025).
inline constexpr int64_t kBase = 1'767'000'000'000;

struct Sent {
  int64_t system;  // system clock at the send
  int64_t server;  // server clock at the send
};

class LoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.ClearKeyVariables();
    logutil::SetLogInterval(0);
  }
  void TearDown() override { logutil::SetLogInterval(10); }

  // The manager over a record of `lines`, with a RecordTask (setting
  // ServiceCount 7) first (unless `with_record` is off) and `extra` after
  // it.
  void Make(const std::vector<std::string>& lines = {}, int16_t app_type = 7,
            bool moves_steady = true, TaskList extra = {}, bool with_record = true) {
    m_.reset();  // it holds the seams replaced below
    source_ = std::make_unique<agentconfig::StaticConfigSource>(Record(lines, app_type));
    sleeper_ = std::make_unique<VirtualSleeper>(clock_, moves_steady);
    CounterManagerSeams s;
    s.config = source_.get();
    s.identity = &identity_;
    s.clock = &clock_;
    s.sleeper = sleeper_.get();
    s.sink = &sink_;
    s.reload_param_key = [this] { ++reloads_; };
    s.meters = meters_;
    TaskList tasks;
    auto rt = std::make_unique<RecordTask>(7);
    record_ = rt.get();
    if (with_record) tasks.push_back(std::move(rt));
    record_keep_ = with_record ? nullptr : std::move(rt);
    for (TaskPtr& t : extra) tasks.push_back(std::move(t));
    m_ = std::make_unique<CounterManager>(s, std::move(tasks));
    sink_.SetOnCall([this](fake::SinkOp op) {
      if (op == fake::SinkOp::Send) sent_.push_back({clock_.SystemNow(), clock_.Now()});
    });
  }

  // The counter packs recorded so far (taken out of the sink).
  std::vector<pack::CounterPack1> Packs() {
    std::vector<pack::CounterPack1> out;
    for (fake::SentPack& s : sink_.TakePacks()) {
      if (auto* c = dynamic_cast<pack::CounterPack1*>(s.pack.get())) {
        EXPECT_EQ(s.op, fake::SinkOp::Send);
        out.push_back(*c);
      }
    }
    return out;
  }

  void Ticks(int n) {
    for (int i = 0; i < n; ++i) ASSERT_TRUE(m_->Tick());
  }

  vondle::testing::ConfigEnv env_;
  dateutil::ManualClock clock_{kBase + 100};
  fake::FakeIdentity identity_;
  fake::RecordingSink sink_;
  std::unique_ptr<agentconfig::StaticConfigSource> source_;
  std::unique_ptr<VirtualSleeper> sleeper_;
  std::unique_ptr<CounterManager> m_;
  RecordTask* record_ = nullptr;
  TaskPtr record_keep_;
  CounterMeters meters_;
  int reloads_ = 0;
  std::vector<Sent> sent_;
};

}  // namespace vondle::counter::countertest

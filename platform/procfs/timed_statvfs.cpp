#include "platform/procfs/timed_statvfs.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace vondle::procfs {
namespace {

struct Job {
  std::string path;
  int waiters = 0;  // runs waiting for the answer
  bool started = false;
  bool done = false;
  bool abandoned = false;  // every run stopped waiting; the answer is dropped
  TimedStatvfs::Answer answer;
};

}  // namespace

struct TimedStatvfs::State : std::enable_shared_from_this<TimedStatvfs::State> {
  Call call;
  std::chrono::milliseconds limit{1000};

  mutable std::mutex mu;
  std::condition_variable work_cv;  // workers wait for jobs
  std::condition_variable done_cv;  // runs wait for answers
  // All guarded by mu.
  std::deque<std::shared_ptr<Job>> queue;
  std::unordered_map<std::string, std::shared_ptr<Job>> pending;  // queued or started, not returned
  std::vector<std::thread> workers;
  std::vector<std::thread::id> exited;  // ended workers still to join
  size_t live = 0;                      // workers not yet ended
  size_t idle = 0;                      // workers waiting for a job
  size_t busy = 0;                      // workers inside a call
  size_t stuck = 0;                     // calls whose run stopped waiting
  uint64_t calls = 0;
  bool stopping = false;

  void WorkerLoop();
  void SpawnLocked() {
    ++live;
    workers.emplace_back([self = shared_from_this()] { self->WorkerLoop(); });
  }
  // Joins the workers that have ended; they hold no lock any more.
  void ReapLocked() {
    for (const auto id : exited) {
      auto it = std::find_if(workers.begin(), workers.end(),
                             [&](const std::thread& t) { return t.get_id() == id; });
      if (it != workers.end()) {
        it->join();
        workers.erase(it);
      }
    }
    exited.clear();
  }
};

void TimedStatvfs::State::WorkerLoop() {
  std::unique_lock lock(mu);
  for (;;) {
    ++idle;
    work_cv.wait(lock, [&] { return stopping || !queue.empty(); });
    --idle;
    if (stopping) break;
    std::shared_ptr<Job> job = std::move(queue.front());
    queue.pop_front();
    job->started = true;
    ++busy;
    ++calls;
    lock.unlock();
    Answer answer;
    const int err = call(job->path, answer);
    answer.outcome = err == 0 ? Outcome::kOk : Outcome::kFailed;
    answer.err = err;
    lock.lock();
    --busy;
    job->answer = answer;
    job->done = true;
    if (job->abandoned) --stuck;
    auto it = pending.find(job->path);
    if (it != pending.end() && it->second == job) pending.erase(it);
    done_cv.notify_all();
    // A worker that was replaced while it was stuck is one too many now.
    if (live - stuck > kMaxParallel) break;
  }
  --live;
  exited.push_back(std::this_thread::get_id());
  done_cv.notify_all();
}

TimedStatvfs::TimedStatvfs(std::shared_ptr<const Os> os, std::chrono::milliseconds limit)
    : TimedStatvfs([os = std::move(os)](const std::string& path,
                                        Answer& out) { return os->Statvfs(path, out.stat); },
                   limit) {}

TimedStatvfs::TimedStatvfs(Call call, std::chrono::milliseconds limit)
    : state_(std::make_shared<State>()) {
  state_->call = std::move(call);
  state_->limit = limit;
}

TimedStatvfs::~TimedStatvfs() { Stop(); }

void TimedStatvfs::Run(std::span<const std::string> paths, std::vector<Answer>& out) {
  State& s = *state_;
  out.assign(paths.size(), Answer{});
  std::vector<std::shared_ptr<Job>> jobs(paths.size());
  std::unique_lock lock(s.mu);
  s.ReapLocked();
  if (s.stopping) return;
  size_t waiting = 0;
  for (size_t i = 0; i < paths.size(); ++i) {
    auto it = s.pending.find(paths[i]);
    if (it != s.pending.end()) {
      if (it->second->abandoned) {
        out[i].outcome = Outcome::kStuck;
        continue;
      }
      // Another run asked for it a moment ago: share that call.
      jobs[i] = it->second;
    } else {
      auto job = std::make_shared<Job>();
      job->path = paths[i];
      s.pending.emplace(paths[i], job);
      s.queue.push_back(job);
      jobs[i] = std::move(job);
    }
    ++jobs[i]->waiters;
    ++waiting;
  }
  if (waiting == 0) return;
  size_t ready = s.idle;
  while (ready < s.queue.size() && s.live - s.stuck < kMaxParallel) {
    s.SpawnLocked();
    ++ready;
  }
  s.work_cv.notify_all();
  const auto deadline = std::chrono::steady_clock::now() + s.limit;
  s.done_cv.wait_until(lock, deadline, [&] {
    return std::all_of(jobs.begin(), jobs.end(), [](const auto& j) { return !j || j->done; });
  });
  for (size_t i = 0; i < jobs.size(); ++i) {
    const auto& j = jobs[i];
    if (!j) continue;
    --j->waiters;
    if (j->done) {
      out[i] = j->answer;
      continue;
    }
    out[i].outcome = Outcome::kTimedOut;
    if (j->waiters > 0) continue;  // another run still waits for it
    if (j->started) {
      j->abandoned = true;
      ++s.stuck;
    } else {
      // Never handed to the system: withdrawn, so the next run may ask.
      s.queue.erase(std::find(s.queue.begin(), s.queue.end(), j));
      s.pending.erase(j->path);
    }
  }
}

size_t TimedStatvfs::InFlight() const {
  std::lock_guard lock(state_->mu);
  size_t n = 0;
  for (const auto& [path, job] : state_->pending) n += job->started ? 1 : 0;
  return n;
}

uint64_t TimedStatvfs::Calls() const {
  std::lock_guard lock(state_->mu);
  return state_->calls;
}

void TimedStatvfs::Stop() {
  State& s = *state_;
  std::vector<std::thread> workers;
  {
    std::unique_lock lock(s.mu);
    s.stopping = true;
    s.work_cv.notify_all();
    // Calls under way get the limit to return.
    s.done_cv.wait_for(lock, s.limit, [&] { return s.busy == 0; });
    workers.swap(s.workers);
    s.exited.clear();
    if (s.busy != 0) {
      // Stuck inside the system: they end on their own once the call
      // returns, and keep the state alive until then.
      for (auto& t : workers) t.detach();
      return;
    }
  }
  for (auto& t : workers) t.join();
}

}  // namespace vondle::procfs

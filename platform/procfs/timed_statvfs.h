// statvfs(2) with a time limit. A hard network mount whose server is gone
// never answers statvfs, and a thread that asks it never returns; the disk
// query runs on every counter tick, so it must neither wait on such a mount
// each time nor leave a new stuck thread behind each time.
//
// The call is statvfs by default; another call on a path that can block the
// same way (the lookup of the device holding a path: realpath and stat) can
// be given instead, and answers in the same Answer.
//
// Calls run on worker threads. Run() hands every path to a worker and waits
// for all of them together, up to the limit. A path whose call has not
// returned by then is "in flight": later runs answer kStuck for it at once
// and start no new call, until that call returns (its answer is then
// dropped, and the next run asks again). Runs on several threads that ask
// for one path at once share one call. So there is at most one call per
// path in flight, and one stuck thread per stuck mount.
//
// Workers: up to kMaxParallel calls run at once, besides the stuck ones; a
// worker whose call got stuck is replaced, and a replaced worker that comes
// back ends, so the pool stays at kMaxParallel plus one per stuck mount.
//
// Thread safety: Run may be called from several threads (each run waits for
// its own calls). Stop (also run by the destructor) joins the workers; a
// worker still inside a call is waited for up to the limit and then left
// to finish on its own (it holds the shared state, not the object).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/procfs/os.h"

namespace vondle::procfs {

class TimedStatvfs final {
 public:
  enum class Outcome : uint8_t {
    kOk,
    kFailed,    // the call returned an error (err holds errno)
    kTimedOut,  // no answer within the limit; the path is now in flight
    kStuck,     // an earlier call for the path has still not returned: not asked
  };
  struct Answer {
    Outcome outcome = Outcome::kFailed;
    int err = 0;
    FsStat stat;
    uint64_t device = 0;  // filled by a device-lookup call
  };
  // The call made on a worker: 0 or an errno value, the figures into `out`.
  // Must be callable from several threads at once.
  using Call = std::function<int(const std::string& path, Answer& out)>;

  // The limit the disk figures use unless configured otherwise.
  static constexpr std::chrono::milliseconds kDefaultLimit{1000};

  TimedStatvfs(std::shared_ptr<const Os> os, std::chrono::milliseconds limit);
  TimedStatvfs(Call call, std::chrono::milliseconds limit);
  ~TimedStatvfs();
  TimedStatvfs(const TimedStatvfs&) = delete;
  TimedStatvfs& operator=(const TimedStatvfs&) = delete;

  // One answer per path, in order.
  void Run(std::span<const std::string> paths, std::vector<Answer>& out);
  // Calls started and not yet returned.
  size_t InFlight() const;
  // Calls made so far (tests check that a stuck mount is not asked again).
  uint64_t Calls() const;
  void Stop();

  static constexpr size_t kMaxParallel = 4;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace vondle::procfs

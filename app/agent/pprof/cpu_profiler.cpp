/*
 * Lends the process's one CPU sampler to one owner at a time. StartInto claims it by recording the
 * owner once sampling has begun, and Stop gives it up when that same owner asks. Without
 * VONDLE_WITH_PROFILER the class still builds, but it reports itself unavailable and no start
 * succeeds.
 */
#include "app/agent/pprof/cpu_profiler.h"

#include <string>

#if defined(VONDLE_WITH_PROFILER)
#include <gperftools/profiler.h>
#endif

namespace vondle::pprof {
namespace {

class GperfCpuProfiler final : public CpuProfiler {
 public:
  bool Available() const noexcept override {
#if defined(VONDLE_WITH_PROFILER)
    return true;
#else
    return false;
#endif
  }

  Start StartInto(int fd, ProfileOwner owner, std::string& error) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (owner_ != ProfileOwner::kNone) {
      error = owner_ == ProfileOwner::kPage ? "a profile page is recording"
                                            : "a profile file is recording";
      return Start::kBusy;
    }
#if defined(VONDLE_WITH_PROFILER)
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    if (ProfilerStart(path.c_str()) == 0) {
      error = "profiler did not start on " + path;
      return Start::kFailed;
    }
    // Set only after a successful start, so a failed one leaves the profiler free for the next
    // caller.
    owner_ = owner;
    return Start::kStarted;
#else
    (void)fd;
    (void)owner;
    error = "profiler not available";
    return Start::kFailed;
#endif
  }

  void Stop(ProfileOwner owner) noexcept override {
    std::lock_guard<std::mutex> lock(mu_);
    // A late Stop from one user cannot end the other's recording. kNone is turned away because it
    // would match an idle owner_.
    if (owner == ProfileOwner::kNone || owner_ != owner) return;
#if defined(VONDLE_WITH_PROFILER)
    ProfilerStop();
#endif
    owner_ = ProfileOwner::kNone;
  }

  ProfileOwner Owner() const noexcept override {
    std::lock_guard<std::mutex> lock(mu_);
    return owner_;
  }

 private:
  mutable std::mutex mu_;
  ProfileOwner owner_ = ProfileOwner::kNone;  // guarded by mu_
};

}  // namespace

CpuProfiler& PlatformCpuProfiler() {
  static auto* profiler = new GperfCpuProfiler();
  return *profiler;
}

}  // namespace vondle::pprof

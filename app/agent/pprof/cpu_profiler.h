// The process's CPU profiler (gperftools' libprofiler when the build has it).
// The process has one sampling profiler, so its two users, the profile files
// of the self-profiler loop and the profile page, take turns: Start fails
// with kBusy while the other owner records.
//
// A profile is written into an open descriptor of the caller's (the
// profiler opens /proc/self/fd/<fd>, which reaches the same file even when
// it has no name), so no path is opened twice and a temporary file can be
// unlinked before it is written.
//
// Thread safety: every member may be called from any thread; the owner state
// is guarded by one mutex, held while the profiler starts or stops.
#pragma once

#include <mutex>
#include <string>

namespace vondle::pprof {

enum class ProfileOwner { kNone, kFile, kPage };

class CpuProfiler {
 public:
  enum class Start { kStarted, kBusy, kFailed };

  virtual ~CpuProfiler() = default;
  // False when this build records no CPU profiles.
  virtual bool Available() const noexcept = 0;
  // Starts recording into `fd` for `owner`. kFailed sets `error`.
  virtual Start StartInto(int fd, ProfileOwner owner, std::string& error) = 0;
  // Stops the recording of `owner` (which completes its file); nothing when
  // `owner` does not record.
  virtual void Stop(ProfileOwner owner) noexcept = 0;
  // Who records now.
  virtual ProfileOwner Owner() const noexcept = 0;
};

// The process's profiler (never destroyed).
CpuProfiler& PlatformCpuProfiler();

}  // namespace vondle::pprof

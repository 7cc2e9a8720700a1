// Running a child program and collecting what it prints.
//
// Every child the agent starts goes through Run: the shell commands the
// server asks for, the environment probes and the service manager's calls.
// One way in keeps the rules in one place: a program named by absolute path,
// its own process group, a clean signal state, an environment handed in by
// the caller (never the raw `environ`), a time limit, a cap on what is kept
// of its output, and every child reaped.
//
// ChildRunner is the seam: LinuxChildRunner spawns for real (posix_spawn),
// tests hand a fake that answers from a table
// (tests/support/app/fake_child_runner.h).
//
// Standard input of every child is /dev/null. A child runs in a process
// group of its own with an empty signal mask and SIGPIPE, SIGINT, SIGTERM
// and SIGHUP at their defaults, whatever the calling thread blocks or the
// agent ignores; descriptors of the agent other than 0, 1 and 2 are closed
// in the child. A group is signalled only while its leader is not yet
// reaped (a zombie leader keeps its id from being reused), so a signal
// never reaches another program that took over a recycled id.
//
// Thread safety: Run may be called from several threads at once; each call
// owns its child and its pipe.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace vondle::process {

struct RunRequest {
  // argv[0] is the program's absolute path; the rest are its arguments.
  std::vector<std::string> argv;
  // "NAME=value" texts, the child's whole environment.
  std::vector<std::string> envp;
  // Working folder of the child; empty keeps the agent's.
  std::string dir;
  // The child (for commands, the shell) must end within this time; after it
  // the group gets SIGTERM, then SIGKILL after kill_grace.
  std::chrono::milliseconds time_limit{60000};
  // Between that SIGTERM and the SIGKILL. A caller whose limit is a budget
  // (a periodic loop) sets 0: a child that ignores SIGTERM must not add
  // the grace on top.
  std::chrono::milliseconds kill_grace{2000};
  // After the child has ended, output is read for at most this long more,
  // then the pipe is closed without signalling the group (a daemon the
  // command left behind keeps running).
  std::chrono::milliseconds drain_after_exit{1000};
  // At most this many bytes of output are kept; the rest is read and
  // dropped, and RunResult::truncated says so.
  size_t output_cap = size_t{1} << 20;
  // Standard error goes to the same pipe as standard output; when false it
  // is kept apart in RunResult::errors (under its own cap).
  bool merge_stderr = true;
};

struct RunResult {
  // False when the child could not be started; error then says why.
  bool started = false;
  // The exit status when the child exited, else -1.
  int exit_code = -1;
  // The signal that ended the child, else 0.
  int term_signal = 0;
  // The child outlived time_limit and its group was signalled.
  bool timed_out = false;
  // Output went past output_cap.
  bool truncated = false;
  std::string output;
  // Standard error when it was not merged into output.
  std::string errors;
  std::string error;

  // Started, exited by itself with status 0.
  bool Ok() const noexcept { return started && !timed_out && term_signal == 0 && exit_code == 0; }
};

// A pipeline: the standard output of each step feeds the standard input of
// the next (the first reads /dev/null); the standard error of every step
// goes to one shared buffer, the standard output of the last to `output`.
struct PipelineResult {
  // The steps that were started, in order (a failed start ends the list).
  std::vector<RunResult> steps;
  std::string output;
  std::string errors;
  // Empty when every step started and exited with status 0 in time;
  // otherwise why the pipeline failed (the first failure in step order).
  std::string error;
  bool truncated = false;

  bool Ok() const noexcept { return error.empty(); }
};

class ChildRunner {
 public:
  virtual ~ChildRunner() = default;
  virtual RunResult Run(const RunRequest& request) const = 0;
  // Starts every step in order, then waits for them in order; the first
  // failure (start, exit status, signal, time limit) ends the call, and the
  // steps still running are then killed (SIGKILL to their groups). The time
  // limit, drain time and output cap of the first step apply to the whole
  // pipeline. A runner that cannot chain children refuses.
  virtual PipelineResult RunPipeline(const std::vector<RunRequest>& steps) const;
};

class LinuxChildRunner final : public ChildRunner {
 public:
  RunResult Run(const RunRequest& request) const override;
  PipelineResult RunPipeline(const std::vector<RunRequest>& steps) const override;
};

// The environment every child of the agent gets: the merged process
// environment (envutil) without the loader's LD_* variables, and PATH fixed
// to the system folders, so that no inherited setting decides which code a
// child runs.
std::vector<std::string> ChildEnvironment();

// The fixed PATH of ChildEnvironment.
inline constexpr const char* kChildPath =
    "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// The process-wide LinuxChildRunner.
const ChildRunner& DefaultChildRunner() noexcept;

}  // namespace vondle::process

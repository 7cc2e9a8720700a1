// What the platform tells about the running program itself.
//
// SelfProcess is the seam: LinuxSelfProcess asks the kernel, tests hand a
// fake (tests/support/app/fake_self_process.h). Child processes are added
// beside it.
//
// Thread safety: implementations are immutable; call from any thread.
#pragma once

#include <string>
#include <system_error>
#include <vector>

namespace vondle::process {

class SelfProcess {
 public:
  virtual ~SelfProcess() = default;
  // The absolute path of the program's file. On failure the empty text and
  // ec set.
  virtual std::string Executable(std::error_code& ec) const = 0;
  // The process's arguments, program name first, as the kernel holds them.
  // On failure nothing and ec set (a seam that cannot tell: not supported).
  virtual std::vector<std::string> Arguments(std::error_code& ec) const {
    ec = std::make_error_code(std::errc::not_supported);
    return {};
  }
};

// Reads the link /proc/self/exe. A program file replaced or removed while
// it runs is still named by its old path (the kernel's " (deleted)" mark is
// cut off).
class LinuxSelfProcess final : public SelfProcess {
 public:
  std::string Executable(std::error_code& ec) const override;
  // Reads /proc/self/cmdline (NUL-separated; at most 1 MiB).
  std::vector<std::string> Arguments(std::error_code& ec) const override;
};

// The process-wide LinuxSelfProcess.
const SelfProcess& DefaultSelfProcess() noexcept;

}  // namespace vondle::process

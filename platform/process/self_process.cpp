#include "platform/process/self_process.h"

#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace vondle::process {

std::string LinuxSelfProcess::Executable(std::error_code& ec) const {
  ec.clear();
  std::string buf(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) {
      ec.assign(errno, std::generic_category());
      return {};
    }
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      break;
    }
    if (buf.size() >= 65536) {  // no path of the platform is this long
      ec = std::make_error_code(std::errc::filename_too_long);
      return {};
    }
    buf.resize(buf.size() * 2);
  }
  constexpr std::string_view kDeleted = " (deleted)";
  if (buf.size() > kDeleted.size() && std::string_view(buf).ends_with(kDeleted)) {
    buf.resize(buf.size() - kDeleted.size());
  }
  if (buf.empty() || buf[0] != '/') {
    ec = std::make_error_code(std::errc::no_such_file_or_directory);
    return {};
  }
  return buf;
}

const SelfProcess& DefaultSelfProcess() noexcept {
  static const LinuxSelfProcess self;
  return self;
}

}  // namespace vondle::process

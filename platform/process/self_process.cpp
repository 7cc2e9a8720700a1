/*
 * Asks the kernel, through two entries below /proc/self, which program file is running and with
 * which arguments. Both calls clear ec first, then either return a result or set ec and return an
 * empty value. Nothing is cached, so each call asks again and threads share no state.
 */
#include "platform/process/self_process.h"

#include <fcntl.h>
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
    // readlink adds no NUL and cuts a long target silently, so a full buffer may hold only part of
    // the path. A 256-byte target fills the first buffer and is read again with 512.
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

std::vector<std::string> LinuxSelfProcess::Arguments(std::error_code& ec) const {
  ec.clear();
  const int fd = ::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    ec.assign(errno, std::generic_category());
    return {};
  }
  constexpr size_t kMax = size_t{1} << 20;
  std::string text;
  char buf[4096];
  while (text.size() < kMax) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ec.assign(errno, std::generic_category());
      ::close(fd);
      return {};
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  std::vector<std::string> args;
  size_t pos = 0;
  while (pos < text.size()) {
    // Empty arguments are kept: the bytes a, NUL, NUL, b, NUL give "a", "" and "b". The closing
    // NUL adds none, because pos then equals text.size().
    size_t end = text.find('\0', pos);
    if (end == std::string::npos) end = text.size();
    args.emplace_back(text, pos, end - pos);
    pos = end + 1;
  }
  return args;
}

const SelfProcess& DefaultSelfProcess() noexcept {
  static const LinuxSelfProcess self;
  return self;
}

}  // namespace vondle::process

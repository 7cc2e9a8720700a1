/*
 * Redirects standard output at descriptor level into a temporary file whose name is removed at
 * once, so it lives only as long as its descriptor. Flushing stdio at both ends keeps buffered
 * text on the side it was written for.
 */
#include "tests/support/app/stdout_capture.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>

namespace vondle::testsupport {

StdoutCapture::StdoutCapture() {
  std::fflush(stdout);
  char name[] = "/tmp/vondle_stdout_XXXXXX";
  file_fd_ = ::mkstemp(name);
  if (file_fd_ < 0) throw std::runtime_error("mkstemp failed");
  ::unlink(name);
  saved_fd_ = ::dup(STDOUT_FILENO);
  if (saved_fd_ < 0 || ::dup2(file_fd_, STDOUT_FILENO) < 0) {
    throw std::runtime_error("dup2 failed");
  }
}

StdoutCapture::~StdoutCapture() {
  std::fflush(stdout);
  if (saved_fd_ >= 0) {
    ::dup2(saved_fd_, STDOUT_FILENO);
    ::close(saved_fd_);
  }
  if (file_fd_ >= 0) ::close(file_fd_);
}

std::string StdoutCapture::Text() const {
  std::fflush(stdout);
  std::string out;
  char buf[4096];
  off_t at = 0;
  for (;;) {
    // pread takes its own offset, so reading back leaves the position shared with descriptor 1,
    // where the next write lands, unmoved.
    const ssize_t r = ::pread(file_fd_, buf, sizeof buf, at);
    if (r > 0) {
      out.append(buf, static_cast<size_t>(r));
      at += r;
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    return out;
  }
}

}  // namespace vondle::testsupport

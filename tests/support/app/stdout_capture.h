// Captures everything written to the process's standard output (descriptor
// 1, so also lines written below stdio) while the object lives, into a file
// that Text() reads back. The agent log writes to standard output until the
// entry point opens its file, so this sees every log line of a test.
//
// One capture at a time; not for threads that write while it ends.
#pragma once

#include <string>

namespace vondle::testsupport {

class StdoutCapture {
 public:
  StdoutCapture();
  ~StdoutCapture();
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;

  // Everything captured so far.
  std::string Text() const;

 private:
  int saved_fd_ = -1;
  int file_fd_ = -1;
};

}  // namespace vondle::testsupport

// A SelfProcess that names a given executable, or fails with a given error.
#pragma once

#include <string>
#include <system_error>
#include <utility>

#include "platform/process/self_process.h"

namespace vondle::testing {

class FakeSelfProcess final : public process::SelfProcess {
 public:
  explicit FakeSelfProcess(std::string path) : path_(std::move(path)) {}
  explicit FakeSelfProcess(std::error_code error) : error_(error) {}

  std::string Executable(std::error_code& ec) const override {
    ec = error_;
    return error_ ? std::string() : path_;
  }

 private:
  std::string path_;
  std::error_code error_;
};

}  // namespace vondle::testing

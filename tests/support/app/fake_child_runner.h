// A ChildRunner that answers from a table instead of starting programs.
//
// An answer is chosen by the request's whole argument list (argv joined
// with single blanks, program path first); a request with no entry gets
// `fallback` (by default: not started, "no such program"). Every request is
// recorded, so a test can check the program, arguments and environment the
// code under test asked for. Pipelines answer through `pipeline` by the
// joined argument lists of their steps ("cmd a | cmd b").
//
// Thread safety: Run may be called from several threads; the table must be
// filled before the runner is shared.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/process/child_runner.h"

namespace vondle::testing {

class FakeChildRunner final : public process::ChildRunner {
 public:
  FakeChildRunner() {
    fallback.started = false;
    fallback.error = "no such program";
  }

  static std::string Key(const std::vector<std::string>& argv) {
    std::string k;
    for (const std::string& a : argv) {
      if (!k.empty()) k += ' ';
      k += a;
    }
    return k;
  }

  // Answers a request whose argv joins to `key` with a started child that
  // printed `output` and exited with `exit_code`.
  void Answer(const std::string& key, std::string output, int exit_code = 0) {
    process::RunResult r;
    r.started = true;
    r.exit_code = exit_code;
    r.output = std::move(output);
    answers[key] = std::move(r);
  }

  process::RunResult Run(const process::RunRequest& request) const override {
    std::lock_guard<std::mutex> lock(mu_);
    requests_.push_back(request);
    const auto it = answers.find(Key(request.argv));
    return it == answers.end() ? fallback : it->second;
  }

  process::PipelineResult RunPipeline(
      const std::vector<process::RunRequest>& steps) const override {
    std::lock_guard<std::mutex> lock(mu_);
    std::string key;
    for (const process::RunRequest& s : steps) {
      requests_.push_back(s);
      if (!key.empty()) key += " | ";
      key += Key(s.argv);
    }
    const auto it = pipeline.find(key);
    if (it != pipeline.end()) return it->second;
    process::PipelineResult r;
    r.error = "no such pipeline";
    return r;
  }

  std::vector<process::RunRequest> Requests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }

  std::map<std::string, process::RunResult> answers;
  std::map<std::string, process::PipelineResult> pipeline;
  process::RunResult fallback;

 private:
  mutable std::mutex mu_;
  mutable std::vector<process::RunRequest> requests_;
};

}  // namespace vondle::testing

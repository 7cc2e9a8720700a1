// Configuration for tracer tests: a TracerConfigSource that a test changes
// with Update (which publishes a finished snapshot, as an apply would) and a
// ConfObserverRegistry whose callbacks run on RunConfObserver, as the
// configuration thread runs them after a reload.
//
//   fake::FakeTracerConfig conf;
//   conf.Update([](trace::TracerConfig& c) { c.TraceNormalizeUrls = "/user/{id}"; });
//   ServiceURLPatternDetector d(conf, conf, clock);   // source, registry, clock
//   conf.Reload([](trace::TracerConfig& c) { c.TraceNormalizeUrls = "/a/{x}"; });
//
// Thread safety: all members may be called from any thread; callbacks run on
// the caller's thread, outside the fake's lock.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/agent/trace/tracer_config.h"

namespace vondle::fake {

class FakeTracerConfig final : public trace::TracerConfigSource,
                               public trace::ConfObserverRegistry {
 public:
  FakeTracerConfig() = default;
  explicit FakeTracerConfig(const std::function<void(trace::TracerConfig&)>& edit) { Update(edit); }

  trace::TracerConfigPtr GetTracerConfig() const override { return store_.GetTracerConfig(); }
  void AddConfObserver(std::string_view name, std::function<void()> run) override;

  // Copies the current snapshot, lets `edit` change it and publishes it.
  // The observers are not called.
  void Update(const std::function<void(trace::TracerConfig&)>& edit);
  // Update, then RunConfObserver: a reload of a changed file.
  void Reload(const std::function<void(trace::TracerConfig&)>& edit);
  // Calls every registered observer once, in name order.
  void RunConfObserver();
  // The names registered so far, sorted.
  std::vector<std::string> ObserverNames() const;

 private:
  trace::TracerConfigStore store_;
  mutable std::mutex mu_;
  std::mutex update_mu_;  // one Update at a time (read-modify-publish)
  std::map<std::string, std::function<void()>> observers_;  // guarded by mu_
};

}  // namespace vondle::fake

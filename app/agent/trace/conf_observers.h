// The tracer's configuration observers registered in the agent's observer
// registry (app/lang/conf), under the names the components give.
//
// Thread safety: as conf::ObserverRegistry.
#pragma once

#include <functional>
#include <string_view>

#include "app/agent/trace/tracer_config.h"
#include "app/lang/conf/conf.h"

namespace vondle::trace {

class ConfObservers final : public ConfObserverRegistry {
 public:
  // `registry` must outlive the adapter.
  explicit ConfObservers(conf::ObserverRegistry& registry) : registry_(registry) {}
  void AddConfObserver(std::string_view name, std::function<void()> run) override {
    registry_.Add(name, std::move(run));
  }

 private:
  conf::ObserverRegistry& registry_;
};

}  // namespace vondle::trace

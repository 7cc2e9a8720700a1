/*
 * Lets tests edit a tracer configuration as whole snapshots and run registered callbacks on
 * demand, with separate locks for editing and for the callback table.
 */
#include "tests/support/app/fake_tracer_config.h"

#include <utility>

namespace vondle::fake {

void FakeTracerConfig::AddConfObserver(std::string_view name, std::function<void()> run) {
  std::lock_guard<std::mutex> l(mu_);
  // Registering a name again replaces its earlier callback.
  observers_[std::string(name)] = std::move(run);
}

void FakeTracerConfig::Update(const std::function<void(trace::TracerConfig&)>& edit) {
  // Held from the copy to the publish, so concurrent edits are not lost. edit must not call Update
  // itself, as the mutex is not recursive.
  std::lock_guard<std::mutex> l(update_mu_);
  trace::TracerConfig next = *store_.GetTracerConfig();
  edit(next);
  store_.Publish(std::move(next));
}

void FakeTracerConfig::Reload(const std::function<void(trace::TracerConfig&)>& edit) {
  Update(edit);
  RunConfObserver();
}

void FakeTracerConfig::RunConfObserver() {
  // Callbacks are copied under the lock and run after it is released, so one may register another
  // without deadlock; the newcomer waits for the next run.
  std::vector<std::function<void()>> runs;
  {
    std::lock_guard<std::mutex> l(mu_);
    for (const auto& [name, run] : observers_) runs.push_back(run);
  }
  for (const auto& run : runs) run();
}

std::vector<std::string> FakeTracerConfig::ObserverNames() const {
  std::lock_guard<std::mutex> l(mu_);
  std::vector<std::string> out;
  for (const auto& [name, run] : observers_) out.push_back(name);
  return out;
}

}  // namespace vondle::fake

// Counter tasks: the ordered steps of one counter tick, each filling its part
// of the tick's CounterPack1 (or sending packs of its own).
//
// Contract of a task:
//   - process catches every fault raised inside it and logs it under the
//     task's own code, so that one failing task never stops the tasks after
//     it. (ExecuteTasks does not catch; the counter loop catches what a
//     task lets through, so a faulty task costs its tick, not the loop.)
//   - A task reads the configuration from the snapshot it is given: one
//     snapshot serves every task of a tick.
//   - Tasks see each other's work only through the pack and the meters, so
//     the list order matters (the active-transaction task sets ActSvcCount
//     for the tasks after it and rebuilds the active meter that the
//     transaction task reads one tick later).
//   - Maps of the pack: a task may make a map of the pack and fill it, but
//     never change a map that an earlier task of the list made. With
//     counter_timeout on, the loop may send a copy of the pack taken after
//     an earlier task while later tasks still run on the worker; the copy
//     shares the maps that were made by then (see counter_manager.h).
//
// Thread safety: the tasks of one list run on one thread at a time (the
// counter thread, or the time-out worker); runs never overlap. A task's
// process is therefore not called concurrently with itself.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/agent/config/config.h"
#include "commonlib/lang/pack/counter_pack1.h"

namespace vondle::counter {

class Task {
 public:
  virtual ~Task() = default;
  // The task's name as the list names it ("TaskTransaction", ...).
  virtual std::string_view Name() const noexcept = 0;
  // Fills the task's fields of `p` for the tick whose configuration is
  // `cfg`. Catches its own faults.
  virtual void process(const agentconfig::Config& cfg, pack::CounterPack1& p) = 0;
};

using TaskPtr = std::unique_ptr<Task>;
using TaskList = std::vector<TaskPtr>;

// A task that a later change of the agent fills in; it does nothing.
class StubTask final : public Task {
 public:
  explicit StubTask(std::string name) : name_(std::move(name)) {}
  std::string_view Name() const noexcept override { return name_; }
  void process(const agentconfig::Config&, pack::CounterPack1&) override {}

 private:
  std::string name_;
};

// The application type as the counter pack reports it: 20, 21 and 22 go
// out as 6, every other type as itself.
constexpr int16_t ReportedApType(int16_t app_type) noexcept {
  return app_type >= 20 && app_type <= 22 ? int16_t{6} : app_type;
}

}  // namespace vondle::counter

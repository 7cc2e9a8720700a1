// Tag tasks: the steps of one tag-counter cycle. Each cycle the manager makes
// a fresh TagCountPack per task (Pcode, Oid, Okind, Onode and Time set, the
// `oname` tag put) and hands it to the task, which fills it and sends it
// through its own sink, or drops it.
//
// Contract of a task:
//   - process catches every fault raised inside it and logs it under the
//     task's own code, so that one failing task never stops the tasks after
//     it (the manager still catches what a task lets through).
//   - A task reads the configuration from the snapshot it is given: one
//     snapshot serves every task of a cycle.
//   - A task may build and send packs of its own (the performance-counter
//     task sends one per counter instance and drops the one it is given).
//
// Thread safety: the tasks run on the tag-counter thread only, one after the
// other; process is never called concurrently with itself.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "app/agent/config/config.h"
#include "commonlib/lang/pack/tag_count_pack.h"

namespace vondle::countertag {

class Task {
 public:
  virtual ~Task() = default;
  // The task's name ("TagTaskMetering", ...).
  virtual std::string_view Name() const noexcept = 0;
  // Fills and sends `p`, or drops it. `p` is the task's to keep or move.
  virtual void process(const agentconfig::Config& cfg, std::unique_ptr<pack::TagCountPack> p) = 0;
};

using TaskPtr = std::unique_ptr<Task>;
using TaskList = std::vector<TaskPtr>;

}  // namespace vondle::countertag

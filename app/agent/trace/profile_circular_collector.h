// The circular collector: the most recent profile_step_max_count steps of a
// transaction in a ring, the oldest forgotten. Every add keeps its step;
// GetSteps gives the ring oldest first, without sorting or renumbering.
// Parents of kept steps may point to indexes that were overwritten.
//
// Thread safety: as every collector (profile_collector.h).
#pragma once

#include <cstdint>
#include <vector>

#include "app/agent/trace/profile_collector.h"

namespace vondle::trace {

class ProfileCircularCollector final : public ProfileCollectorBase {
 public:
  explicit ProfileCircularCollector(const CollectorLimits& limits);

  void Add(step::StepPtr s) override { Store(std::move(s)); }
  void AddHeavy(step::StepPtr s) override { Store(std::move(s)); }
  void AddTail(step::StepPtr s) override { Store(std::move(s)); }
  // Distinct steps only: min(n, ring size) after a wrap, oldest first.
  std::vector<const step::Step*> GetLastSteps(int64_t n) override;
  int64_t GetSplitCount() override { return 0; }
  std::vector<step::StepPtr> GetSteps() override;
  bool HasStep() override;
  // Stored as by Add, then made the parent.
  step::Step* Push(step::StepPtr s) override;
  void Pop(const step::Step* s) override;
  bool HasShipped() override { return false; }
  void Reset(const CollectorLimits& limits) override;

  // How many times the ring has been filled and restarted.
  int64_t Loop();

 private:
  void Store(step::StepPtr s);
  // REQUIRES: mu_ held.
  step::Step* StoreLocked(step::StepPtr s);

  // The ring grows to BUFFER_LEN (limits_.MaxCount) slots, then each store
  // overwrites the slot at `position`.
  std::vector<step::StepPtr> buffer;  // guarded by mu_
  int64_t loop = 0;                   // guarded by mu_
  int64_t position = 0;               // guarded by mu_: next slot to write
  int32_t thisIndex = 0;              // guarded by mu_
  int32_t parentIndex = -1;           // guarded by mu_
};

}  // namespace vondle::trace

// The split-transaction collector: cuts a long transaction into virtual
// child transactions. Each time profile_step_max_count steps have gathered,
// they leave as a child ("<service>-<n>", a random id, the parent as its
// caller) on the virtual-transaction thread's queue, and the parent's own
// profile gets one "Virtual-Tx" message step that spans the child's time and
// names it. Numbering runs on across children. After profile_step_max_count
// children, the parent's message steps leave as a chunk on the step-split
// queue.
//
// A child or chunk refused by a full queue keeps its number and the parent
// still gets its message step (the threads count and log the drop).
//
// Thread safety: as every collector (profile_collector.h); the owner is read
// only while a child is shipped.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "app/agent/trace/profile_collector.h"

namespace vondle::trace {

// The title of the parent's message step for each child.
inline constexpr std::string_view kVirtualTxText = "Virtual-Tx";

class ProfileSplitTxCollector final : public ProfileCollectorBase {
 public:
  ProfileSplitTxCollector(const CollectorLimits& limits, CollectorOwner* owner,
                          const CollectorPeers& peers);

  void Add(step::StepPtr s) override { Store(std::move(s)); }
  void AddHeavy(step::StepPtr s) override { Store(std::move(s)); }
  void AddTail(step::StepPtr s) override { Store(std::move(s)); }
  // From the child in progress only.
  std::vector<const step::Step*> GetLastSteps(int64_t n) override;
  int64_t GetSplitCount() override;
  // The parent's message steps since its last chunk, then the unfinished
  // child's steps.
  std::vector<step::StepPtr> GetSteps() override;
  bool HasStep() override;
  step::Step* Push(step::StepPtr s) override;
  void Pop(const step::Step* s) override;
  bool HasShipped() override;
  void Reset(const CollectorLimits& limits) override;

 private:
  void Store(step::StepPtr s);
  // Ships the child when its buffer is full. REQUIRES: mu_ held.
  void ShipChildIfFullLocked();
  void ShipChildLocked(int64_t n);

  CollectorOwner* const parent;
  const CollectorPeers peers_;

  std::vector<step::StepPtr> bufferParent;  // guarded by mu_
  std::vector<step::StepPtr> bufferChild;   // guarded by mu_
  int64_t parentStepSplitCount = 0;         // guarded by mu_
  int64_t childSplitTxNum = 1;              // guarded by mu_
  int32_t parentIndex = -1;                 // guarded by mu_
  int32_t childIndex = 0;                   // guarded by mu_
  int32_t childStart = 0;                   // guarded by mu_: ms from the parent's start
  int32_t virtualTxHash = 0;                // guarded by mu_
  bool shipped = false;                     // guarded by mu_
};

}  // namespace vondle::trace

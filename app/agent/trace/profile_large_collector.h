// The large collector: keeps every step of a transaction by shipping each
// full buffer of profile_step_max_count steps ahead of the profile, as a
// chunk on the step-split thread's queue. The indexes run on across chunks,
// so the chunks and the profile form one numbered sequence; GetSplitCount
// tells the server how many chunks come before the profile's own steps.
//
// A chunk refused by a full queue keeps its number: the collector goes on as
// if it had been shipped (the step-split thread counts and logs the drop).
//
// Thread safety: as every collector (profile_collector.h); the owner is read
// only while a chunk is shipped.
#pragma once

#include <cstdint>
#include <vector>

#include "app/agent/trace/profile_collector.h"

namespace vondle::trace {

class ProfileLargeCollector final : public ProfileCollectorBase {
 public:
  ProfileLargeCollector(const CollectorLimits& limits, CollectorOwner* owner,
                        const CollectorPeers& peers);

  void Add(step::StepPtr s) override { Store(std::move(s)); }
  void AddHeavy(step::StepPtr s) override { Store(std::move(s)); }
  void AddTail(step::StepPtr s) override { Store(std::move(s)); }
  // From the current chunk only.
  std::vector<const step::Step*> GetLastSteps(int64_t n) override;
  int64_t GetSplitCount() override;
  // The current chunk; shipped steps are not in it.
  std::vector<step::StepPtr> GetSteps() override;
  bool HasStep() override;
  // Numbered now (and made the parent), stored at its Pop with its elapsed
  // time complete.
  step::Step* Push(step::StepPtr s) override;
  void Pop(const step::Step* s) override;
  bool HasShipped() override;
  void Reset(const CollectorLimits& limits) override;

 private:
  void Store(step::StepPtr s);
  // Ships the chunk when it is full. REQUIRES: mu_ held.
  void ShipIfFullLocked();

  CollectorOwner* const parent;
  const CollectorPeers peers_;

  std::vector<step::StepPtr> buffer;  // guarded by mu_: the current chunk
  int64_t splitCount = 0;             // guarded by mu_
  int64_t position = 0;               // guarded by mu_: steps numbered so far
  int32_t parentIndex = -1;           // guarded by mu_
  int32_t index = 0;                  // guarded by mu_
  bool shipped = false;               // guarded by mu_
};

}  // namespace vondle::trace

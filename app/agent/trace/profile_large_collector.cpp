/*
 * Keeps a long transaction whole by filling one chunk at a time and handing a full one to the
 * queue just before the next step is stored. Store numbers and stores in one go, whereas Push
 * numbers a step and parks it until Pop, so the buffer follows completion order while the running
 * index follows opening order. position counts numbered steps across chunks and supplies the
 * parent for nested ones.
 */
#include "app/agent/trace/profile_large_collector.h"

namespace vondle::trace {

namespace {
const CollectorOwner kNoOwner;
}

ProfileLargeCollector::ProfileLargeCollector(const CollectorLimits& limits, CollectorOwner* owner,
                                             const CollectorPeers& peers)
    : ProfileCollectorBase(limits), parent(owner), peers_(peers) {}

void ProfileLargeCollector::ShipIfFullLocked() {
  const int64_t max = limits_.MaxCount;
  // A full chunk waits for one more step: with a maximum of 1024, the 1025th step ships chunk 0
  // and starts the next.
  if (static_cast<int64_t>(buffer.size()) < max) return;
  auto chunk = std::make_unique<StepSplit>();
  chunk->Time = peers_.clock->Now();
  chunk->Txid = (parent != nullptr ? *parent : kNoOwner).Txid;
  // Taken before the increment, so chunks are numbered from 0 and splitCount ends as their total.
  chunk->Inx = splitCount;
  chunk->Steps = std::move(buffer);
  // A transaction that filled one chunk is likely to fill the next.
  buffer.clear();
  buffer.reserve(static_cast<size_t>(max));
  ++splitCount;
  shipped = true;
  if (peers_.stepSplit != nullptr) peers_.stepSplit->Put(std::move(chunk));
}

void ProfileLargeCollector::Store(step::StepPtr s) {
  if (!s) return;
  std::lock_guard<std::mutex> l(mu_);
  // With a maximum of 0 the buffer would count as full at once, and each step would ship an empty
  // chunk.
  if (limits_.MaxCount <= 0) return;
  ShipIfFullLocked();
  NumberLocked(*s, index, parentIndex);
  buffer.push_back(std::move(s));
  NextIndex(index);
  ++position;
}

step::Step* ProfileLargeCollector::Push(step::StepPtr s) {
  if (!s) return nullptr;
  std::lock_guard<std::mutex> l(mu_);
  if (limits_.MaxCount <= 0) return nullptr;
  NumberLocked(*s, index, parentIndex);
  parentIndex = static_cast<int32_t>(position);
  ++position;
  NextIndex(index);
  step::Step* raw = s.get();
  opened_.push_back(std::move(s));
  return raw;
}

void ProfileLargeCollector::Pop(const step::Step* s) {
  std::lock_guard<std::mutex> l(mu_);
  step::StepPtr p = TakeOpenedLocked(s);
  if (!p) return;
  ShipIfFullLocked();
  // Read before the move below empties p.
  parentIndex = p->GetParent();
  buffer.push_back(std::move(p));
}

std::vector<step::StepPtr> ProfileLargeCollector::GetSteps() {
  std::lock_guard<std::mutex> l(mu_);
  std::vector<step::StepPtr> out = std::move(buffer);
  buffer.clear();
  return out;
}

std::vector<const step::Step*> ProfileLargeCollector::GetLastSteps(int64_t n) {
  std::lock_guard<std::mutex> l(mu_);
  return LastOf(buffer, n);
}

int64_t ProfileLargeCollector::GetSplitCount() {
  std::lock_guard<std::mutex> l(mu_);
  return splitCount;
}

bool ProfileLargeCollector::HasStep() {
  std::lock_guard<std::mutex> l(mu_);
  // Counts numbered steps, so this stays true after they were shipped or taken, and while a pushed
  // step is still open.
  return position > 0;
}

bool ProfileLargeCollector::HasShipped() {
  std::lock_guard<std::mutex> l(mu_);
  return shipped;
}

void ProfileLargeCollector::Reset(const CollectorLimits& limits) {
  std::lock_guard<std::mutex> l(mu_);
  ResetBaseLocked(limits);
  ShrinkBuffer(buffer);
  splitCount = 0;
  position = 0;
  parentIndex = -1;
  index = 0;
  shipped = false;
}

}  // namespace vondle::trace

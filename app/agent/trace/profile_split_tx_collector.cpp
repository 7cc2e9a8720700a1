/*
 * Gathers a running transaction's steps and cuts them into child transactions as they pile up.
 * Add, AddHeavy and AddTail all end in Store, which numbers a finished step and appends it to
 * bufferChild; Push numbers an open step and holds it in opened_ until Pop moves it there. Both
 * paths first ship a full bufferChild, leaving one message step in bufferParent, which is itself
 * shipped as a chunk when full. GetSteps hands out what remains, and Reset must run before the
 * collector serves another transaction. All of this state is guarded by mu_.
 */
#include "app/agent/trace/profile_split_tx_collector.h"

#include <algorithm>
#include <limits>

#include "commonlib/lang/pack/text_pack.h"
#include "commonlib/util/gofmt/gofmt.h"
#include "commonlib/util/hash/hash.h"
#include "commonlib/util/keygen/keygen.h"

namespace vondle::trace {

namespace {

const CollectorOwner kNoOwner;

int32_t SaturateInt32(int64_t v) {
  return static_cast<int32_t>(std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

}  // namespace

ProfileSplitTxCollector::ProfileSplitTxCollector(const CollectorLimits& limits,
                                                 CollectorOwner* owner, const CollectorPeers& peers)
    : ProfileCollectorBase(limits), parent(owner), peers_(peers) {}

// Runs before a step is appended, so a full buffer waits for the next finished step: with MaxCount
// 100, the 101st ships the first 100 as child 1 and becomes the first step of child 2. A MaxCount
// of 0 would ship an empty child here, hence the early return in Store.
void ProfileSplitTxCollector::ShipChildIfFullLocked() {
  const int64_t max = limits_.MaxCount;
  if (static_cast<int64_t>(bufferChild.size()) < max) return;
  ShipChildLocked(childSplitTxNum);
  bufferChild.clear();
  bufferChild.reserve(static_cast<size_t>(max));
  ++childSplitTxNum;
}

void ProfileSplitTxCollector::ShipChildLocked(int64_t n) {
  const CollectorOwner& ctx = parent != nullptr ? *parent : kNoOwner;
  const dateutil::Clock& clock = *peers_.clock;
  // Both ends of the child's span on the host clock, as the profiler's
  // start time is.
  const int32_t since_start = SaturateInt32(clock.SystemNow() - ctx.StartTime);
  // With childStart 5000 and 8000 ms since the parent's start, the child took 3000 ms. The
  // subtraction is done in 64 bits and clamped, so a clock jump cannot overflow it.
  const int32_t elapsed = SaturateInt32(static_cast<int64_t>(since_start) - childStart);

  auto child = std::make_unique<ChildTx>();
  child->service = gofmt::Sprintf("%s-%d", ctx.ServiceName, n);
  child->childTxid = keygen::Next();
  child->etime = clock.Now();
  child->childStart = childStart;
  child->parentTxid = ctx.Txid;
  child->childElapsed = elapsed;
  // These are the parent's totals at this moment, not the child's own share; the receiving thread
  // sums the child's steps itself.
  child->sqlCount = ctx.SqlCount;
  child->sqlTime = ctx.SqlTime;
  child->rsCount = ctx.RsCount;
  child->rsTime = ctx.RsTime;
  child->httpcCount = ctx.HttpcCount;
  child->httpcTime = ctx.HttpcTime;
  child->dbcTime = ctx.DbcTime;
  child->steps = std::move(bufferChild);
  // Built before the Put below, which gives the child away.
  const std::string desc = gofmt::Sprintf("%s <%d>", child->service, child->childTxid);
  shipped = true;
  if (peers_.virtualTx != nullptr) peers_.virtualTx->Put(std::move(child));

  // Tested before this child's message is added, so the message opens the next chunk. Chunk
  // numbers start at 0, child numbers at 1.
  if (static_cast<int64_t>(bufferParent.size()) >= limits_.MaxCount) {
    auto chunk = std::make_unique<StepSplit>();
    chunk->Time = clock.Now();
    chunk->Txid = ctx.Txid;
    chunk->Inx = parentStepSplitCount;
    chunk->Steps = std::move(bufferParent);
    bufferParent.clear();
    ++parentStepSplitCount;
    if (peers_.stepSplit != nullptr) peers_.stepSplit->Put(std::move(chunk));
  }

  // Zero means the title has not been announced for this transaction; Reset clears it, so the next
  // one announces it again.
  if (virtualTxHash == 0) {
    virtualTxHash = hash::HashStr(kVirtualTxText);
    if (peers_.sink != nullptr) {
      peers_.sink->SendHashText(pack::TEXT_MESSAGE, virtualTxHash, kVirtualTxText);
    }
  }

  auto msg = step::NewMessageStep();
  msg->StartTime = childStart;
  msg->Hash = virtualTxHash;
  msg->Time = elapsed;
  msg->Desc = desc;
  bufferParent.push_back(std::move(msg));

  // Reuses the reading taken above, so the next child starts exactly where this one ended, with no
  // gap or overlap.
  childStart = since_start;
}

void ProfileSplitTxCollector::Store(step::StepPtr s) {
  if (!s) return;
  std::lock_guard<std::mutex> l(mu_);
  if (limits_.MaxCount <= 0) return;
  ShipChildIfFullLocked();
  NumberLocked(*s, childIndex, parentIndex);
  NextIndex(childIndex);
  bufferChild.push_back(std::move(s));
}

step::Step* ProfileSplitTxCollector::Push(step::StepPtr s) {
  if (!s) return nullptr;
  std::lock_guard<std::mutex> l(mu_);
  if (limits_.MaxCount <= 0) return nullptr;
  NumberLocked(*s, childIndex, parentIndex);
  // Steps numbered from now on get this one as their parent, until its Pop.
  parentIndex = s->GetIndex();
  NextIndex(childIndex);
  step::Step* raw = s.get();
  opened_.push_back(std::move(s));
  return raw;
}

void ProfileSplitTxCollector::Pop(const step::Step* s) {
  std::lock_guard<std::mutex> l(mu_);
  step::StepPtr p = TakeOpenedLocked(s);
  if (!p) return;
  ShipChildIfFullLocked();
  // Goes back to the parent that was current at the Push, so nested steps unwind in order. The
  // step keeps its Push number and can therefore follow steps with higher numbers, or land in a
  // later child than the one it was opened in.
  parentIndex = p->GetParent();
  bufferChild.push_back(std::move(p));
}

std::vector<step::StepPtr> ProfileSplitTxCollector::GetSteps() {
  std::lock_guard<std::mutex> l(mu_);
  // Steps still open are not included. The buffers are emptied, so a second call returns nothing
  // until new steps arrive.
  std::vector<step::StepPtr> out = std::move(bufferParent);
  bufferParent.clear();
  out.reserve(out.size() + bufferChild.size());
  for (step::StepPtr& s : bufferChild) out.push_back(std::move(s));
  bufferChild.clear();
  return out;
}

std::vector<const step::Step*> ProfileSplitTxCollector::GetLastSteps(int64_t n) {
  std::lock_guard<std::mutex> l(mu_);
  return LastOf(bufferChild, n);
}

int64_t ProfileSplitTxCollector::GetSplitCount() {
  std::lock_guard<std::mutex> l(mu_);
  return parentStepSplitCount;
}

bool ProfileSplitTxCollector::HasStep() {
  std::lock_guard<std::mutex> l(mu_);
  return !bufferChild.empty() || !bufferParent.empty();
}

bool ProfileSplitTxCollector::HasShipped() {
  std::lock_guard<std::mutex> l(mu_);
  return shipped;
}

void ProfileSplitTxCollector::Reset(const CollectorLimits& limits) {
  std::lock_guard<std::mutex> l(mu_);
  ResetBaseLocked(limits);
  ShrinkBuffer(bufferParent);
  ShrinkBuffer(bufferChild);
  parentStepSplitCount = 0;
  childSplitTxNum = 1;
  parentIndex = -1;
  childIndex = 0;
  childStart = 0;
  virtualTxHash = 0;
  shipped = false;
}

}  // namespace vondle::trace

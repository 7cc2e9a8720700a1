/*
 * Decides which of a transaction's steps stay in its profile and gives the collectors their common
 * groundwork. In the normal collector, a finished step is weighed against the number already kept,
 * while a step opened by Push is either stored at once or parked in opened_ until Pop can judge
 * its elapsed time. KeepLocked and Push number what they store from one running index, and
 * GetSteps sorts the kept steps and hands them out. The factory at the end turns the configured
 * mode into a collector.
 */
#include "app/agent/trace/profile_collector.h"

#include <algorithm>

#include "app/agent/trace/profile_circular_collector.h"
#include "app/agent/trace/profile_large_collector.h"
#include "app/agent/trace/profile_split_tx_collector.h"
#include "commonlib/lang/app_type.h"

namespace vondle::trace {

CollectorLimits CollectorLimits::From(const TracerConfig& conf) {
  CollectorLimits l;
  l.MaxCount = conf.ProfileStepMaxCount;
  l.HeavyCount = conf.ProfileStepHeavyCount;
  l.NormalCount = conf.ProfileStepNormalCount;
  l.HeavyTime = conf.ProfileStepHeavyTime;
  l.AppType = conf.AppType;
  return l.Clamped();
}

CollectorLimits CollectorLimits::Clamped() const {
  CollectorLimits l = *this;
  // The order matters, because the normal count is compared with the already lowered heavy count.
  // With a maximum of 500, heavy 1000 becomes 500 and then normal 800 becomes 500; the other way
  // round, normal would stay at 800.
  l.HeavyCount = std::min(l.HeavyCount, l.MaxCount);
  l.NormalCount = std::min(l.NormalCount, l.HeavyCount);
  return l;
}

// ---- The shared part.

void ProfileCollectorBase::Append(std::vector<step::StepPtr> steps) {
  // Add takes the lock for each step, so another thread's steps may land in between. Holding mu_
  // across the loop would deadlock, as the mutex is not recursive.
  for (step::StepPtr& s : steps) Add(std::move(s));
}

void ProfileCollectorBase::AppendParentOffsetTime(int64_t offset,
                                                  std::vector<step::StepPtr> steps) {
  for (step::StepPtr& s : steps) {
    if (!s) continue;
    // The sum is formed in unsigned 32-bit arithmetic, so it wraps instead of overflowing a signed
    // type. A start of 40 with offset 1000 becomes 1040.
    s->SetStartTime(static_cast<int32_t>(static_cast<uint32_t>(s->GetStartTime()) +
                                         static_cast<uint32_t>(offset)));
    Add(std::move(s));
  }
}

step::StepPtr ProfileCollectorBase::TakeOpenedLocked(const step::Step* s) {
  if (s == nullptr) return nullptr;
  // Pushes and pops nest, so the step is nearly always the last one opened.
  for (auto it = opened_.rbegin(); it != opened_.rend(); ++it) {
    if (it->get() == s) {
      step::StepPtr out = std::move(*it);
      // A reverse iterator's base() lies one element further on, so the iterator is advanced first
      // to make erase hit the slot just emptied.
      opened_.erase(std::next(it).base());
      return out;
    }
  }
  return nullptr;
}

void ProfileCollectorBase::ShrinkBuffer(std::vector<step::StepPtr>& buf) {
  buf.clear();
  // clear() keeps the capacity, so a large buffer is swapped for a small one and its memory is
  // freed when `kept` goes out of scope.
  if (buf.capacity() > kKeptSlots) {
    std::vector<step::StepPtr> kept;
    kept.reserve(kKeptSlots);
    buf.swap(kept);
  }
}

std::vector<const step::Step*> ProfileCollectorBase::LastOf(const std::vector<step::StepPtr>& buf,
                                                            int64_t n) {
  std::vector<const step::Step*> out;
  if (n <= 0) return out;
  // With 12 steps held and n = 5, k is 5 and the loop lends elements 7 to 11.
  const size_t k = static_cast<size_t>(std::min<int64_t>(n, static_cast<int64_t>(buf.size())));
  out.reserve(k);
  for (size_t i = buf.size() - k; i < buf.size(); ++i) out.push_back(buf[i].get());
  return out;
}

void ProfileCollectorBase::ResetBaseLocked(const CollectorLimits& limits) {
  limits_ = limits.Clamped();
  ShrinkBuffer(opened_);
}

// ---- The normal collector.

ProfileNormalCollector::ProfileNormalCollector(const CollectorLimits& limits)
    : ProfileCollectorBase(limits) {}

void ProfileNormalCollector::KeepLocked(step::StepPtr s) {
  // A flagged step with index 40 moves the running index to 40, and NextIndex then makes the
  // following one 41.
  NumberLocked(*s, index, parent_index);
  buffer.push_back(std::move(s));
  NextIndex(index);
}

void ProfileNormalCollector::Add(step::StepPtr s) {
  if (!s) return;
  std::lock_guard<std::mutex> l(mu_);
  const int64_t position = static_cast<int64_t>(buffer.size());
  // With the limits 800, 1000 and 100 ms, and 800 steps kept, a step of 100 ms is still stored
  // while one of 99 ms is refused.
  if (position < limits_.NormalCount ||
      (position < limits_.HeavyCount && s->GetElapsed() >= limits_.HeavyTime)) {
    KeepLocked(std::move(s));
  }
}

void ProfileNormalCollector::AddHeavy(step::StepPtr s) {
  if (!s) return;
  std::lock_guard<std::mutex> l(mu_);
  if (static_cast<int64_t>(buffer.size()) < limits_.MaxCount) KeepLocked(std::move(s));
}

void ProfileNormalCollector::AddTail(step::StepPtr s) { AddHeavy(std::move(s)); }

std::vector<const step::Step*> ProfileNormalCollector::GetLastSteps(int64_t n) {
  std::lock_guard<std::mutex> l(mu_);
  return LastOf(buffer, n);
}

std::vector<step::StepPtr> ProfileNormalCollector::GetSteps() {
  std::lock_guard<std::mutex> l(mu_);
  std::vector<step::StepPtr> out = std::move(buffer);
  // A moved-from vector has no guaranteed content, so it is emptied explicitly. The running index
  // is not restarted here; Reset does that.
  buffer.clear();
  const auto by_start = [](const step::StepPtr& a, const step::StepPtr& b) {
    return a->GetStartTime() < b->GetStartTime();
  };
  if (limits_.AppType == lang::APP_TYPE_PHP || limits_.AppType == lang::APP_TYPE_OTEL) {
    std::stable_sort(out.begin(), out.end(), [](const step::StepPtr& a, const step::StepPtr& b) {
      // Indexes can repeat, since flagged steps bring their own, so the start time decides between
      // equals.
      if (a->GetIndex() != b->GetIndex()) return a->GetIndex() < b->GetIndex();
      return a->GetStartTime() < b->GetStartTime();
    });
  } else {
    std::stable_sort(out.begin(), out.end(), by_start);
    for (size_t i = 0; i < out.size(); ++i) out[i]->SetIndex(static_cast<int32_t>(i));
  }
  return out;
}

bool ProfileNormalCollector::HasStep() {
  std::lock_guard<std::mutex> l(mu_);
  return !buffer.empty();
}

step::Step* ProfileNormalCollector::Push(step::StepPtr s) {
  if (!s) return nullptr;
  std::lock_guard<std::mutex> l(mu_);
  if (limits_.MaxCount <= 0) return nullptr;
  step::Step* raw = s.get();
  const int64_t position = static_cast<int64_t>(buffer.size());
  if (position < limits_.NormalCount) {
    NumberLocked(*s, index, parent_index);
    // The step has already recorded the previous parent, which Pop reads back. A first pushed step
    // gets parent -1, steps added inside it get parent 0, and its Pop restores -1.
    parent_index = static_cast<int32_t>(position);
    buffer.push_back(std::move(s));
    NextIndex(index);
  } else {
    // parent_index is left alone, so steps nested in this one attach to the nearest kept step
    // around it.
    s->SetDrop(true);
    opened_.push_back(std::move(s));
  }
  return raw;
}

void ProfileNormalCollector::Pop(const step::Step* s) {
  if (s == nullptr) return;
  std::lock_guard<std::mutex> l(mu_);
  // The caller must have set the elapsed time by now, because it decides whether the parked step
  // is stored or destroyed.
  if (step::StepPtr dropped = TakeOpenedLocked(s)) {
    const int64_t position = static_cast<int64_t>(buffer.size());
    if (position < limits_.HeavyCount && dropped->GetElapsed() >= limits_.HeavyTime) {
      KeepLocked(std::move(dropped));
    }
    return;
  }
  for (auto it = buffer.rbegin(); it != buffer.rend(); ++it) {
    if (it->get() == s) {
      parent_index = s->GetParent();
      return;
    }
  }
}

void ProfileNormalCollector::Reset(const CollectorLimits& limits) {
  std::lock_guard<std::mutex> l(mu_);
  ResetBaseLocked(limits);
  ShrinkBuffer(buffer);
  parent_index = -1;
  index = 0;
}

// ---- Picking a collector.

ProfileCollectorPtr NewProfileCollector(const TracerConfig& conf, CollectorOwner* owner,
                                        const CollectorPeers& peers) {
  const CollectorLimits limits = CollectorLimits::From(conf);
  switch (conf.InternalTraceCollectingMode) {
    case COLLECTING_MODE_SPLIT:
      return std::make_unique<ProfileSplitTxCollector>(limits, owner, peers);
    case COLLECTING_MODE_LARGE:
      return std::make_unique<ProfileLargeCollector>(limits, owner, peers);
    case COLLECTING_MODE_CIRCULAR:
      return std::make_unique<ProfileCircularCollector>(limits);
    // A mode without a case of its own gets the normal collector.
    default:
      return std::make_unique<ProfileNormalCollector>(limits);
  }
}

}  // namespace vondle::trace

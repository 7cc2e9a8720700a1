/*
 * Stores steps in a vector that grows to MaxCount slots and is then overwritten from slot 0. Every
 * add goes through StoreLocked, which numbers the step and advances the ring, while Push and Pop
 * move parentIndex so that later steps nest correctly. Once loop is above zero, position separates
 * the newest steps from the oldest, and the readers rely on that.
 */
#include "app/agent/trace/profile_circular_collector.h"

#include <algorithm>

namespace vondle::trace {

ProfileCircularCollector::ProfileCircularCollector(const CollectorLimits& limits)
    : ProfileCollectorBase(limits) {}

void ProfileCircularCollector::Store(step::StepPtr s) {
  if (!s) return;
  std::lock_guard<std::mutex> l(mu_);
  StoreLocked(std::move(s));
}

step::Step* ProfileCircularCollector::StoreLocked(step::StepPtr s) {
  const int64_t len = limits_.MaxCount;
  if (len <= 0) return nullptr;
  // The wrap waits for the next store: with MaxCount 3, the fourth step sets loop to 1 and lands
  // in slot 0.
  if (position >= len) {
    ++loop;
    position = 0;
  }
  NumberLocked(*s, thisIndex, parentIndex);
  step::Step* raw = s.get();
  if (static_cast<int64_t>(buffer.size()) <= position) {
    buffer.push_back(std::move(s));
  } else {
    buffer[static_cast<size_t>(position)] = std::move(s);
  }
  ++position;
  NextIndex(thisIndex);
  return raw;
}

step::Step* ProfileCircularCollector::Push(step::StepPtr s) {
  if (!s) return nullptr;
  std::lock_guard<std::mutex> l(mu_);
  step::Step* raw = StoreLocked(std::move(s));
  if (raw != nullptr) parentIndex = raw->GetIndex();
  return raw;
}

void ProfileCircularCollector::Pop(const step::Step* s) {
  if (s == nullptr) return;
  std::lock_guard<std::mutex> l(mu_);
  // Only a step still in the ring may be read: a wrap may have dropped it.
  for (const step::StepPtr& p : buffer) {
    if (p.get() == s) {
      parentIndex = s->GetParent();
      return;
    }
  }
}

std::vector<step::StepPtr> ProfileCircularCollector::GetSteps() {
  std::lock_guard<std::mutex> l(mu_);
  std::vector<step::StepPtr> out;
  if (loop == 0) {
    out = std::move(buffer);
  } else {
    out.reserve(buffer.size());
    // With three slots and position 1, the order is 1, 2, 0. If position equals the size, the
    // first loop does nothing and slot 0 is the oldest.
    const size_t start = static_cast<size_t>(position);
    for (size_t i = start; i < buffer.size(); ++i) out.push_back(std::move(buffer[i]));
    for (size_t i = 0; i < start; ++i) out.push_back(std::move(buffer[i]));
  }
  // Only the ring restarts; thisIndex and parentIndex carry on, so later steps continue the
  // numbering.
  buffer.clear();
  loop = 0;
  position = 0;
  return out;
}

std::vector<const step::Step*> ProfileCircularCollector::GetLastSteps(int64_t n) {
  std::lock_guard<std::mutex> l(mu_);
  if (loop == 0) return LastOf(buffer, n);
  std::vector<const step::Step*> out;
  if (n <= 0) return out;
  const int64_t len = static_cast<int64_t>(buffer.size());
  const int64_t k = std::min(n, len);
  out.reserve(static_cast<size_t>(k));
  // The k newest, read backwards from the last written slot, oldest first.
  for (int64_t j = k; j >= 1; --j) {
    // Adding len corrects the negative remainder: with len 3, position 1 and k 2, the slots are 2,
    // then 0.
    const int64_t slot = ((position - j) % len + len) % len;
    out.push_back(buffer[static_cast<size_t>(slot)].get());
  }
  return out;
}

bool ProfileCircularCollector::HasStep() {
  std::lock_guard<std::mutex> l(mu_);
  // This holds after a wrap too, because StoreLocked zeroes position only just before writing and
  // advancing it.
  return position > 0;
}

int64_t ProfileCircularCollector::Loop() {
  std::lock_guard<std::mutex> l(mu_);
  return loop;
}

void ProfileCircularCollector::Reset(const CollectorLimits& limits) {
  std::lock_guard<std::mutex> l(mu_);
  ResetBaseLocked(limits);
  ShrinkBuffer(buffer);
  loop = 0;
  position = 0;
  thisIndex = 0;
  parentIndex = -1;
}

}  // namespace vondle::trace

// Step collectors: each open transaction gathers its profile steps in one
// collector, which decides what the profile keeps and numbers the steps into
// a tree.
//
// Four collectors implement IProfileCollector; NewProfileCollector picks one
// by the collecting mode of the configuration (normal, circular, large,
// split). All four number steps by one rule: a step flagged
// FLAG_ALREADY_SET_INDEX keeps its index and parent, and the running index
// jumps to its index; any other step gets the running index and the current
// parent index. The running index grows by one after each stored step; a
// refused step is not numbered.
//
// Ownership: a collector owns the steps it is given (a refused step is
// destroyed at once). GetSteps moves the kept steps out, once, at the end of
// the transaction. GetLastSteps and GetStep4Error lend const pointers to
// steps the collector still owns: they stay valid until the collector's next
// operation, so the caller reads them under the tracer's context lock and
// serialises them at once. Push hands a step over and returns a pointer
// through which the caller finishes it (its elapsed time) until the matching
// Pop; Pop accepts only a pointer the collector still owns and ignores any
// other.
//
// Buffers grow on demand up to the limits, taken when the collector is made
// (or Reset): a later configuration change reaches only new collectors.
//
// Thread safety: every operation may be called from any thread; each
// collector serialises its operations with its own mutex. Shipping (large and
// split collectors) puts records on queues that never block and announces
// one text through the sink, under that mutex; nothing else is called out.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "app/agent/data/sink.h"
#include "app/agent/trace/collector_owner.h"
#include "app/agent/trace/step_split.h"
#include "app/agent/trace/tracer_config.h"
#include "commonlib/lang/step/step.h"
#include "commonlib/util/dateutil/clock.h"

namespace vondle::trace {

// The limits a collector works to, copied at creation (and at Reset).
struct CollectorLimits {
  int32_t MaxCount = 1024;    // profile_step_max_count: hard limit, ring, chunk, child size
  int32_t HeavyCount = 1000;  // profile_step_heavy_count (normal collector)
  int32_t NormalCount = 800;  // profile_step_normal_count (normal collector)
  int32_t HeavyTime = 100;    // profile_step_heavy_time (ms)
  int32_t AppType = 7;        // decides how the normal collector sorts

  static CollectorLimits From(const TracerConfig& conf);
  // The configuration's clamps: heavy count lowered to the maximum, then the
  // normal count to the heavy count.
  CollectorLimits Clamped() const;
};

// Where the shipping collectors hand their pieces. A null queue drops what
// would go there (the collector still counts it as shipped); a null sink
// announces nothing.
struct CollectorPeers {
  StepSplitQueue* stepSplit = nullptr;  // the step-split thread's queue
  ChildTxQueue* virtualTx = nullptr;    // the virtual-transaction thread's queue
  data::Sink* sink = nullptr;           // the text dictionary
  const dateutil::Clock* clock = &dateutil::DefaultClock();
};

class IProfileCollector {
 public:
  virtual ~IProfileCollector() = default;

  // Ordinary steps (kept within the normal collector's limits).
  virtual void Add(step::StepPtr s) = 0;
  // Error steps and heavy messages: kept up to the hard limit.
  virtual void AddHeavy(step::StepPtr s) = 0;
  // Active-stack steps: kept up to the hard limit.
  virtual void AddTail(step::StepPtr s) = 0;
  // Add of each step in order.
  virtual void Append(std::vector<step::StepPtr> steps) = 0;
  // Adds `offset` to each step's own start time, then Add.
  virtual void AppendParentOffsetTime(int64_t offset, std::vector<step::StepPtr> steps) = 0;
  // The last min(n, held) steps the profile would end with, oldest first;
  // empty for n <= 0.
  virtual std::vector<const step::Step*> GetLastSteps(int64_t n) = 0;
  // Chunks shipped ahead of the profile (StepSplitCount of the record).
  virtual int64_t GetSplitCount() = 0;
  // GetLastSteps(5): the steps that led to an error.
  virtual std::vector<const step::Step*> GetStep4Error() = 0;
  // Moves the profile's steps out, in profile order; the collector is left
  // without steps.
  virtual std::vector<step::StepPtr> GetSteps() = 0;
  virtual bool HasStep() = 0;
  virtual bool IsReal() const = 0;
  // Opens a step (numbered now, stored now or at its Pop as each collector
  // says); returns the step, or null when the collector has no room at all.
  virtual step::Step* Push(step::StepPtr s) = 0;
  // Closes a step opened by Push.
  virtual void Pop(const step::Step* s) = 0;

  // True once a chunk or a child has been handed to a queue, whether or not
  // the queue took it.
  virtual bool HasShipped() = 0;
  // Back to the state of a new collector with these limits (same owner and
  // peers); keeps at most kKeptSlots buffer slots of capacity, so a pooled
  // context does not hold on to a large transaction's buffers.
  virtual void Reset(const CollectorLimits& limits) = 0;

  static constexpr size_t kKeptSlots = 64;
};

using ProfileCollectorPtr = std::unique_ptr<IProfileCollector>;

// What the four collectors share: the lock, the limits, the steps opened by
// Push and not yet stored, the numbering rule.
class ProfileCollectorBase : public IProfileCollector {
 public:
  void Append(std::vector<step::StepPtr> steps) final;
  void AppendParentOffsetTime(int64_t offset, std::vector<step::StepPtr> steps) final;
  std::vector<const step::Step*> GetStep4Error() final { return GetLastSteps(5); }
  bool IsReal() const final { return true; }

 protected:
  explicit ProfileCollectorBase(const CollectorLimits& limits) : limits_(limits.Clamped()) {}

  // The numbering rule. REQUIRES: mu_ held.
  static void NumberLocked(step::Step& s, int32_t& index, int32_t parent) noexcept {
    if (s.IsTrue(step::FLAG_ALREADY_SET_INDEX)) {
      index = s.GetIndex();
    } else {
      s.SetIndex(index);
      s.SetParent(parent);
    }
  }
  static void NextIndex(int32_t& index) noexcept {
    index = static_cast<int32_t>(static_cast<uint32_t>(index) + 1u);
  }
  // Removes `s` from the opened steps and returns it; null when it is not
  // one of them. REQUIRES: mu_ held.
  step::StepPtr TakeOpenedLocked(const step::Step* s);
  // Empties `buf`, keeping at most kKeptSlots of its capacity.
  static void ShrinkBuffer(std::vector<step::StepPtr>& buf);
  static std::vector<const step::Step*> LastOf(const std::vector<step::StepPtr>& buf, int64_t n);
  // REQUIRES: mu_ held.
  void ResetBaseLocked(const CollectorLimits& limits);

  std::mutex mu_;
  CollectorLimits limits_;             // guarded by mu_
  std::vector<step::StepPtr> opened_;  // guarded by mu_: pushed, not stored
};

class ProfileNormalCollector final : public ProfileCollectorBase {
 public:
  explicit ProfileNormalCollector(const CollectorLimits& limits);

  void Add(step::StepPtr s) override;
  void AddHeavy(step::StepPtr s) override;
  void AddTail(step::StepPtr s) override;
  std::vector<const step::Step*> GetLastSteps(int64_t n) override;
  int64_t GetSplitCount() override { return 0; }
  // Non-PHP: sorted by start time (stably: arrival order breaks ties), then
  // renumbered 0, 1, 2 ... with the parents left as they are. PHP and
  // OpenTelemetry: sorted by index, then start time, indexes unchanged.
  std::vector<step::StepPtr> GetSteps() override;
  bool HasStep() override;
  // Kept and made the parent while fewer than the normal count are kept;
  // otherwise marked dropped and held until its Pop.
  step::Step* Push(step::StepPtr s) override;
  // A dropped step is kept at its Pop when it turned out heavy and fewer
  // than the heavy count are kept; a kept one hands the parent back.
  void Pop(const step::Step* s) override;
  bool HasShipped() override { return false; }
  void Reset(const CollectorLimits& limits) override;

 private:
  void KeepLocked(step::StepPtr s);

  std::vector<step::StepPtr> buffer;  // guarded by mu_: the kept steps, in order
  int32_t parent_index = -1;          // guarded by mu_
  int32_t index = 0;                  // guarded by mu_
};

// The collector of the configured mode, with the limits of `conf`. `owner`
// must outlive the collector (the large and split collectors read it).
ProfileCollectorPtr NewProfileCollector(const TracerConfig& conf, CollectorOwner* owner,
                                        const CollectorPeers& peers);

}  // namespace vondle::trace

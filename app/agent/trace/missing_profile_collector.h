// MissingProfileCollector: parks the step and end packs of a transaction
// whose start pack has not been handled yet, and replays them once it has.
//
// The profiler's datagrams reach the dispatcher on several reader threads,
// so a step or the end of a transaction can overtake its start. The
// dispatcher parks such packs here (Add) and, right after handling a start
// under its own lock, asks for the replay of that id (AddTxid). The replay
// runs synchronously on the caller's thread, through TxPut, in arrival order
// with the end pack last, so no later pack of the transaction can overtake
// it. Ids whose start never comes are released by the examination: every
// profile_missing_txid_interval the table is walked and each id parked longer
// than profile_missing_txid_max_time leaves it; its step packs go to TxPut
// (they feed the statistics without a service) and its end pack is dropped,
// unless its transaction has opened meanwhile, when it goes to TxPut last.
//
// Bounds: at most kMaxIds ids (a new id in a full table evicts the oldest,
// its packs back to their pools, silently), per id profile_step_max_count
// step packs plus the latest end pack (a later end replaces the earlier), in
// all kMaxPacks packs and kMaxBytes of encoded pack bytes. Any local process
// can send to the profiler port, so every bound is enforced; a pack over one
// is dropped, counted (Dropped) and logged under KX676, which the log's
// per-code interval limits.
//
// Every pack leaves through its UdpPackPtr, so eviction, a superseded end
// and every drop return it to its pool. An entry leaves the table before its
// packs are handled, and the table's lock is never held across TxPut nor
// while packs are released.
//
// The examination thread wakes at least every kWaitMs; ExamineIfDue is its
// one-pass body, which tests drive with a ManualClock. The thread does not
// watch the configuration's shutdown flag; Stop ends it.
//
// Lock order: the dispatcher's lock, then mu_ (never held while calling
// out); TxPut takes ctxLock after mu_ is released.
//
// Thread safety: every public operation may be called from any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "app/agent/trace/missing_profile_sink.h"
#include "app/agent/trace/tracer_config.h"
#include "app/agent/trace/tx_sink.h"
#include "commonlib/lang/pack/udp/udp_pack.h"
#include "commonlib/util/dateutil/clock.h"

namespace vondle::trace {

// The packs parked for one transaction id.
class MissingTxidProfile {
 public:
  MissingTxidProfile(int64_t txid, int64_t time) : Txid(txid), Time(time) {}
  MissingTxidProfile(MissingTxidProfile&&) = default;
  MissingTxidProfile& operator=(MissingTxidProfile&&) = default;

  int64_t Txid = 0;
  int64_t Time = 0;  // system clock (ms) when its first pack was parked

  // Appends a step pack; an end pack replaces the end held before, which
  // is returned (to be released by the caller, outside any lock).
  udp::UdpPackPtr Add(udp::UdpPackPtr pack, size_t bytes);
  // The step packs in arrival order.
  std::vector<udp::UdpPackPtr>& Get() { return steps_; }
  udp::UdpPackPtr& End() { return end_; }
  size_t StepCount() const { return steps_.size(); }
  size_t PackCount() const { return steps_.size() + (end_ ? 1 : 0); }
  size_t Bytes() const { return bytes_ + end_bytes_; }
  size_t EndBytes() const { return end_ ? end_bytes_ : 0; }

 private:
  std::vector<udp::UdpPackPtr> steps_;
  udp::UdpPackPtr end_;
  size_t bytes_ = 0;      // of steps_
  size_t end_bytes_ = 0;  // of end_
};

// The encoded size of a pack, the measure of the byte bound.
size_t ParkedPackBytes(udp::UdpPack& pack) noexcept;

class MissingProfileCollector final : public MissingProfileSink {
 public:
  static constexpr size_t kMaxIds = 2000;
  static constexpr size_t kMaxPacks = 20000;
  static constexpr size_t kMaxBytes = size_t{16} << 20;
  static constexpr int64_t kWaitMs = 5000;

  struct Limits {
    size_t maxIds = kMaxIds;
    size_t maxPacks = kMaxPacks;
    size_t maxBytes = kMaxBytes;
  };

  // `tx` receives every replayed and released pack. All must outlive the
  // collector.
  MissingProfileCollector(TxSink& tx, const TracerConfigSource& config,
                          const dateutil::Clock& clock, Limits limits);
  MissingProfileCollector(TxSink& tx, const TracerConfigSource& config,
                          const dateutil::Clock& clock)
      : MissingProfileCollector(tx, config, clock, Limits{}) {}
  ~MissingProfileCollector() override;
  MissingProfileCollector(const MissingProfileCollector&) = delete;
  MissingProfileCollector& operator=(const MissingProfileCollector&) = delete;

  // ---- MissingProfileSink.
  // A pack that is neither a step nor an end pack is never parked: it goes
  // to TxPut at once.
  void Add(int64_t txid, udp::UdpPackPtr pack) override;
  void AddTxid(int64_t txid) override;
  bool ContainsTxid(int64_t txid) const override;

  // The examination, when profile_missing_txid_interval has passed since
  // the last one (system clock); true when it ran.
  bool ExamineIfDue();

  size_t Size() const;       // parked ids
  size_t PackCount() const;  // parked packs
  size_t ByteCount() const;  // their encoded bytes
  // Packs refused by a bound, and ids evicted by a full table.
  uint64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }
  uint64_t Evicted() const { return evicted_.load(std::memory_order_relaxed); }

  // The examination thread. Stop is idempotent; the destructor stops it.
  void Start();
  void Stop();

 private:
  using Order = std::list<MissingTxidProfile>;

  // Hands the packs of an entry that has left the table to TxPut: steps in
  // order, then the end when `with_end` (else it is dropped, KX674).
  void replay(MissingTxidProfile& e, bool with_end, bool released, const TracerConfig& conf);
  void put(const udp::UdpPackPtr& pack, int64_t txid) noexcept;
  void drop(int64_t txid, uint8_t type, const char* why);
  // REQUIRES: mu_ held.
  void eraseLocked(Order::iterator it, Order& out);
  void loop();

  TxSink& tx_;
  const TracerConfigSource& config_;
  const dateutil::Clock& clock_;
  const Limits limits_;

  mutable std::mutex mu_;
  Order order_;                                         // guarded by mu_, oldest first
  std::unordered_map<int64_t, Order::iterator> table_;  // guarded by mu_
  size_t packs_ = 0;                                    // guarded by mu_
  size_t bytes_ = 0;                                    // guarded by mu_
  int64_t lastTime_ = 0;                                // guarded by mu_
  std::atomic<uint64_t> dropped_{0};
  std::atomic<uint64_t> evicted_{0};

  std::mutex threadMu_;
  std::condition_variable cv_;
  bool stop_ = false;     // guarded by threadMu_
  bool started_ = false;  // guarded by threadMu_
  std::thread thread_;
};

// The process's collector over GetTraceContextManager(), its examination
// thread started; never destroyed. Boot hands it to the dispatcher.
MissingProfileCollector& GetMissingProfileCollector();

}  // namespace vondle::trace

// StatTranx: the per-period transaction table, one TransactionRec per
// service hash, sent as a StatTransactionPack1 at each flush.
//
// Bound: refusing at stat_tx_max_count (5000; 0 or less: unbounded), read
// when the table is made and again by Run after each configuration reload.
// Keys already stored stay when the bound is lowered.
//
// Thread safety: one mutex guards the store. GetService holds it from the
// find to the caller's last change of the record (the update callable runs
// under it), Send holds it only to swap the store for an empty one and
// builds and sends the pack after releasing it; Clear swaps the same way. So
// a feeder never races the flush and waits at most for a swap. The update
// callable must not call back into the table.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "app/agent/data/sink.h"
#include "app/agent/trace/tracer_config.h"
#include "commonlib/lang/pack/transaction_rec.h"
#include "commonlib/util/hmap/int_key_linked_map.h"

namespace vondle::stat {

// The figures of one ended transaction that the transaction table sums (the
// profile worker fills it from the transaction record and its context).
struct TranxSample {
  int32_t Elapsed = 0;  // ms; a negative time counts as 0
  bool Error = false;   // the record has an error
  uint8_t Apdex = 0;    // 2 satisfied, 1 tolerated, 0 neither
  int32_t SqlCount = 0;
  int64_t SqlTime = 0;
  int32_t SqlFetch = 0;  // rows fetched (the context's result-set count)
  int64_t SqlFetchTime = 0;
  int32_t HttpcCount = 0;
  int64_t HttpcTime = 0;
  int64_t Malloc = 0;   // -1 when unknown, added as it is
  int64_t CpuTime = 0;  // -1 when unknown, added as it is
};

// A TransactionRec as the table keeps it. HasTimeMin tells a first minimum
// of 0 ms from "no minimum yet", which TimeMin alone cannot.
struct TranxEntry : pack::TransactionRec {
  bool HasTimeMin = false;

  // Counts one transaction: Count, Error, TimeSum, TimeMax, TimeMin,
  // TimeStd (sum of squares), the apdex counts and the SQL, fetch, HTTP-call,
  // memory and CPU sums. Sums wrap.
  void Add(const TranxSample& s) noexcept;
};

class StatTranx {
 public:
  // Initial capacity of a store, and its load factor.
  static constexpr int64_t kStoreCapacity = 5001;
  static constexpr float kStoreLoadFactor = 1.0f;

  StatTranx(data::Sink& sink, const trace::TracerConfigSource& config);
  StatTranx(const StatTranx&) = delete;
  StatTranx& operator=(const StatTranx&) = delete;

  // Finds or makes the record of the service and calls update(TranxEntry&)
  // on it under the table's lock. False (update not called) when the table
  // is full and the service is new.
  template <class F>
  bool GetService(int32_t service, F&& update) {
    std::lock_guard<std::mutex> l(mu_);
    TranxEntry* e = FindOrMakeLocked(service);
    if (e == nullptr) return false;
    std::forward<F>(update)(*e);
    return true;
  }
  // GetService with TranxEntry::Add.
  bool Add(int32_t service, const TranxSample& s) {
    return GetService(service, [&s](TranxEntry& e) { e.Add(s); });
  }

  // Re-reads the bound (configuration observer "StatTranx").
  void Run();
  // Sends the period's records (nothing when there are none) with Time =
  // now and Spec = the mtrace-spec hash, and empties the table. A table of
  // more than 65535 records goes out in several packs. Faults propagate.
  void Send(int64_t now);
  void Clear();
  int64_t Size() const;

 private:
  using Store = hmap::IntKeyLinkedMap<std::shared_ptr<TranxEntry>>;
  static std::shared_ptr<Store> NewStore();
  // REQUIRES: mu_ held.
  TranxEntry* FindOrMakeLocked(int32_t service);

  data::Sink& sink_;
  const trace::TracerConfigSource& config_;
  mutable std::mutex mu_;
  std::shared_ptr<Store> store_;  // guarded by mu_
  int64_t bound_ = 0;             // guarded by mu_
};

}  // namespace vondle::stat

/*
 * Sums ended transactions per service between flushes. GetService looks up the entry through
 * FindOrMakeLocked and runs the caller's update on it, normally TranxEntry::Add, under mu_. Send
 * detaches the filled store under that lock and turns it into packs afterwards, while new
 * transactions already go to the empty one.
 */
#include "app/agent/stat/stat_tranx.h"

#include <algorithm>

#include "app/agent/stat/frame.h"
#include "commonlib/lang/pack/stat_transaction_pack1.h"

namespace vondle::stat {

void TranxEntry::Add(const TranxSample& s) noexcept {
  // A negative time is clamped once here, so -5 adds 0 to both sums and can set the minimum to 0.
  const int32_t t = std::max(s.Elapsed, 0);
  Count = WrapAdd(Count, 1);
  if (s.Error) Error = WrapAdd(Error, 1);
  TimeSum = WrapAdd(TimeSum, int64_t{t});
  TimeMax = std::max(TimeMax, t);
  if (s.Apdex == 1) ApdexTolerated = WrapAdd(ApdexTolerated, 1);
  // Any other Apdex value raises neither count, so the two together may be less than Count.
  if (s.Apdex == 2) ApdexSatisfied = WrapAdd(ApdexSatisfied, 1);
  // The flag must be read before it is set. For times 0 then 30, the first stores 0 because no
  // minimum exists, and the second leaves it, as 0 > 30 is false.
  if (!HasTimeMin || TimeMin > t) TimeMin = t;
  HasTimeMin = true;
  TimeStd = WrapAdd(TimeStd, int64_t{t} * t);
  SqlCount = WrapAdd(SqlCount, s.SqlCount);
  SqlTime = WrapAdd(SqlTime, s.SqlTime);
  SqlFetch = WrapAdd(SqlFetch, s.SqlFetch);
  SqlFetchTime = WrapAdd(SqlFetchTime, s.SqlFetchTime);
  HttpcCount = WrapAdd(HttpcCount, s.HttpcCount);
  HttpcTime = WrapAdd(HttpcTime, s.HttpcTime);
  MallocSum = WrapAdd(MallocSum, s.Malloc);
  CpuSum = WrapAdd(CpuSum, s.CpuTime);
}

StatTranx::StatTranx(data::Sink& sink, const trace::TracerConfigSource& config)
    : sink_(sink), config_(config), store_(NewStore()) {
  bound_ = config_.GetTracerConfig()->StatTxMaxCount;
}

std::shared_ptr<StatTranx::Store> StatTranx::NewStore() {
  return std::make_shared<Store>(kStoreCapacity, kStoreLoadFactor);
}

TranxEntry* StatTranx::FindOrMakeLocked(int32_t service) {
  std::shared_ptr<TranxEntry> e = store_->Get(service);
  if (e == nullptr) {
    if (bound_ > 0 && store_->Size() >= bound_) return nullptr;
    e = std::make_shared<TranxEntry>();
    e->Hash = service;
    store_->Put(service, e);
  }
  // The store keeps the entry alive while the lock is held.
  return e.get();
}

void StatTranx::Run() {
  const int64_t bound = config_.GetTracerConfig()->StatTxMaxCount;
  std::lock_guard<std::mutex> l(mu_);
  bound_ = bound;
}

void StatTranx::Send(int64_t now) {
  if (Size() == 0) return;
  std::shared_ptr<Store> fresh = NewStore();
  {
    std::lock_guard<std::mutex> l(mu_);
    // From here the records exist only in the detached store and are not put back, so a fault
    // while sending loses them.
    std::swap(store_, fresh);
  }
  // `fresh` now holds the period's records, which no feeder can reach.
  const int32_t spec = config_.GetTracerConfig()->MtraceSpecHash;
  auto records = fresh->Values();
  // The spec is read once, before the packs are made, so all packs of one flush carry the same
  // value even if the configuration changes meanwhile.
  SendRecordPacks(sink_, fresh->Size(), *records, pack::kMaxRecordsUnsigned, [&] {
    auto p = std::make_unique<pack::StatTransactionPack1>();
    p->Version = 4;
    p->Spec = spec;
    p->Time = now;
    return p;
  });
}

void StatTranx::Clear() {
  std::shared_ptr<Store> fresh = NewStore();
  std::lock_guard<std::mutex> l(mu_);
  std::swap(store_, fresh);
  // The old records are freed when `fresh` goes, after the lock.
}

int64_t StatTranx::Size() const {
  std::lock_guard<std::mutex> l(mu_);
  return store_->Size();
}

}  // namespace vondle::stat

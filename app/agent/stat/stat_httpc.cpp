/*
 * Sums HTTP calls into per-key records until the next flush. AddHttpcTime gets its record from
 * InternLocked and changes it under mu_; Send puts an empty store in place under the same lock and
 * packs the old one after releasing it, so callers wait only for the swap. Run changes the bound
 * that InternLocked checks.
 */
#include "app/agent/stat/stat_httpc.h"

#include <algorithm>
#include <exception>
#include <limits>

#include "app/agent/stat/frame.h"
#include "app/util/logutil/logutil.h"
#include "commonlib/lang/pack/stat_httpc_pack.h"

namespace vondle::stat {

StatHttpc::StatHttpc(data::Sink& sink, const trace::TracerConfigSource& config)
    : sink_(sink), config_(config), store_(NewStore()) {
  bound_ = config_.GetTracerConfig()->StatHttpcMaxCount;
}

std::shared_ptr<StatHttpc::Store> StatHttpc::NewStore() {
  return std::make_shared<Store>(hmap::DEFAULT_CAPACITY, hmap::DEFAULT_LOAD_FACTOR);
}

pack::HttpcRec* StatHttpc::InternLocked(const HTTPC& key) {
  std::shared_ptr<pack::HttpcRec> r = store_->Get(key);
  if (r == nullptr) {
    // Only new keys are refused: with a bound of 5000 and 5000 records, known keys still count,
    // while a new one gets null until the store is emptied or the bound raised.
    if (bound_ > 0 && store_->Size() >= bound_) return nullptr;
    r = std::make_shared<pack::HttpcRec>();
    r->SetUrlHostPort(key.url, key.host, key.port);
    // Starts at the largest int32 so that the first call sets the minimum: min(2147483647, 120)
    // gives 120.
    r->TimeMin = std::numeric_limits<int32_t>::max();
    store_->Put(key, r);
  }
  return r.get();
}

void StatHttpc::AddHttpcTime(int32_t service, int32_t url, int32_t host, int32_t port, int32_t time,
                             bool error) {
  if (url == 0) return;
  try {
    std::lock_guard<std::mutex> l(mu_);
    pack::HttpcRec* r = InternLocked(HTTPC(url, host, port));
    if (r == nullptr) return;
    r->CountTotal = WrapAdd(r->CountTotal, 1);
    r->TimeSum = WrapAdd(r->TimeSum, int64_t{time});
    // Widened before multiplying: 50000 * 50000 = 2500000000 does not fit an int32.
    r->TimeStd = WrapAdd(r->TimeStd, int64_t{time} * time);
    r->TimeMax = std::max(r->TimeMax, time);
    r->TimeMin = std::min(r->TimeMin, time);
    if (error) r->CountError = WrapAdd(r->CountError, 1);
    // The service is not part of the key, so a record shared by several services names the last
    // one.
    r->Service = service;
  } catch (const std::exception& e) {
    logutil::Println("KX521", "StatHttpc.AddHttpcTime Error", e);
  }
}

void StatHttpc::Run() {
  const int64_t bound = config_.GetTracerConfig()->StatHttpcMaxCount;
  std::lock_guard<std::mutex> l(mu_);
  bound_ = bound;
}

void StatHttpc::Send(int64_t now) {
  try {
    if (Size() == 0) return;
    std::shared_ptr<Store> fresh = NewStore();
    {
      std::lock_guard<std::mutex> l(mu_);
      std::swap(store_, fresh);
    }
    auto records = fresh->Values();
    SendRecordPacks(sink_, fresh->Size(), *records, pack::kMaxRecordsUnsigned, [now] {
      auto p = std::make_unique<pack::StatHttpcPack>();
      p->Time = now;
      return p;
    });
  } catch (const std::exception& e) {
    logutil::Println("KX522", "StatHttpc.Send Error", e);
  }
}

void StatHttpc::Clear() {
  std::shared_ptr<Store> fresh = NewStore();
  std::lock_guard<std::mutex> l(mu_);
  std::swap(store_, fresh);
}

int64_t StatHttpc::Size() const {
  std::lock_guard<std::mutex> l(mu_);
  return store_->Size();
}

}  // namespace vondle::stat

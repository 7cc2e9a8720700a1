/*
 * Gathers SQL executions, fetched rows and updated rows into one record per connection and
 * statement. AddSqlTime, AddFetch and AddUpdate may come in any order, since each goes through
 * InternLocked, which makes the record when it is absent and there is room. Send and Clear detach
 * the whole store under mu_, so the next call for a key starts a new record.
 */
#include "app/agent/stat/stat_sql.h"

#include <algorithm>
#include <exception>
#include <limits>

#include "app/agent/stat/frame.h"
#include "app/util/logutil/logutil.h"
#include "commonlib/lang/pack/stat_sql_pack.h"
#include "commonlib/util/bitutil/bitutil.h"

namespace vondle::stat {

StatSql::StatSql(data::Sink& sink, const trace::TracerConfigSource& config)
    : sink_(sink), config_(config), store_(NewStore()) {
  bound_ = config_.GetTracerConfig()->StatSqlMaxCount;
}

std::shared_ptr<StatSql::Store> StatSql::NewStore() {
  return std::make_shared<Store>(hmap::DEFAULT_CAPACITY, hmap::DEFAULT_LOAD_FACTOR);
}

pack::SqlRec* StatSql::InternLocked(int32_t dbc, int32_t sql) {
  // Both hashes form the key, so one statement run on two connections gets two records.
  const int64_t key = bitutil::Composite64(dbc, sql);
  std::shared_ptr<pack::SqlRec> r = store_->Get(key);
  if (r == nullptr) {
    if (bound_ > 0 && store_->Size() >= bound_) return nullptr;
    r = std::make_shared<pack::SqlRec>();
    r->SetDbcSql(dbc, sql);
    // Lets the first execution set the minimum. A record made by AddFetch or AddUpdate keeps this
    // value until AddSqlTime reaches it.
    r->TimeMin = std::numeric_limits<int32_t>::max();
    store_->Put(key, r);
  }
  return r.get();
}

void StatSql::AddSqlTime(int32_t service, int32_t dbc, int32_t sql, int32_t time, bool error) {
  if (sql == 0) return;
  try {
    std::lock_guard<std::mutex> l(mu_);
    pack::SqlRec* r = InternLocked(dbc, sql);
    if (r == nullptr) return;
    r->CountTotal = WrapAdd(r->CountTotal, 1);
    r->TimeSum = WrapAdd(r->TimeSum, int64_t{time});
    r->TimeStd = WrapAdd(r->TimeStd, int64_t{time} * time);
    r->TimeMin = std::min(r->TimeMin, time);
    r->TimeMax = std::max(r->TimeMax, time);
    if (error) r->CountError = WrapAdd(r->CountError, 1);
    r->Service = service;
  } catch (const std::exception& e) {
    logutil::Println("KX531", "StatSql.addSqlTime Error", e);
  }
}

void StatSql::AddFetch(int32_t dbc, int32_t sql, int32_t rows, int64_t time) {
  if (sql == 0) return;
  std::lock_guard<std::mutex> l(mu_);
  pack::SqlRec* r = InternLocked(dbc, sql);
  if (r == nullptr) return;
  // Counts rows, not fetches: two fetches of 10 rows add 20.
  r->FetchCount = WrapAdd(r->FetchCount, int64_t{rows});
  r->FetchTime = WrapAdd(r->FetchTime, time);
}

void StatSql::AddUpdate(int32_t dbc, int32_t sql, int32_t rows) {
  if (sql == 0) return;
  std::lock_guard<std::mutex> l(mu_);
  pack::SqlRec* r = InternLocked(dbc, sql);
  if (r == nullptr) return;
  r->UpdateCount = WrapAdd(r->UpdateCount, int64_t{rows});
}

void StatSql::AddSqlActive(int32_t, int32_t) {}

void StatSql::Run() {
  const int64_t bound = config_.GetTracerConfig()->StatSqlMaxCount;
  std::lock_guard<std::mutex> l(mu_);
  // Nothing is evicted when the bound drops: with 4000 records and a new bound of 3000, all 4000
  // keep counting and new keys are refused until the next flush.
  bound_ = bound;
}

void StatSql::Send(int64_t now) {
  try {
    // Size locks mu_ itself, so it must be called before the lock below is taken.
    if (Size() == 0) return;
    std::shared_ptr<Store> fresh = NewStore();
    {
      std::lock_guard<std::mutex> l(mu_);
      std::swap(store_, fresh);
    }
    auto records = fresh->Values();
    SendRecordPacks(sink_, fresh->Size(), *records, pack::kMaxRecordsUnsigned, [now] {
      auto p = std::make_unique<pack::StatSqlPack>();
      p->Time = now;
      return p;
    });
  } catch (const std::exception& e) {
    logutil::Println("KX532", "StatSql.Send Error", e);
  }
}

void StatSql::Clear() {
  // Declared before the lock guard and so destroyed after it: the old records are freed without
  // holding up callers.
  std::shared_ptr<Store> fresh = NewStore();
  std::lock_guard<std::mutex> l(mu_);
  std::swap(store_, fresh);
}

int64_t StatSql::Size() const {
  std::lock_guard<std::mutex> l(mu_);
  return store_->Size();
}

}  // namespace vondle::stat

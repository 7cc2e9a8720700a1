/*
 * Counts SQL statements and fetches in a total bucket and, when enabled, in a table keyed by
 * connection hash. Add and AddFetch settle whether the table applies before taking mu_, then
 * update both places under one lock hold. The drains put empty storage in place and hand the old
 * contents to the caller.
 */
#include "app/agent/counter/meter/meter_sql.h"

#include <utility>

#include "app/agent/trace/seams.h"

namespace vondle::meter {

namespace {

void AddTo(SQLBucket& b, int32_t elapsed, bool error) noexcept {
  WrapInc(b.Count);
  WrapAdd(b.Time, elapsed);
  if (error) WrapInc(b.Error);
}

void AddFetchTo(SQLBucket& b, int64_t count, int64_t time) noexcept {
  WrapAdd(b.FetchCount, count);
  WrapAdd(b.FetchTime, time);
}

}  // namespace

MeterSQL::MeterSQL(const trace::TracerConfigSource& conf)
    : conf_(conf), stat_(std::make_unique<SqlStat>(kStatMax)) {}

void MeterSQL::Add(int32_t dbc, int32_t elapsed, bool error) {
  // A hash of 0 skips the configuration read altogether.
  const bool by_dbc = dbc != 0 && conf_.GetTracerConfig()->SqlDbcMeterEnabled;
  std::lock_guard<std::mutex> l(mu_);
  AddTo(bucket_, elapsed, error);
  if (by_dbc) AddTo(stat_->Get(dbc), elapsed, error);
}

void MeterSQL::AddFetch(int32_t dbc, int64_t count, int64_t time) {
  const bool by_dbc = dbc != 0 && conf_.GetTracerConfig()->SqlDbcMeterEnabled;
  std::lock_guard<std::mutex> l(mu_);
  AddFetchTo(bucket_, count, time);
  if (!by_dbc) return;
  // After ResetStat, fetches of a connection count only in the total until its next Add creates
  // the entry again.
  if (SQLBucket* b = stat_->Find(dbc)) AddFetchTo(*b, count, time);
}

SQLBucket MeterSQL::GetBucketReset() {
  std::lock_guard<std::mutex> l(mu_);
  return std::exchange(bucket_, SQLBucket{});
}

std::unique_ptr<SqlStat> MeterSQL::ResetStat() {
  auto fresh = std::make_unique<SqlStat>(kStatMax);
  std::lock_guard<std::mutex> l(mu_);
  std::swap(fresh, stat_);
  return fresh;
}

void MeterSQL::Clear() {
  auto fresh = std::make_unique<SqlStat>(kStatMax);
  std::lock_guard<std::mutex> l(mu_);
  bucket_ = SQLBucket{};
  // fresh is declared before the guard and so is destroyed after it, which frees the old table
  // outside the lock.
  std::swap(fresh, stat_);
}

MeterSQL& GetInstanceMeterSQL() {
  static MeterSQL* const m = new MeterSQL(*trace::ProcessSeams().config);
  return *m;
}

}  // namespace vondle::meter

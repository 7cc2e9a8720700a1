// StatSql: the per-period SQL table, one SqlRec per (connection hash,
// statement hash), sent as a StatSqlPack at each flush.
//
// Key: Composite64(connection hash, statement hash). Bound: refusing at
// stat_sql_max_count (5000; 0 or less: unbounded), read when the table is
// made and again by Run. A statement hash of 0 is ignored by every feeding
// operation.
//
// Thread safety: as StatTranx (one mutex from find to last increment; Send
// swaps the store under it and sends after releasing it).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "app/agent/data/sink.h"
#include "app/agent/trace/tracer_config.h"
#include "commonlib/lang/pack/sql_rec.h"
#include "commonlib/util/hmap/long_key_linked_map.h"

namespace vondle::stat {

class StatSql {
 public:
  StatSql(data::Sink& sink, const trace::TracerConfigSource& config);
  StatSql(const StatSql&) = delete;
  StatSql& operator=(const StatSql&) = delete;

  // One execution of `time` ms by the service: CountTotal, TimeSum, TimeStd,
  // TimeMin, TimeMax, CountError when `error`, Service = service.
  void AddSqlTime(int32_t service, int32_t dbc, int32_t sql, int32_t time, bool error);
  // Fetched rows and fetch time; may make a record whose CountTotal is 0.
  void AddFetch(int32_t dbc, int32_t sql, int32_t rows, int64_t time);
  void AddUpdate(int32_t dbc, int32_t sql, int32_t rows);
  // Counts nothing: running statements are measured by the meters.
  void AddSqlActive(int32_t dbc, int32_t sql);

  // Configuration observer "StatSql": re-reads the bound.
  void Run();
  // Sends the period's records with Time = now and empties the table; a
  // fault is logged (KX532) and the period's records are dropped.
  void Send(int64_t now);
  void Clear();
  int64_t Size() const;

 private:
  using Store = hmap::LongKeyLinkedMap<std::shared_ptr<pack::SqlRec>>;
  static std::shared_ptr<Store> NewStore();
  // The record of the key, made when absent and the table has room; null
  // when refused. REQUIRES: mu_ held.
  pack::SqlRec* InternLocked(int32_t dbc, int32_t sql);

  data::Sink& sink_;
  const trace::TracerConfigSource& config_;
  mutable std::mutex mu_;
  std::shared_ptr<Store> store_;  // guarded by mu_
  int64_t bound_ = 0;             // guarded by mu_
};

}  // namespace vondle::stat

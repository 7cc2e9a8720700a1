// The SQL meter: statements of a counter interval (count, time, errors,
// fetches) in total and by database-connection hash. The SQL counter task
// drains it every tick.
//
// Add lands in the current bucket and, when sql_dbc_meter_enabled and the
// connection hash is not 0, in that connection's bucket of the table (at
// most 107 connections, the oldest evicted first). AddFetch adds to the
// current bucket and to the connection's bucket when the connection is in
// the table already (a fetch alone does not make a connection entry).
// GetBucketReset and ResetStat swap in empty ones and return the old.
//
// Thread safety: all members may be called from any thread; one mutex guards
// the bucket and the table.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "app/agent/counter/meter/buckets.h"
#include "app/agent/counter/meter/meter_table.h"
#include "app/agent/trace/tracer_config.h"

namespace vondle::meter {

using SqlStat = MeterTable<int32_t, SQLBucket>;

class MeterSQL {
 public:
  explicit MeterSQL(const trace::TracerConfigSource& conf);
  MeterSQL(const MeterSQL&) = delete;
  MeterSQL& operator=(const MeterSQL&) = delete;

  void Add(int32_t dbc, int32_t elapsed, bool error);
  void AddFetch(int32_t dbc, int64_t count, int64_t time);

  SQLBucket GetBucketReset();
  // The per-connection table, replaced by an empty one.
  std::unique_ptr<SqlStat> ResetStat();
  void Clear();

 private:
  const trace::TracerConfigSource& conf_;
  std::mutex mu_;
  SQLBucket bucket_;               // guarded by mu_
  std::unique_ptr<SqlStat> stat_;  // guarded by mu_
};

MeterSQL& GetInstanceMeterSQL();

}  // namespace vondle::meter

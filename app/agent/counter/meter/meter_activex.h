// The active-transaction meter: the transactions, SQL statements and HTTP
// calls running at the last counter tick, by caller, connection and host,
// and the running HTTP calls that the profilers report themselves.
//
// The active-transaction counter task rebuilds the own tables at every tick
// (ReInit, then one AddTx and at most one AddHttpc/AddSql and slice per open
// transaction); the transaction, HTTP-call and SQL counter tasks read them.
// The two reported tables (ExtStatHttpc, ExtStatSliceHttpc) are fed by the
// profiler-channel dispatcher (SetExtHttpc) and handed over and emptied by
// the HTTP-call counter task (GetExtHttpcAndReset); ReInit leaves them alone.
//
// Callers: a transaction without a caller object id counts in Unknown only;
// one from the agent's own project (PCODE of the identity) in StatByOid; one
// from another project in StatByPOid; both also in StatByGroup by (project,
// object kind).
//
// Elapsed classes (AddSqlSlice, AddHttpcSlice): whole seconds of the elapsed
// time, 0 to 2 class 0, 3 to 7 class 1, 8 and more, or a negative time,
// class 2.
//
// Thread safety: the own tables, Unknown, ReInit and Clear belong to the
// counter thread (one writer and reader; no lock). SetExtHttpc and
// GetExtHttpcAndReset may be called from any thread; a mutex guards the two
// reported tables, which are bounded at 307 hosts each (the oldest evicted
// first) because their keys come from outside processes.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

#include "app/agent/counter/meter/buckets.h"
#include "app/agent/counter/meter/dispatcher_meters.h"
#include "app/agent/counter/meter/meter_table.h"
#include "app/agent/trace/identity.h"
#include "commonlib/lang/poid.h"

namespace vondle::meter {

using CountTable = MeterTable<int32_t, int32_t>;
using SliceTable = MeterTable<int32_t, Slice>;
using PKindCountTable = MeterTable<lang::PKIND, int32_t>;
using POidCountTable = MeterTable<lang::POID, int32_t>;

inline constexpr int32_t kExtHttpcMax = 307;

// The reported tables of one interval, as GetExtHttpcAndReset hands them
// over.
struct ExtHttpc {
  std::unique_ptr<CountTable> ExtStatHttpc;
  std::unique_ptr<SliceTable> ExtStatSliceHttpc;
};

// The elapsed class of a running call (0, 1 or 2).
int SliceClass(int64_t elapsed_ms) noexcept;

class MeterActiveX final : public ExtHttpcReport {
 public:
  explicit MeterActiveX(const trace::IdentitySource& identity);
  MeterActiveX(const MeterActiveX&) = delete;
  MeterActiveX& operator=(const MeterActiveX&) = delete;

  // Counter thread: empties the own tables and Unknown.
  void ReInit();
  void Clear() { ReInit(); }

  void AddTx(int64_t caller_pcode, int32_t caller_okind, int32_t caller_oid);
  void AddSql(int32_t dbc) { WrapInc(stat_sql_.Get(dbc)); }
  void AddHttpc(int32_t host) { WrapInc(stat_httpc_.Get(host)); }
  void AddSqlSlice(int32_t dbc, int64_t elapsed_ms);
  void AddHttpcSlice(int32_t host, int64_t elapsed_ms);

  // Counter thread: the tables as the last walk left them.
  const CountTable& StatByOid() const { return stat_by_oid_; }
  const PKindCountTable& StatByGroup() const { return stat_by_group_; }
  const POidCountTable& StatByPOid() const { return stat_by_poid_; }
  const CountTable& StatSql() const { return stat_sql_; }
  const SliceTable& StatSliceSql() const { return stat_slice_sql_; }
  const CountTable& StatHttpc() const { return stat_httpc_; }
  const SliceTable& StatSliceHttpc() const { return stat_slice_httpc_; }
  int32_t Unknown() const { return unknown_; }

  // Any thread (the dispatcher's seam).
  void SetExtHttpc(int32_t host, int32_t count, std::span<const int16_t> list) override;
  // Any thread: the reported tables, replaced by empty ones.
  ExtHttpc GetExtHttpcAndReset();

 private:
  const trace::IdentitySource& identity_;

  // Counter thread only.
  CountTable stat_by_oid_;
  PKindCountTable stat_by_group_;
  POidCountTable stat_by_poid_;
  CountTable stat_sql_;
  SliceTable stat_slice_sql_;
  CountTable stat_httpc_;
  SliceTable stat_slice_httpc_;
  int32_t unknown_ = 0;

  std::mutex ext_mu_;                            // extHttpcLock
  std::unique_ptr<CountTable> ext_httpc_;        // guarded by ext_mu_
  std::unique_ptr<SliceTable> ext_slice_httpc_;  // guarded by ext_mu_
};

MeterActiveX& GetInstanceMeterActiveX();

}  // namespace vondle::meter

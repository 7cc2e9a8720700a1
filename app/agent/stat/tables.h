// The thirteen statistics tables of one process, and their flush.
//
// A Tables object owns one of each table, made together from the sink, the
// configuration and the agent clock. The process has one (GetInstanceTables,
// whose first call also starts the timing sender); tests make their own on a
// recording sink and a ManualClock and flush it by hand or through their own
// TimingSender.
//
// Who feeds what:
//   profile workers, once per ended transaction: Tranx (GetService/Add),
//     RemoteIp.IncRemoteIp, UserAgent.IncUserAgent, RemoteIPURL, Login,
//     Domain, Referer, MtCaller (GetService/Add);
//   step handlers (under the tracer's lock): Sql.AddSqlTime/AddFetch,
//     Httpc.AddHttpcTime, Error.AddError;
//   whole-transaction packs: Status.Add.
//
// Thread safety: every table guards itself (see its header); SendAll and
// ClearAll may run beside any feeder.
#pragma once

#include <cstdint>

#include "app/agent/data/sink.h"
#include "app/agent/stat/stat_count.h"
#include "app/agent/stat/stat_error.h"
#include "app/agent/stat/stat_general.h"
#include "app/agent/stat/stat_httpc.h"
#include "app/agent/stat/stat_sql.h"
#include "app/agent/stat/stat_tranx.h"
#include "app/agent/trace/tracer_config.h"
#include "commonlib/util/dateutil/clock.h"

namespace vondle::stat {

class Tables {
 public:
  Tables(data::Sink& sink, const trace::TracerConfigSource& config, const dateutil::Clock& clock);
  Tables(const Tables&) = delete;
  Tables& operator=(const Tables&) = delete;

  // Registers the observers "StatTranx", "StatSql" and "StatHttpc", which
  // re-read those tables' bounds after a reload.
  void RegisterObservers(trace::ConfObserverRegistry& registry);

  // Send(now) of every table in the flush order: Tranx, Domain, MtCaller,
  // Login, Referer, Sql, Httpc, Error, RemoteIp, RemoteIPURL, UserAgent,
  // Status, Gateway. A fault in one table is logged (KX541) and the flush
  // goes on with the next.
  void SendAll(int64_t now) noexcept;
  // Clear of every table in the same order.
  void ClearAll() noexcept;

  StatTranx Tranx;
  StatTranxDomain Domain;
  StatTranxMtCaller MtCaller;
  StatTranxLogin Login;
  StatTranxReferer Referer;
  StatSql Sql;
  StatHttpc Httpc;
  StatError Error;
  StatRemoteIp RemoteIp;
  StatRemoteIPURL RemoteIPURL;
  StatUserAgent UserAgent;
  StatTranxStatus Status;
  StatTranxGateway Gateway;
};

// The tables of the process graph (trace::ProcessSeams); the first call
// makes them, registers their observers and starts the timing sender.
Tables& GetInstanceTables();

namespace detail {
// The process graph's tables, made (with their observers) on first use but
// without starting the timing sender: what the sender itself flushes.
Tables& ProcessTables();
}  // namespace detail

StatTranx& GetInstanceStatTranx();
StatTranxDomain& GetInstanceStatTranxDomain();
StatTranxMtCaller& GetInstanceStatTranxMtCaller();
StatTranxLogin& GetInstanceStatTranxLogin();
StatTranxReferer& GetInstanceStatTranxReferer();
StatSql& GetInstanceStatSql();
StatHttpc& GetInstanceStatHttpc();
StatError& GetInstanceStatError();
StatRemoteIp& GetInstanceStatRemoteIp();
StatRemoteIPURL& GetInstanceStatRemoteIPURL();
StatUserAgent& GetInstanceStatUserAgent();
StatTranxStatus& GetInstanceStatTranxStatus();
StatTranxGateway& GetInstanceStatTranxGateway();

}  // namespace vondle::stat

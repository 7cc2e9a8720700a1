// The tracer's components wired as the process wires them, over a sink
// that drops what it is given, for the benchmarks that drive whole
// transactions through TxPut and the profile workers.
#pragma once

#include <cstdint>
#include <memory>

#include "app/agent/alert/hitmap_alert.h"
#include "app/agent/appctx/collector.h"
#include "app/agent/counter/meter/meter_conn_pool.h"
#include "app/agent/counter/meter/meter_httpc.h"
#include "app/agent/counter/meter/meter_service.h"
#include "app/agent/counter/meter/meter_sql.h"
#include "app/agent/counter/meter/meter_status.h"
#include "app/agent/counter/meter/meter_users.h"
#include "app/agent/stat/tables.h"
#include "app/agent/trace/escape_literal.h"
#include "app/agent/trace/identity.h"
#include "app/agent/trace/profile_queue.h"
#include "app/agent/trace/profile_sender.h"
#include "app/agent/trace/step_handlers.h"
#include "app/agent/trace/trace_context_manager.h"
#include "app/agent/trace/tracer_config.h"
#include "app/agent/trace/url_pattern_detector.h"
#include "commonlib/util/dateutil/clock.h"
#include "null_sink.h"

namespace vondle::benchsupport {

using namespace vondle::trace;  // NOLINT

// `params`: SQL parameter capture; `max_open`: the table's bound.
struct TracerRig {
  // The order of construction matters: later components receive references or raw pointers to
  // earlier ones, so a component moved above something it uses would be handed an empty pointer.
  explicit TracerRig(bool params, int32_t max_open = 5000) {
    TracerConfig c;
    c.ProfileSqlParamEnabled = params;
    c.TraceZipEnabled = false;
    c.QueueProfileSize = 1 << 16;
    // The three step settings share the value 2048, well above the 20 SQL steps per transaction
    // that the largest benchmark sends.
    c.ProfileStepMaxCount = 2048;
    c.ProfileStepHeavyCount = 2048;
    c.ProfileStepNormalCount = 2048;
    c.ProfileBasetime = 0;  // every profile leaves: the worst case
    c.TxMaxCount = max_open;
    // Published before anything is built, so a component that reads the configuration in its
    // constructor already sees these values.
    conf.Publish(c);
    normalizer = std::make_unique<ServiceURLPatternDetector>(conf, clock);
    httpc = std::make_unique<URLPatternDetector>(conf);
    alerts = std::make_unique<alert::HitMapAlert>(conf, clock);
    // Dereferences alerts, which therefore has to exist by this point.
    service = std::make_unique<meter::MeterService>(conf, identity, clock, *alerts);
    users = std::make_unique<meter::MeterUsers>(conf, clock);
    status = std::make_unique<meter::MeterStatus>(conf);
    meterSql = std::make_unique<meter::MeterSQL>(conf);
    meterHttpc = std::make_unique<meter::MeterHTTPC>(conf);
    tables = std::make_unique<stat::Tables>(sink, conf, clock);
    appCtx = std::make_unique<appctx::AppCtxStatCollector>(sink, conf, identity, clock);
    sql = std::make_unique<SqlCaches>(sink, conf);
    pool = std::make_unique<TraceContextPool>(conf, CollectorPeers{});
    queue = std::make_unique<ProfileQueue>(conf);
    StepPeers sp;
    sp.sink = &sink;
    sp.identity = &identity;
    sp.sql = sql.get();
    sp.httpcNormalizer = httpc.get();
    sp.meterSql = meterSql.get();
    sp.meterHttpc = meterHttpc.get();
    // These three point at members inside the Tables object, so tables must not be replaced while
    // handlers is alive.
    sp.statSql = &tables->Sql;
    sp.statHttpc = &tables->Httpc;
    sp.statError = &tables->Error;
    handlers = std::make_unique<StepHandlers>(sp);
    TxPeers p;
    p.clock = &clock;
    p.sink = &sink;
    p.config = &conf;
    p.identity = &identity;
    p.pool = pool.get();
    p.normalizer = normalizer.get();
    p.service = service.get();
    p.users = users.get();
    p.status = status.get();
    p.connPool = &connPool;
    p.statStatus = &tables->Status;
    p.appCtx = appCtx.get();
    // Looks the queue up on each call instead of fixing a pointer. Capturing this is sound because
    // the rig can be neither copied nor moved: it has unique_ptr members and a declared
    // destructor.
    p.profileQueue = [this] { return queue.get(); };
    p.steps = handlers.get();
    mgr = std::make_unique<TraceContextManager>(p);
    ProfilePeers pp;
    pp.clock = &clock;
    pp.sink = &sink;
    pp.config = &conf;
    pp.identity = &identity;
    // The sender refers to both the queue and the manager, which is why it is built last.
    pp.queue = queue.get();
    pp.manager = mgr.get();
    pp.tables = tables.get();
    pp.sql = sql.get();
    sender = std::make_unique<ProfileSender>(pp);
  }
  // Users go before what they use: the sender points at the manager and the queue, and the
  // manager's callback reads the queue. The remaining members then fall in reverse order of
  // declaration, handlers first.
  ~TracerRig() {
    sender.reset();
    mgr.reset();
    queue.reset();
  }

  // A reference to the shared default clock, which the rig does not own.
  const dateutil::Clock& clock = dateutil::DefaultClock();
  // The members held by value are declared ahead of the unique_ptr members, so they are destroyed
  // after the components that refer to them.
  NullSink sink;
  TracerConfigStore conf;
  IdentityStore identity;
  meter::MeterConnPool connPool;
  std::unique_ptr<ServiceURLPatternDetector> normalizer;
  std::unique_ptr<URLPatternDetector> httpc;
  std::unique_ptr<alert::HitMapAlert> alerts;
  std::unique_ptr<meter::MeterService> service;
  std::unique_ptr<meter::MeterUsers> users;
  std::unique_ptr<meter::MeterStatus> status;
  std::unique_ptr<meter::MeterSQL> meterSql;
  std::unique_ptr<meter::MeterHTTPC> meterHttpc;
  // Declared before handlers, mgr and sender, which keep pointers to it or into it, so it outlives
  // them at teardown.
  std::unique_ptr<stat::Tables> tables;
  std::unique_ptr<appctx::AppCtxStatCollector> appCtx;
  std::unique_ptr<SqlCaches> sql;
  std::unique_ptr<TraceContextPool> pool;
  std::unique_ptr<ProfileQueue> queue;
  std::unique_ptr<StepHandlers> handlers;
  std::unique_ptr<TraceContextManager> mgr;
  std::unique_ptr<ProfileSender> sender;
};

}  // namespace vondle::benchsupport

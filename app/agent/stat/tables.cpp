/*
 * Builds the statistics tables over one shared sink and flushes or empties them one after another,
 * keeping each table's exceptions apart. The process-wide set is made once from the process seams.
 * Each accessor at the end goes through GetInstanceTables, so the first use of a table also starts
 * the timing sender, whose thread then calls SendAll or ClearAll. The sender takes its tables from
 * detail::ProcessTables, which does not start it, so the two singletons never wait on each other's
 * construction.
 */
#include "app/agent/stat/tables.h"

#include <exception>

#include "app/agent/stat/timing_sender.h"
#include "app/agent/trace/seams.h"
#include "app/util/logutil/logutil.h"

namespace vondle::stat {

Tables::Tables(data::Sink& sink, const trace::TracerConfigSource& config,
               const dateutil::Clock& clock)
    : Tranx(sink, config),
      Domain(sink, config),
      MtCaller(sink, config),
      Login(sink, config),
      Referer(sink, config),
      Sql(sink, config),
      Httpc(sink, config),
      Error(sink, clock),
      RemoteIp(sink),
      RemoteIPURL(sink, config),
      UserAgent(sink),
      Status(sink, config),
      Gateway(sink, config) {}

// The callbacks hold a bare this, so the object must live as long as the registry may call them.
// The process's tables meet this because they are never deleted.
void Tables::RegisterObservers(trace::ConfObserverRegistry& registry) {
  registry.AddConfObserver("StatTranx", [this] { Tranx.Run(); });
  registry.AddConfObserver("StatSql", [this] { Sql.Run(); });
  registry.AddConfObserver("StatHttpc", [this] { Httpc.Run(); });
}

namespace {

// Runs one table's part of a flush; a fault is that table's alone.
template <class F>
void Guarded(F&& f) noexcept {
  try {
    f();
  } catch (const std::exception& e) {
    logutil::Println("KX541", "TimingSender run:for: ", e);
  } catch (...) {
    // Without this branch, a thrown value not derived from std::exception would leave a noexcept
    // function and end the process through std::terminate.
    logutil::Println("KX541", "TimingSender run:for: ", "unknown fault");
  }
}

}  // namespace

// If Sql.Send throws, for example, the fault is logged and Httpc through Gateway still get the
// same now.
void Tables::SendAll(int64_t now) noexcept {
  Guarded([&] { Tranx.Send(now); });
  Guarded([&] { Domain.Send(now); });
  Guarded([&] { MtCaller.Send(now); });
  Guarded([&] { Login.Send(now); });
  Guarded([&] { Referer.Send(now); });
  Guarded([&] { Sql.Send(now); });
  Guarded([&] { Httpc.Send(now); });
  Guarded([&] { Error.Send(now); });
  Guarded([&] { RemoteIp.Send(now); });
  Guarded([&] { RemoteIPURL.Send(now); });
  Guarded([&] { UserAgent.Send(now); });
  Guarded([&] { Status.Send(now); });
  Guarded([&] { Gateway.Send(now); });
}

void Tables::ClearAll() noexcept {
  Guarded([&] { Tranx.Clear(); });
  Guarded([&] { Domain.Clear(); });
  Guarded([&] { MtCaller.Clear(); });
  Guarded([&] { Login.Clear(); });
  Guarded([&] { Referer.Clear(); });
  Guarded([&] { Sql.Clear(); });
  Guarded([&] { Httpc.Clear(); });
  Guarded([&] { Error.Clear(); });
  Guarded([&] { RemoteIp.Clear(); });
  Guarded([&] { RemoteIPURL.Clear(); });
  Guarded([&] { UserAgent.Clear(); });
  Guarded([&] { Status.Clear(); });
  Guarded([&] { Gateway.Clear(); });
}

namespace detail {

Tables& ProcessTables() {
  // The static's initializer runs once even when several threads arrive together; the others wait
  // for it, so the observers are registered once.
  static Tables* const t = [] {
    const trace::TracerSeams& s = trace::ProcessSeams();
    auto* p = new Tables(*s.sink, *s.config, *s.clock);
    p->RegisterObservers(*s.observers);
    return p;
  }();
  return *t;
}

}  // namespace detail

Tables& GetInstanceTables() {
  // The tables are made before the sender that flushes them. The sender's initializer must not
  // call this function, or it would re-enter its own static initialization.
  Tables& t = detail::ProcessTables();
  GetInstanceTimingSender();
  return t;
}

StatTranx& GetInstanceStatTranx() { return GetInstanceTables().Tranx; }
StatTranxDomain& GetInstanceStatTranxDomain() { return GetInstanceTables().Domain; }
StatTranxMtCaller& GetInstanceStatTranxMtCaller() { return GetInstanceTables().MtCaller; }
StatTranxLogin& GetInstanceStatTranxLogin() { return GetInstanceTables().Login; }
StatTranxReferer& GetInstanceStatTranxReferer() { return GetInstanceTables().Referer; }
StatSql& GetInstanceStatSql() { return GetInstanceTables().Sql; }
StatHttpc& GetInstanceStatHttpc() { return GetInstanceTables().Httpc; }
StatError& GetInstanceStatError() { return GetInstanceTables().Error; }
StatRemoteIp& GetInstanceStatRemoteIp() { return GetInstanceTables().RemoteIp; }
StatRemoteIPURL& GetInstanceStatRemoteIPURL() { return GetInstanceTables().RemoteIPURL; }
StatUserAgent& GetInstanceStatUserAgent() { return GetInstanceTables().UserAgent; }
StatTranxStatus& GetInstanceStatTranxStatus() { return GetInstanceTables().Status; }
StatTranxGateway& GetInstanceStatTranxGateway() { return GetInstanceTables().Gateway; }

}  // namespace vondle::stat

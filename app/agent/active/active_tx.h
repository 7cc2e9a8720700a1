// ActiveTx: the running transactions for the server and the profilers.
//
// Stack dumps (SendActiveStack1 for binary reports, SendActiveStack for text
// reports): the transaction is looked up and, under ctxLock, counted
// (ProfileActive + 1) and given an active-stack step at the tail of its
// profile (AddTail); the ActiveStackPack is built and sent after the lock
// is released, its lines announced as stack texts (kind 7). A report for a
// transaction that is not open is dropped silently. At most
// trace_active_callstack_depth lines (a negative depth counts as 0) are
// kept; application types 4 and 21 keep the stack's order, every other type
// reverses it.
//
// GetActiveTxList copies a plain summary of each open transaction under
// ctxLock (ForEachOpen, table order) and builds the 18 parallel lists
// outside it. GetCurrentStackDetail copies one transaction's summary under
// ctxLock and builds the map outside.
//
// The context's HTTP content type, outgoing URL and active HTTP-call hash
// are not tracked by this tracer, so "httpContentType" and "httpURL" never
// appear and "act_httpc" is 0 in the list and absent from the detail.
//
// Thread safety: every operation may be called from any thread; the class
// keeps no state of its own beyond its peers.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/agent/active/active_stacks.h"
#include "app/agent/data/sink.h"
#include "app/agent/trace/trace_context_manager.h"
#include "app/agent/trace/tracer_config.h"
#include "commonlib/util/dateutil/clock.h"

namespace vondle::active {

// The 18 lists of the active answer, in their order.
inline constexpr std::string_view kActiveListKeys[] = {
    "time",       "tx_hash",   "tx_name",  "profile", "ip",       "userid",
    "wclientId",  "elapsed",   "cputime",  "malloc",  "sqlCount", "sqlTime",
    "httpcCount", "httpcTime", "threadId", "act_dbc", "act_sql",  "act_httpc"};

// What the list and the detail read of one open transaction, copied under
// ctxLock.
struct ActiveSummary {
  int32_t ServiceHash = 0;
  size_t NameAt = 0;  // the service name in ActiveSummaries::names
  size_t NameLen = 0;
  int64_t ProfileSeq = 0;
  int32_t RemoteIp = 0;
  int64_t WClientId = 0;
  int64_t StartTime = 0;
  int64_t Cpu = 0;
  int64_t Malloc = 0;
  int32_t SqlCount = 0;
  int32_t SqlTime = 0;
  int32_t FetchCount = 0;
  int64_t FetchTime = 0;
  int32_t HttpcCount = 0;
  int32_t HttpcTime = 0;
  int64_t ThreadId = 0;
  int32_t ActiveDbc = 0;
  int32_t ActiveSqlhash = 0;
  int64_t Mtid = 0;
  int32_t Mdepth = 0;
  int64_t McallerTxid = 0;
  int64_t McallerPcode = 0;
};
struct ActiveSummaries {
  std::vector<ActiveSummary> rows;  // table order
  std::string names;
};

class ActiveTx final : public ActiveStacks {
 public:
  // All must outlive the object.
  ActiveTx(trace::TraceContextManager& tx, data::Sink& sink,
           const trace::TracerConfigSource& config, const dateutil::Clock& clock);
  ActiveTx(const ActiveTx&) = delete;
  ActiveTx& operator=(const ActiveTx&) = delete;

  void SendActiveStack1(const udp::UdpPackPtr& pack) override;
  void SendActiveStack(int64_t txid, std::string_view stack) override;
  std::shared_ptr<value::MapValue> GetActiveTxList() override;
  std::shared_ptr<value::MapValue> GetCurrentStackDetail(int64_t txid,
                                                         std::string_view stack) override;

  // The summaries of the open transactions, copied under ctxLock (the only
  // part of GetActiveTxList that holds it).
  void CopyOpen(ActiveSummaries& out);

 private:
  struct Report {
    int64_t txid = 0;
    bool binary = false;
    int64_t time = 0;  // binary: the report's time
    int32_t index = -1;
    int32_t parent = -1;
    std::string_view stack;
  };
  void dump(const Report& r);

  trace::TraceContextManager& tx_;
  data::Sink& sink_;
  const trace::TracerConfigSource& config_;
  const dateutil::Clock& clock_;

  // Lock order: listMu_, then ctxLock.
  std::mutex listMu_;
  ActiveSummaries scratch_;  // guarded by listMu_
};

// The process's views over GetTraceContextManager() and the process seams;
// never destroyed. Boot hands them to the dispatcher (stack reports and
// details) and to the control handler (the active list).
ActiveStacks& GetActiveStacks();

}  // namespace vondle::active

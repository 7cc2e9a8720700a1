// Where TxPut hands the step packs (connection, SQL, HTTP call, error,
// message, method, secure message, SQL parameters, result set, web socket).
//
// The step handlers implement it; until they are installed TxPut ignores
// step packs. A handler is called under the tracer's context lock with the
// open context of the pack's transaction, or with none when the transaction
// is not open (the statistics-only path: also the path of the ids that were
// dropped at their start).
//
// Thread safety: called from every thread that calls TxPut, one call at a
// time (the context lock serialises them).
#pragma once

#include "app/agent/trace/tracer_config.h"
#include "commonlib/lang/pack/udp/udp_pack.h"

namespace vondle::trace {

class TraceContext;

class StepHandler {
 public:
  virtual ~StepHandler() = default;
  // REQUIRES: the context lock held. ctx is null when the transaction is not
  // open. Must not call TxPut; faults reach TxPut's caller.
  virtual void ProfileStepLocked(const TracerConfig& conf, const udp::UdpPackPtr& pack,
                                 TraceContext* ctx) = 0;
};

}  // namespace vondle::trace

// The running transactions as the other layers see them: the stacks the
// profilers report, the list of open transactions and one transaction's
// detail.
//
// The dispatcher (stack reports, stack details) and the control handler
// (the active list) sit above the tracer and reach these views only through
// this interface; boot hands them the process's implementation. Tests give a
// recording fake.
//
// Thread safety: every operation may be called from any thread at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "commonlib/lang/pack/udp/udp_pack.h"
#include "commonlib/lang/value/map_value.h"

namespace vondle::active {

class ActiveStacks {
 public:
  virtual ~ActiveStacks() = default;

  // A binary stack report (type 39); packs of any other kind are ignored.
  // The caller keeps the pack.
  virtual void SendActiveStack1(const udp::UdpPackPtr& pack) = 0;
  // A text stack report (type 40) of one transaction.
  virtual void SendActiveStack(int64_t txid, std::string_view stack) = 0;
  // The open transactions as parallel lists (the control handler's
  // "active" answer).
  virtual std::shared_ptr<value::MapValue> GetActiveTxList() = 0;
  // The detail of one open transaction with its current stack (the
  // "detail" of a profiler's answer to a stack request).
  virtual std::shared_ptr<value::MapValue> GetCurrentStackDetail(int64_t txid,
                                                                 std::string_view stack) = 0;
};

}  // namespace vondle::active

// What the profiler channel's dispatcher hands transaction packs to.
//
// The dispatcher sits in a higher layer than the tracer, so it reaches the
// tracer only through this interface, which boot registers (the process's
// TraceContextManager implements it). Tests give a recording fake.
//
// Thread safety: every operation may be called from any thread at once.
#pragma once

#include <cstdint>
#include <string_view>

#include "commonlib/lang/pack/udp/udp_pack.h"

namespace vondle::trace {

class TxSink {
 public:
  virtual ~TxSink() = default;

  // One transaction pack (types 1, 2, 4, 7, 10 to 16, 254, 255; others are
  // ignored), handled whole under the tracer's context lock. The caller
  // keeps the pack and releases it when this returns. Faults raised while
  // handling it reach the caller (which logs them under its own code); the
  // lock is released and every context taken for the pack is returned.
  virtual void TxPut(const udp::UdpPackPtr& pack) = 0;
  // Whether the transaction is open, or was dropped at its start (its step
  // packs then go through TxPut at once, and must not be parked).
  virtual bool ContainsTxid(int64_t txid) const = 0;
  // One connection-pool report of a profiler process (type-42 datagram).
  // Never blocks.
  virtual void AddDBConnPool(int32_t pid, std::string_view url, int32_t active, int32_t idle) = 0;
};

}  // namespace vondle::trace

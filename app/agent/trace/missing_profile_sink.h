// Where the profiler channel's dispatcher parks the step and end packs of a
// transaction whose start has not arrived yet, and how it asks for their
// replay once the start came.
//
// The dispatcher sits above the tracer, so it reaches the missing-profile
// collector only through this interface; boot hands it the process's
// collector. Tests give a recording fake.
//
// Thread safety: every operation may be called from any thread at once.
#pragma once

#include <cstdint>

#include "commonlib/lang/pack/udp/udp_pack.h"

namespace vondle::trace {

class MissingProfileSink {
 public:
  virtual ~MissingProfileSink() = default;

  // Parks one pack of a transaction that is not open. The collector owns the
  // pack from here on and returns it to its pool, whatever becomes of it.
  virtual void Add(int64_t txid, udp::UdpPackPtr pack) = 0;
  // The transaction's start has just been handled: replays its parked packs
  // (through the tracer) before the caller handles any later pack.
  virtual void AddTxid(int64_t txid) = 0;
  // Whether packs of the transaction are parked.
  virtual bool ContainsTxid(int64_t txid) const = 0;
};

}  // namespace vondle::trace

// What a step collector reads of the transaction that owns it.
//
// The transaction context derives from CollectorOwner, so these are its own
// fields; tests give a plain CollectorOwner. A collector keeps a plain
// pointer to its owner (the owner holds the collector, so it always outlives
// it) and reads the fields only while it ships a chunk or a child, inside an
// operation that the owner's caller runs under the tracer's context lock.
//
// Thread safety: none of its own; guarded by the tracer's context lock.
#pragma once

#include <cstdint>
#include <string>

namespace vondle::trace {

struct CollectorOwner {
  int64_t Txid = 0;
  // Epoch ms: the profiler's start time of the transaction (host clock).
  int64_t StartTime = 0;
  std::string ServiceName;
  // The running counters, copied into each virtual child as they stand.
  int32_t SqlCount = 0;
  int32_t SqlTime = 0;
  int32_t RsCount = 0;  // rows fetched
  int64_t RsTime = 0;   // fetch time (ms)
  int32_t HttpcCount = 0;
  int32_t HttpcTime = 0;
  int32_t DbcTime = 0;
};

}  // namespace vondle::trace

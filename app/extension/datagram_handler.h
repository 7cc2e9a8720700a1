// The seam between the profiler channel's workers and the dispatcher that
// splits a datagram into profiler packs.
//
// A datagram is the owned copy of exactly the bytes one receive returned
// (empty for a zero-length datagram). The workers hand each one, in the
// order the listener received them, to the handler that boot registers:
// the main workers to Process, under the channel's managerLock; the
// overflow workers (queue mode) to ProcessTxEnds, under its overflowLock.
// The two may therefore run at the same time on different threads, but
// neither runs twice at once.
//
// A fault that leaves a handler is caught by the worker, logged (KX612 or
// KX612-05) and the next datagram follows.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace vondle::extension {

using Datagram = std::vector<uint8_t>;

class DatagramHandler {
 public:
  virtual ~DatagramHandler() = default;
  // Every item of the datagram (main workers; only while transaction_enabled).
  virtual void Process(std::span<const uint8_t> datagram) = 0;
  // The transaction ends of a datagram that the main queue overflowed.
  virtual void ProcessTxEnds(std::span<const uint8_t> datagram) = 0;
};

// A handler that does nothing (until boot registers the dispatcher).
class NoopDatagramHandler final : public DatagramHandler {
 public:
  void Process(std::span<const uint8_t>) override {}
  void ProcessTxEnds(std::span<const uint8_t>) override {}
};

}  // namespace vondle::extension

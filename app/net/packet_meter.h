// Seam: where the TCP session reports the bytes it has written to the
// collection server, for the agent's self meter.
//
// The session takes a PacketMeter (boot hands it the tracer's self meter;
// tests hand it a fake), so that this layer never includes the tracer's
// headers. The session calls AddMeterSelfPacket after each flush with the
// bytes flushed (0 for a failed one), only while meter_self_enabled is on.
//
// Calls come from the sender threads, several at once; implementations are
// safe to call from any thread, take a short lock at most and never throw.
#pragma once

#include <cstdint>

namespace vondle::net {

class PacketMeter {
 public:
  virtual ~PacketMeter() = default;
  virtual void AddMeterSelfPacket(int64_t bytes) noexcept = 0;
};

}  // namespace vondle::net

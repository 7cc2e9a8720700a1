// Seam: the agent's own traffic, processor and memory history, as the
// control handler answers the agent-statistics command ("stat").
//
// The control handler takes a SelfStatSource (boot hands it the process's
// MeterSelf; tests hand it a fake). Called on the control thread; the
// implementation locks itself.
#pragma once

#include <memory>

#include "commonlib/lang/value/map_value.h"

namespace vondle::meter {

class SelfStatSource {
 public:
  virtual ~SelfStatSource() = default;
  // A new map with nine lists, in this order: "packetTime", "packet",
  // "packetMax" (KiB per window), "cpuTime", "cpu", "cpuMax" (percent, float
  // values), "memTime", "mem", "memMax" (KiB); each list runs from the
  // oldest window kept to the newest. Never null.
  virtual std::shared_ptr<value::MapValue> GetMeterSelfStat() = 0;
};

}  // namespace vondle::meter

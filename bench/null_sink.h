// A sink that drops what it is given, for the benchmarks whose figures are
// the component's own work: the real data layer only queues a pack.
#pragma once

#include <cstdint>
#include <string_view>

#include "app/agent/data/sink.h"

namespace vondle::benchsupport {

class NullSink final : public data::Sink {
 public:
  void Send(pack::PackPtr) override {}
  void SendFlush(pack::PackPtr, bool) override {}
  void SendProfile(pack::PackPtr) override {}
  void SendTagCount(pack::PackPtr, bool) override {}
  void Sent(pack::PackPtr) override {}
  void SendEvent(pack::PackPtr) override {}
  void SendSecureFlush(pack::PackPtr, bool) override {}
  void SendHide(pack::PackPtr) override {}
  void SendHideFlush(pack::PackPtr, bool) override {}
  void SendProfilePlain(pack::PackPtr) override {}
  void AddBatch(pack::PackPtr) override {}
  void SendText(uint8_t, std::string_view) override {}
  void SendHashText(uint8_t, int32_t, std::string_view) override {}
  bool AddHashText(uint8_t, int32_t, std::string_view) override { return true; }
};

}  // namespace vondle::benchsupport

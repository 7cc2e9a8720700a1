// The sink the agent uses until the data layer exists: every pack and text
// is dropped, with a debug line naming what was dropped.
//
// Thread safety: stateless; callable from any thread.
#pragma once

#include "app/agent/data/sink.h"

namespace vondle::boot {

class DiscardSink final : public data::Sink {
 public:
  void Send(pack::PackPtr p) override { Drop("Send", p); }
  void SendFlush(pack::PackPtr p, bool) override { Drop("SendFlush", p); }
  void SendProfile(pack::PackPtr p) override { Drop("SendProfile", p); }
  void SendTagCount(pack::PackPtr p, bool) override { Drop("SendTagCount", p); }
  void Sent(pack::PackPtr p) override { Drop("Sent", p); }
  void SendEvent(pack::PackPtr p) override { Drop("SendEvent", p); }
  void SendSecureFlush(pack::PackPtr p, bool) override { Drop("SendSecureFlush", p); }
  void SendHide(pack::PackPtr p) override { Drop("SendHide", p); }
  void SendHideFlush(pack::PackPtr p, bool) override { Drop("SendHideFlush", p); }
  void SendProfilePlain(pack::PackPtr p) override { Drop("SendProfilePlain", p); }
  void AddBatch(pack::PackPtr p) override { Drop("AddBatch", p); }
  void SendText(uint8_t, std::string_view) override {}
  void SendHashText(uint8_t, int32_t, std::string_view) override {}
  bool AddHashText(uint8_t, int32_t, std::string_view) override { return false; }

 private:
  static void Drop(const char* op, const pack::PackPtr& p);
};

// The process's discarding sink (never destroyed).
DiscardSink& GetDiscardSink();

}  // namespace vondle::boot

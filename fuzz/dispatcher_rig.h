// The dispatcher over seams that keep nothing, for the datagram fuzz targets.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "app/agent/config/config.h"
#include "app/extension/dispatcher.h"
#include "app/util/logutil/logutil.h"

namespace vondle::fuzzrig {

// Packs arrive by value, so each one is freed as its call returns and nothing builds up over a
// long run.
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
  // Answers true for every text, repeats included, since no record of earlier hashes is kept.
  bool AddHashText(uint8_t, int32_t, std::string_view) override { return true; }
};

// One object stands in for five interfaces, which is why the rig passes it five times in a row to
// the dispatcher's seams.
class NullTracer final : public trace::TxSink,
                         public trace::MissingProfileSink,
                         public active::ActiveStacks,
                         public meter::LLMCounter,
                         public meter::ExtHttpcReport {
 public:
  void TxPut(const udp::UdpPackPtr&) override {}
  // Odd ids count as open, so that both the put and the park are reached.
  bool ContainsTxid(int64_t txid) const override { return (txid & 1) != 0; }
  void AddDBConnPool(int32_t, std::string_view, int32_t, int32_t) override {}
  void Add(int64_t, udp::UdpPackPtr) override {}
  void AddTxid(int64_t) override {}
  void SendActiveStack1(const udp::UdpPackPtr&) override {}
  void SendActiveStack(int64_t, std::string_view) override {}
  std::shared_ptr<value::MapValue> GetActiveTxList() override {
    // Hands back a new empty map on each call, so a caller gets a valid object that it shares with
    // nobody.
    return std::make_shared<value::MapValue>();
  }
  std::shared_ptr<value::MapValue> GetCurrentStackDetail(int64_t, std::string_view) override {
    return std::make_shared<value::MapValue>();
  }
  void Add(int64_t) override {}
  void SetExtHttpc(int32_t, int32_t, std::span<const int16_t>) override {}
};

// Members are built in the order they are declared, not the order of the initialiser list. The
// dispatcher is declared last because its seams are made from the config, sink, tracer and stats,
// which must exist by then and outlive it.
struct Rig {
  Rig()
      : config(agentconfig::ConfigFromText("", 1)),
        stats(4),
        dispatcher(extension::DispatcherSeams{config, sink, tracer, tracer, tracer, tracer, tracer,
                                              stats, [](const std::vector<std::string>&) {}}) {
    // Turns off log output to stdout.
    logutil::SetLogStdoutEnabled(false);
  }
  agentconfig::StaticConfigSource config;
  NullSink sink;
  NullTracer tracer;
  queue::Channel<extension::ActiveStats> stats;
  extension::Dispatcher dispatcher;
};

// Creates the rig on first use and never deletes it, so no destructor runs at exit. All inputs in
// a process go through the same dispatcher, and any state it keeps carries over from one to the
// next.
inline Rig& GetRig() {
  static Rig* const rig = new Rig();
  return *rig;
}

}  // namespace vondle::fuzzrig

// Dispatcher: cuts each profiler datagram into items and hands every item to
// its consumer: transaction packs to the tracer (or, when their transaction
// is not open yet, to the missing-profile collector), the profilers' text
// replies to the meters, the active views and the server, and relayed
// server packs to the data layer.
//
// A datagram is items back to back: type (1 byte), version (int32), body
// length L (int32), then L body bytes, big-endian; the first 8 body bytes
// are read as the item's transaction id whatever its type. An item is a
// view into the datagram (UdpData), never a copy.
//
// Framing: fewer than 17 bytes left ends the datagram with the short-header
// line; a length that is negative or reaches past the end ends it too
// (KX619), since nothing after a bad length can be trusted to be an item
// boundary. A fault while dispatching one item is logged (KX619, KX612-05 in
// the overflow variant) and the next item follows.
//
// Thread safety: Process and ProcessTxEnds may run at the same time on two
// threads (the channel runs each under its own lock); the dispatcher keeps
// no state between datagrams, and its seams are safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/agent/active/active_stacks.h"
#include "app/agent/config/config.h"
#include "app/agent/counter/meter/dispatcher_meters.h"
#include "app/agent/data/sink.h"
#include "app/agent/trace/missing_profile_sink.h"
#include "app/agent/trace/tx_sink.h"
#include "app/extension/datagram_handler.h"
#include "app/extension/extension.h"
#include "commonlib/lang/pack/param_pack.h"
#include "commonlib/util/queue/channel.h"

namespace vondle::extension {

// One item as cut out of a datagram.
struct UdpData {
  uint8_t Type = 0;
  int32_t Ver = 0;
  int32_t Len = 0;
  std::span<const uint8_t> Data;  // the body, a view into the datagram
  int64_t Txid = 0;
};

// The 9-byte item head plus the 8-byte transaction id.
inline constexpr size_t kItemHeadBytes = 17;

// What one step of the cut found.
enum class CutResult { kItem, kEnd, kShort, kBadLength };

// Cuts the item at *off of `datagram`; on kItem fills `item` and moves *off
// past it. kEnd when *off is at the end; kShort when fewer than 17 bytes
// remain; kBadLength when the length is negative or reaches past the end
// (off then stands 9 bytes after the item's start).
CutResult CutItem(std::span<const uint8_t> datagram, size_t* off, UdpData* item) noexcept;

// The seams the dispatcher reaches, all kept by reference and owned by the
// caller for the dispatcher's whole life.
struct DispatcherSeams {
  agentconfig::ConfigSource& config;
  data::Sink& sink;
  trace::TxSink& tx;
  trace::MissingProfileSink& missing;
  active::ActiveStacks& stacks;
  meter::LLMCounter& llm;
  meter::ExtHttpcReport& httpc;
  queue::Channel<ActiveStats>& active_stats;
  // The .NET module list of a type-30 answer to request 101 (application
  // types 7 and 22). Empty: dotnet::SendModuleDependency.
  std::function<void(const std::vector<std::string>&)> module_dependency = {};
};

class Dispatcher final : public DatagramHandler {
 public:
  explicit Dispatcher(DispatcherSeams seams);
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  void Process(std::span<const uint8_t> datagram) override;
  void ProcessTxEnds(std::span<const uint8_t> datagram) override;

  // The reply decoders (position is where the text fields start; 0 at
  // every call site). Each raises on a body it cannot read.
  void ParseParam(const UdpData& item, size_t position);
  // Fills `pack` from the answer's list: "detail" for id 26, "module" for
  // id 101, nothing for any other id. Raises when the list is too short.
  void ParseMapValue(pack::ParamPack& pack, const std::vector<std::string>& list);
  void ParseActiveStack(const UdpData& item, size_t position);
  void ParseActiveStats(const UdpData& item, size_t position);
  void ParseDBConnPool(const UdpData& item, size_t position);

 private:
  void Dispatch(const UdpData& item, const agentconfig::Config& cfg);
  void Relay(const UdpData& item);

  DispatcherSeams seams_;
};

// The tracer-side seams of the process's dispatcher; a null one is served
// by the process's CountingStandIn.
struct TracerSides {
  trace::TxSink* tx = nullptr;
  trace::MissingProfileSink* missing = nullptr;
  active::ActiveStacks* stacks = nullptr;
};

// Makes the process's dispatcher (once; never destroyed) over `sink`, the
// given sides, the process's LLM and active-transaction meters and
// ActiveStatsChan, and registers it with SetDatagramHandler. Boot calls it
// before StartUdp.
Dispatcher& RegisterProcessDispatcher(data::Sink& sink, TracerSides sides = {});

}  // namespace vondle::extension

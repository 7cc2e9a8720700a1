// Recording fakes of the seams the profiler-channel dispatcher reaches: the
// tracer's TxSink, the missing-profile collector, the active stacks and the
// two meters, each keeping every call in order.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/agent/active/active_stacks.h"
#include "app/agent/counter/meter/dispatcher_meters.h"
#include "app/agent/trace/missing_profile_sink.h"
#include "app/agent/trace/tx_sink.h"
#include "commonlib/lang/pack/udp/abstract_pack.h"
#include "commonlib/lang/value/basic_values.h"

namespace vondle::fake {

// One call that reached a fake: who, the pack type (or 0) and the id.
struct SeamCall {
  // Lets a call be written as a short brace list; omitted trailing fields are empty or zero.
  SeamCall(std::string w, int t = 0, int64_t id = 0, std::string s = {}, int32_t x = 0,
           int32_t y = 0)
      : what(std::move(w)), type(t), txid(id), text(std::move(s)), a(x), b(y) {}
  std::string what;  // "TxPut", "Add", "AddTxid", "Pool", "Stack1", "Stack", "Detail"
  int type = 0;
  // Holds the pid instead for a "Pool" call.
  int64_t txid = 0;
  std::string text;  // URL, stack
  // The active and idle connection counts of a "Pool" call, otherwise zero.
  int32_t a = 0, b = 0;
  // Compares all fields, so an expected call must also match those its kind leaves at their
  // defaults.
  bool operator==(const SeamCall&) const = default;
};

// One object plays three seams so that their calls land in a single list, and a test can check the
// order across them. Ids marked open and ids parked are kept apart from that list.
class RecordingTracerSeams final : public trace::TxSink,
                                   public trace::MissingProfileSink,
                                   public active::ActiveStacks {
 public:
  // TxSink
  void TxPut(const udp::UdpPackPtr& p) override { Push({"TxPut", p->GetPackType(), TxidOf(p)}); }
  // This one override serves both bases that declare ContainsTxid, and answers from the ids given
  // to Open. Where the parked ids are meant, hand out a ParkedView instead.
  bool ContainsTxid(int64_t txid) const override {
    std::lock_guard<std::mutex> g(mu_);
    return open_.count(txid) != 0;
  }
  void AddDBConnPool(int32_t pid, std::string_view url, int32_t active, int32_t idle) override {
    Push({"Pool", 0, pid, std::string(url), active, idle});
  }
  // MissingProfileSink (its ContainsTxid answers through `parked`)
  void Add(int64_t txid, udp::UdpPackPtr p) override {
    // Push takes mu_ itself and the mutex is not recursive, so it must finish before the lock
    // below. Between the two, another thread can see the call in Calls() while ParkedContains is
    // still false.
    Push({"Add", p->GetPackType(), txid});
    std::lock_guard<std::mutex> g(mu_);
    parked_.insert(txid);
  }
  // Records the call but parks nothing, so ParkedContains does not change.
  void AddTxid(int64_t txid) override { Push({"AddTxid", 0, txid}); }
  bool ParkedContains(int64_t txid) const {
    std::lock_guard<std::mutex> g(mu_);
    return parked_.count(txid) != 0;
  }
  // ActiveStacks
  void SendActiveStack1(const udp::UdpPackPtr& p) override {
    Push({"Stack1", p->GetPackType(), TxidOf(p)});
  }
  void SendActiveStack(int64_t txid, std::string_view stack) override {
    Push({"Stack", 0, txid, std::string(stack)});
  }
  // Leaves no entry in the call list; each caller gets a fresh empty map.
  std::shared_ptr<value::MapValue> GetActiveTxList() override {
    return std::make_shared<value::MapValue>();
  }
  // Echoes the stack back under "stack", so a test can follow the text from request to answer.
  std::shared_ptr<value::MapValue> GetCurrentStackDetail(int64_t txid,
                                                         std::string_view stack) override {
    Push({"Detail", 0, txid, std::string(stack)});
    auto m = std::make_shared<value::MapValue>();
    m->PutString("stack", std::string(stack));
    return m;
  }

  void Open(int64_t txid) {
    std::lock_guard<std::mutex> g(mu_);
    open_.insert(txid);
  }
  std::vector<SeamCall> Calls() const {
    std::lock_guard<std::mutex> g(mu_);
    return calls_;
  }

 private:
  // Yields 0 for a pack not derived from AbstractPack. The callers also read the pack type through
  // the pointer, so it must not be null.
  static int64_t TxidOf(const udp::UdpPackPtr& p) {
    auto* a = dynamic_cast<const udp::AbstractPack*>(p.get());
    return a ? a->Txid : 0;
  }
  // Must be called without mu_ held.
  void Push(SeamCall c) {
    std::lock_guard<std::mutex> g(mu_);
    calls_.push_back(std::move(c));
  }
  mutable std::mutex mu_;
  std::vector<SeamCall> calls_;  // guarded by mu_
  std::set<int64_t> open_;       // guarded by mu_
  std::set<int64_t> parked_;     // guarded by mu_
};

// The missing-profile side answering from what it parked.
class ParkedView final : public trace::MissingProfileSink {
 public:
  // Keeps a reference, so the recorder must outlive the view.
  explicit ParkedView(RecordingTracerSeams& r) : r_(r) {}
  void Add(int64_t txid, udp::UdpPackPtr p) override { r_.Add(txid, std::move(p)); }
  void AddTxid(int64_t txid) override { r_.AddTxid(txid); }
  bool ContainsTxid(int64_t txid) const override { return r_.ParkedContains(txid); }

 private:
  RecordingTracerSeams& r_;
};

// The two meters fill separate lists, so the order between an Add and a SetExtHttpc is not kept.
class RecordingMeters final : public meter::LLMCounter, public meter::ExtHttpcReport {
 public:
  struct Httpc {
    int32_t host, count;
    std::vector<int16_t> list;
    bool operator==(const Httpc&) const = default;
  };
  void Add(int64_t n) override {
    std::lock_guard<std::mutex> g(mu_);
    llm_.push_back(n);
  }
  void SetExtHttpc(int32_t host, int32_t count, std::span<const int16_t> list) override {
    std::lock_guard<std::mutex> g(mu_);
    // Copies the list, because a span does not own the caller's elements.
    httpc_.push_back({host, count, {list.begin(), list.end()}});
  }
  std::vector<int64_t> Llm() const {
    std::lock_guard<std::mutex> g(mu_);
    return llm_;
  }
  std::vector<Httpc> HttpcCalls() const {
    std::lock_guard<std::mutex> g(mu_);
    return httpc_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<int64_t> llm_;  // guarded by mu_
  std::vector<Httpc> httpc_;  // guarded by mu_
};

}  // namespace vondle::fake

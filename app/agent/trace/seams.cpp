/*
 * Holds the one set of tracer dependencies the process shares. Installing copies the non-null
 * members into a single heap object under its mutex; the first read fills the remaining gaps with
 * defaults, marks the set frozen and yields a reference that later readers use without the lock.
 * Installation therefore has to happen before the first read and throws after it.
 */
#include "app/agent/trace/seams.h"

#include <atomic>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>

#include "app/util/logutil/logutil.h"

namespace vondle::trace {

namespace {

// Stands in when boot installed no sink (a tool or a test that never sends):
// drops every pack, saying so once.
class DroppingSink final : public data::Sink {
 public:
  void Send(pack::PackPtr) override { Drop(); }
  void SendFlush(pack::PackPtr, bool) override { Drop(); }
  void SendProfile(pack::PackPtr) override { Drop(); }
  void SendTagCount(pack::PackPtr, bool) override { Drop(); }
  void Sent(pack::PackPtr) override { Drop(); }
  void SendEvent(pack::PackPtr) override { Drop(); }
  void SendSecureFlush(pack::PackPtr, bool) override { Drop(); }
  void SendHide(pack::PackPtr) override { Drop(); }
  void SendHideFlush(pack::PackPtr, bool) override { Drop(); }
  void SendProfilePlain(pack::PackPtr) override { Drop(); }
  void AddBatch(pack::PackPtr) override { Drop(); }
  void SendText(uint8_t, std::string_view) override {}
  void SendHashText(uint8_t, int32_t, std::string_view) override {}
  bool AddHashText(uint8_t, int32_t, std::string_view) override { return false; }

 private:
  void Drop() {
    // exchange returns the old value, so when several threads drop packs at once only one sees
    // false and logs.
    if (!warned_.exchange(true)) logutil::Infoln("TRACE", "no sink installed, packs are dropped");
  }
  std::atomic<bool> warned_{false};
};

// Keeps the callbacks by name; nothing runs them.
class KeepingRegistry final : public ConfObserverRegistry {
 public:
  void AddConfObserver(std::string_view name, std::function<void()> run) override {
    std::lock_guard<std::mutex> l(mu_);
    // A second registration under the same name replaces the first callback.
    observers_[std::string(name)] = std::move(run);
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::function<void()>> observers_;  // guarded by mu_
};

struct Graph {
  std::mutex mu;
  bool frozen = false;  // guarded by mu
  TracerSeams seams;    // guarded by mu until frozen, then read-only
};

Graph& TheGraph() {
  // Allocated and never deleted, so references to it stay valid during static destruction at exit.
  static Graph* const g = new Graph();
  return *g;
}

}  // namespace

void InstallProcessSeams(const TracerSeams& seams) {
  Graph& g = TheGraph();
  std::lock_guard<std::mutex> l(g.mu);
  if (g.frozen) throw std::logic_error("tracer seams installed after first use");
  // Calls made before the freeze add up: a non-null member overrides an earlier one, a null member
  // leaves it in place.
  if (seams.clock != nullptr) g.seams.clock = seams.clock;
  if (seams.sink != nullptr) g.seams.sink = seams.sink;
  if (seams.config != nullptr) g.seams.config = seams.config;
  if (seams.identity != nullptr) g.seams.identity = seams.identity;
  if (seams.observers != nullptr) g.seams.observers = seams.observers;
}

const TracerSeams& ProcessSeams() noexcept {
  // The static initialiser runs once even when first calls race. It takes the lock to order itself
  // against a running install; after that frozen bars further writes, so readers need no lock.
  static const TracerSeams* const frozen = [] {
    Graph& g = TheGraph();
    std::lock_guard<std::mutex> l(g.mu);
    if (g.seams.clock == nullptr) g.seams.clock = &dateutil::DefaultClock();
    if (g.seams.sink == nullptr) g.seams.sink = new DroppingSink();
    if (g.seams.config == nullptr) g.seams.config = new TracerConfigStore();
    if (g.seams.identity == nullptr) g.seams.identity = new IdentityStore();
    if (g.seams.observers == nullptr) g.seams.observers = new KeepingRegistry();
    g.frozen = true;
    return &g.seams;
  }();
  return *frozen;
}

}  // namespace vondle::trace

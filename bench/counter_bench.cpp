// The counter tick. Targets: one tick of the transaction task over three
// full caller tables and a busy hit map (with the encoding of the packs it
// sends and of the counter pack) under 1 ms of CPU; the loop alone (slot
// wait on a virtual clock, header, send) under 20 us per tick.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string_view>

#include "app/agent/alert/hitmap_alert.h"
#include "app/agent/config/config.h"
#include "app/agent/counter/counter_manager.h"
#include "app/agent/counter/meter/meter_activex.h"
#include "app/agent/counter/meter/meter_service.h"
#include "app/agent/counter/task_transaction.h"
#include "app/agent/data/sink.h"
#include "app/agent/trace/identity.h"
#include "app/agent/trace/tracer_config.h"
#include "commonlib/lang/pack/hit_map_pack1.h"
#include "commonlib/lang/pack/pack_util.h"
#include "commonlib/util/dateutil/clock.h"

namespace {

using namespace vondle;

// The project code of the agent itself. Fill also passes it as the caller's project to reach the
// tables by object id and by group, and uses 777 for a foreign project.
constexpr int64_t kPcode = 1001;

// Encodes every pack, as the data layer would before queueing it.
class EncodeSink final : public data::Sink {
 public:
  void Send(pack::PackPtr p) override { Encode(*p); }
  void SendFlush(pack::PackPtr p, bool) override { Encode(*p); }
  void SendProfile(pack::PackPtr p) override { Encode(*p); }
  void SendTagCount(pack::PackPtr p, bool) override { Encode(*p); }
  void Sent(pack::PackPtr p) override { Encode(*p); }
  void SendEvent(pack::PackPtr p) override { Encode(*p); }
  void SendSecureFlush(pack::PackPtr p, bool) override { Encode(*p); }
  void SendHide(pack::PackPtr p) override { Encode(*p); }
  void SendHideFlush(pack::PackPtr p, bool) override { Encode(*p); }
  void SendProfilePlain(pack::PackPtr p) override { Encode(*p); }
  void AddBatch(pack::PackPtr p) override { Encode(*p); }
  // Text records are dropped without being counted, so the bytes total covers packs only.
  void SendText(uint8_t, std::string_view) override {}
  void SendHashText(uint8_t, int32_t, std::string_view) override {}
  bool AddHashText(uint8_t, int32_t, std::string_view) override { return true; }

  // Sum of encoded sizes over the whole run; the benchmark divides it by the iterations.
  int64_t bytes = 0;

 private:
  // The encoded form is thrown away once its size is added, but the work of encoding stays in the
  // measured time.
  void Encode(pack::Pack& p) { bytes += static_cast<int64_t>(pack::ToBytesPack(p).size()); }
};

// Counts only what comes through Send, which BM_CounterLoopTick compares with its number of ticks;
// the other calls do nothing.
class NullSink final : public data::Sink {
 public:
  void Send(pack::PackPtr) override { ++sent; }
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

  int64_t sent = 0;
};

// Every pause moves the manual clock instead of sleeping.
class ClockSleeper final : public counter::Sleeper {
 public:
  explicit ClockSleeper(dateutil::ManualClock& c) : clock_(c) {}
  void Sleep(int64_t ms) override { clock_.Advance(ms); }
  // Unlike Sleep, this waits in real time, until done holds or ms have passed, and leaves the
  // manual clock where it is.
  bool WaitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, int64_t ms,
               const std::function<bool()>& done) override {
    return cv.wait_for(lock, std::chrono::milliseconds(ms), done);
  }
  void Wake() override {}

 private:
  dateutil::ManualClock& clock_;
};

// Fills the service meter's three caller tables to their bound and every
// slot of the hit map.
void Fill(meter::MeterService& m, const trace::TracerConfig& conf) {
  // Each i is a new key, so every round adds one entry to each table until the bound kCallerMax is
  // reached.
  for (int32_t i = 1; i <= meter::kCallerMax; ++i) {
    service::TxRecord own;
    own.Elapsed = 100 + i;
    m.Add(conf, kPcode, own, kPcode, i, i);  // by object id and by group
    service::TxRecord other;
    other.Elapsed = 200 + i;
    m.Add(conf, kPcode, other, 777, 1, i);  // by project and object id
  }
  // One transaction per slot, its elapsed time taken from the slot itself. Slots 0, 3, 6 and so on
  // carry error level 30, the rest level 0, so the map holds both kinds.
  for (int s = 0; s < pack::HITMAP_LENGTH; ++s) {
    service::TxRecord r;
    r.Elapsed = static_cast<int32_t>(pack::HitMapTime(s));
    r.ErrorLevel = s % 3 == 0 ? 30 : 0;
    m.Add(conf, kPcode, r, 0, 0, 0);
  }
}

void BM_TransactionTaskTick(benchmark::State& state) {
  trace::TracerConfigStore tconf;
  trace::IdentityStore identity;
  trace::AgentIdentity id;
  id.PCODE = kPcode;
  id.OID = 2002;
  identity.SetIdentity(id);
  dateutil::ManualClock clock(1'767'000'000'000);
  alert::HitMapAlert alerts(tconf, clock);
  meter::MeterService service(tconf, identity, clock, alerts);
  meter::MeterActiveX activex(identity);
  // The active-transaction meter is filled once, before the loop, whereas the service meter is
  // filled again for each tick.
  for (int32_t i = 1; i <= meter::kCallerMax; ++i) {
    activex.AddTx(kPcode, i, i);
    activex.AddTx(777, 1, i);
  }
  EncodeSink sink;
  const auto cfg = agentconfig::ConfigFromText(
      "hitmap_ver_event_enabled=true\nhitmap_horiz_event_enabled=true\n", 7);
  counter::TaskTransaction task(service, activex, sink, 7, [] {});
  const trace::TracerConfigPtr conf = tconf.GetTracerConfig();
  int64_t time = 1'767'000'000'000;
  for (auto _ : state) {
    state.PauseTiming();
    // Filled with the timer paused before every tick, so each measured tick starts from full
    // tables whatever the one before it consumed.
    Fill(service, *conf);
    pack::CounterPack1 p = pack::NewCounterPack1();
    state.ResumeTiming();
    p.Pcode = kPcode;
    p.Oid = 2002;
    p.Time = time;
    p.CollectIntervalMs = 5000;
    p.Duration = 5;
    task.process(*cfg, p);
    // The counter pack goes through the same sink, so its encoding is timed and its size is part
    // of bytes/tick. The move leaves p spent, which is why each iteration makes a new one.
    sink.Send(std::make_unique<pack::CounterPack1>(std::move(p)));
    time += 5000;
  }
  state.counters["bytes/tick"] =
      benchmark::Counter(double(sink.bytes), benchmark::Counter::kAvgIterations);
}
// Process CPU time is measured, so work on other threads would count as well.
BENCHMARK(BM_TransactionTaskTick)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);

void BM_CounterLoopTick(benchmark::State& state) {
  const auto record = agentconfig::ConfigFromText("", 7);
  agentconfig::StaticConfigSource source(record);
  trace::IdentityStore identity;
  trace::AgentIdentity id;
  id.PCODE = kPcode;
  id.OID = 2002;
  identity.SetIdentity(id);
  // Starts 100 ms past a multiple of 5000 ms, so the run does not begin exactly on such a mark.
  dateutil::ManualClock clock(1'767'000'000'100);
  // Moves the very clock the manager reads, so a Sleep inside a tick costs no real time.
  ClockSleeper sleeper(clock);
  NullSink sink;
  counter::CounterManagerSeams s;
  s.config = &source;
  s.identity = &identity;
  s.clock = &clock;
  s.sleeper = &sleeper;
  s.sink = &sink;
  s.reload_param_key = [] {};
  // The task list is empty, which leaves only the cost of the loop itself.
  counter::CounterManager m(s, {});
  m.Begin();
  for (auto _ : state) benchmark::DoNotOptimize(m.Tick());
  // Each tick must have sent exactly one pack: 1000 iterations need sent to be 1000. Otherwise the
  // reported time would cover ticks that skipped part of the work.
  if (sink.sent != static_cast<int64_t>(state.iterations()))
    state.SkipWithError("a tick sent nothing");
}
BENCHMARK(BM_CounterLoopTick)->Unit(benchmark::kMicrosecond);

}  // namespace

/*
 * Folds packet bytes, processor percent and memory KiB into one open window per kind, and moves a
 * window's figures into a pair of history tables when a sample with another window start arrives.
 * The adds get that start from Window before locking, then update or close the window under mu_.
 * GetMeterSelfStat copies the tables into parallel lists, which PrintSelfStat logs. No timer
 * closes a window, so its figures reach the statistics only after a later sample.
 */
#include "app/agent/counter/meter/meter_self.h"

#include <algorithm>
#include <exception>

#include "app/agent/counter/meter/buckets.h"
#include "app/agent/trace/seams.h"
#include "app/util/logutil/logutil.h"
#include "commonlib/lang/value/basic_values.h"
#include "commonlib/lang/value/list_value.h"

namespace vondle::meter {

namespace {

// Walks the table in the same order as AddLongs and AddFloats, so position i in a time list
// belongs to position i in its value list.
template <typename V>
void AddKeys(value::ListValue& list, const MeterTable<int64_t, V>& t) {
  t.ForEach([&](int64_t k, const V&) { list.AddLong(k); });
}

void AddLongs(value::ListValue& list, const MeterTable<int64_t, int64_t>& t) {
  t.ForEach([&](int64_t, int64_t v) { list.AddLong(v); });
}

void AddFloats(value::ListValue& list, const MeterTable<int64_t, float>& t) {
  t.ForEach([&](int64_t, float v) { list.Add(value::NewFloatValue(v)); });
}

}  // namespace

// buffer_max_ is declared before the six tables in the class and so is initialized first; declared
// after them, it would be read unset here.
MeterSelf::MeterSelf(const trace::TracerConfigSource& conf, const dateutil::Clock& clock)
    : conf_(conf),
      clock_(clock),
      buffer_max_(
          std::max(conf.GetTracerConfig()->MeterSelfBufferMax, trace::METER_SELF_BUFFER_MIN)),
      packet_map_(buffer_max_),
      packet_max_map_(buffer_max_),
      cpu_map_(buffer_max_),
      cpu_max_map_(buffer_max_),
      mem_map_(buffer_max_),
      mem_max_map_(buffer_max_) {}

bool MeterSelf::Window(int64_t& w, const char* code, const char* what) const noexcept {
  const int64_t interval = conf_.GetTracerConfig()->MeterSelfInterval;
  if (interval == 0) {
    logutil::Println(code, what, "meter_self_interval is 0, sample dropped");
    return false;
  }
  const int64_t i = interval < 0 ? -interval : interval;
  // Integer division drops the remainder: with an interval of 300000, a time of 1000000 gives 3 *
  // 300000 = 900000. On a false return w stays unset, so callers must not read it.
  w = clock_.Now() / i * i;
  return true;
}

void MeterSelf::AddMeterSelfPacket(int64_t bytes) noexcept {
  int64_t w;
  if (!Window(w, "KX421", "Recover AddMeterSelfPacket ")) return;
  // The method is noexcept, so an exception leaving it would end the process; a failure is logged
  // here instead.
  try {
    std::lock_guard<std::mutex> l(mu_);
    // The first sample adopts its own window; otherwise it would close an empty one and store
    // zeros.
    if (packet_last_time_ == 0) packet_last_time_ = w;
    if (w == packet_last_time_) {
      WrapAdd(packet_sum_, bytes);
      packet_max_ = std::max(packet_max_, bytes);
      return;
    }
    // Example: 3000 and 2000 bytes at window 300000, then a sample at window 900000, store 5000 /
    // 1024 = 4 and 3000 / 1024 = 2 under 900000.
    packet_map_.Put(w, packet_sum_ / 1024);
    packet_max_map_.Put(w, packet_max_ / 1024);
    packet_sum_ = packet_max_ = bytes;
    packet_last_time_ = w;
  } catch (const std::exception& e) {
    logutil::Println("KX421", "Recover AddMeterSelfPacket ", e.what());
  }
}

void MeterSelf::AddMeterSelfCpu(float percent) noexcept {
  int64_t w;
  if (!Window(w, "KX422", "Recover AddMeterSelfCpu ")) return;
  try {
    std::lock_guard<std::mutex> l(mu_);
    if (cpu_last_time_ == 0) cpu_last_time_ = w;
    if (w == cpu_last_time_) {
      cpu_sum_ += percent;
      WrapInc(cpu_cnt_);
      cpu_max_ = std::max(cpu_max_, percent);
      return;
    }
    // Samples of 20 and 40 store a mean of 30 and a maximum of 40. The count is at least 1 in an
    // open window unless it has wrapped, and the test keeps that case from dividing by zero.
    cpu_map_.Put(w, cpu_cnt_ > 0 ? cpu_sum_ / static_cast<float>(cpu_cnt_) : 0.0f);
    cpu_max_map_.Put(w, cpu_max_);
    cpu_sum_ = cpu_max_ = percent;
    cpu_cnt_ = 1;
    cpu_last_time_ = w;
  } catch (const std::exception& e) {
    logutil::Println("KX422", "Recover AddMeterSelfCpu ", e.what());
  }
}

void MeterSelf::AddMeterSelfMem(int64_t kib) noexcept {
  int64_t w;
  if (!Window(w, "KX423", "Recover AddMeterSelfMem ")) return;
  try {
    std::lock_guard<std::mutex> l(mu_);
    if (mem_last_time_ == 0) mem_last_time_ = w;
    if (w == mem_last_time_) {
      WrapAdd(mem_sum_, kib);
      WrapInc(mem_cnt_);
      mem_max_ = std::max(mem_max_, kib);
      return;
    }
    mem_map_.Put(w, mem_cnt_ > 0 ? mem_sum_ / mem_cnt_ : 0);
    mem_max_map_.Put(w, mem_max_);
    // The closing sample belongs to the new window, so it seeds the sum and maximum, with a count
    // of 1; zeros here would lose it.
    mem_sum_ = mem_max_ = kib;
    mem_cnt_ = 1;
    mem_last_time_ = w;
  } catch (const std::exception& e) {
    logutil::Println("KX423", "Recover AddMeterSelfMem ", e.what());
  }
}

std::shared_ptr<value::MapValue> MeterSelf::GetMeterSelfStat() {
  auto m = std::make_shared<value::MapValue>();
  try {
    auto packet_time = m->NewList("packetTime");
    auto packet = m->NewList("packet");
    auto packet_max = m->NewList("packetMax");
    auto cpu_time = m->NewList("cpuTime");
    auto cpu = m->NewList("cpu");
    auto cpu_max = m->NewList("cpuMax");
    auto mem_time = m->NewList("memTime");
    auto mem = m->NewList("mem");
    auto mem_max = m->NewList("memMax");
    // One lock hold spans all the copies, so no window can close between them and leave the lists
    // of one kind with different lengths. If a copy throws, the map is still returned with what it
    // has so far.
    std::lock_guard<std::mutex> l(mu_);
    AddKeys(*packet_time, packet_map_);
    AddLongs(*packet, packet_map_);
    AddLongs(*packet_max, packet_max_map_);
    AddKeys(*cpu_time, cpu_map_);
    AddFloats(*cpu, cpu_map_);
    AddFloats(*cpu_max, cpu_max_map_);
    AddKeys(*mem_time, mem_map_);
    AddLongs(*mem, mem_map_);
    AddLongs(*mem_max, mem_max_map_);
  } catch (const std::exception& e) {
    logutil::Println("KX424", "Recover GetMeterSelfStat ", e.what());
  }
  return m;
}

void MeterSelf::PrintSelfStat() {
  const auto m = GetMeterSelfStat();
  logutil::Infoln("KX425", "Self Metering");
  logutil::Infoln("KX426", m->ToString());
}

// Open sums and window starts are kept, so the first entry stored afterwards can include samples
// taken before the call.
void MeterSelf::Clear() {
  std::lock_guard<std::mutex> l(mu_);
  packet_map_.Clear();
  packet_max_map_.Clear();
  cpu_map_.Clear();
  cpu_max_map_.Clear();
  mem_map_.Clear();
  mem_max_map_.Clear();
}

MeterSelf& GetInstanceMeterSelf() {
  static MeterSelf* const m = [] {
    const trace::TracerSeams& s = trace::ProcessSeams();
    return new MeterSelf(*s.config, *s.clock);
  }();
  return *m;
}

}  // namespace vondle::meter

/*
 * Feeds the self meter packet sizes, CPU loads and memory readings under a hand-moved clock and
 * checks the history it keeps per time window. A window is closed by the first sample of its kind
 * that falls into a later one, and only then do its figures appear in GetMeterSelfStat. The tests
 * therefore advance the clock and add one more sample before they read. The interval is read from
 * the configuration as samples arrive, but the history bound is fixed when the meter is made.
 */
#include "app/agent/counter/meter/meter_self.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/util/logutil/logutil.h"
#include "commonlib/lang/value/basic_values.h"
#include "commonlib/lang/value/list_value.h"
#include "commonlib/util/dateutil/clock.h"
#include "tests/support/app/fake_tracer_config.h"
#include "tests/support/app/stdout_capture.h"

namespace vondle::meter {
namespace {

// Five minutes in milliseconds. Tests that leave MeterSelfInterval at its default rely on that
// default being this same length.
constexpr int64_t kWin = 300000;
// A window start well after the epoch; samples fall 10 ms into a window.
constexpr int64_t kW1 = 5700 * kWin;
constexpr int64_t kW2 = kW1 + kWin;

std::vector<int64_t> Longs(const value::MapValue& m, const char* key) {
  std::vector<int64_t> out;
  auto l = m.GetList(key);
  // A missing list gives one -999, so it cannot be mistaken for a list that is present but empty.
  // An entry of another value type turns into -999 as well, because the cast yields null.
  if (l == nullptr) return {-999};
  for (int64_t i = 0; i < l->Size(); ++i) {
    auto d = std::dynamic_pointer_cast<value::DecimalValue>(l->Get(i));
    out.push_back(d != nullptr ? d->Val : -999);
  }
  return out;
}

std::vector<float> Floats(const value::MapValue& m, const char* key) {
  std::vector<float> out;
  auto l = m.GetList(key);
  if (l == nullptr) return {-999};
  for (int64_t i = 0; i < l->Size(); ++i) {
    auto f = std::dynamic_pointer_cast<value::FloatValue>(l->Get(i));
    out.push_back(f != nullptr ? f->Val : -999);
  }
  return out;
}

// Members are built in the order they are declared, so conf and clock have to stay above the meter
// that is constructed from them.
struct Fixture {
  fake::FakeTracerConfig conf;
  dateutil::ManualClock clock{kW1 + 10};
  MeterSelf meter{conf, clock};
};

TEST(MeterSelfTest, WindowsCloseUnderTheLaterWindowsStart) {
  Fixture f;
  f.meter.AddMeterSelfPacket(2048);
  f.meter.AddMeterSelfPacket(4096);
  f.meter.AddMeterSelfCpu(10.0f);
  f.meter.AddMeterSelfCpu(35.0f);
  f.meter.AddMeterSelfMem(100);
  f.meter.AddMeterSelfMem(301);
  f.clock.Advance(kWin);
  // These three samples close the first windows and open new ones. Their own values 1000, 1.0 and
  // 5 must not show up in the lists below.
  f.meter.AddMeterSelfPacket(1000);
  f.meter.AddMeterSelfCpu(1.0f);
  f.meter.AddMeterSelfMem(5);

  const auto m = f.meter.GetMeterSelfStat();
  EXPECT_EQ(m->KeyArray(), (std::vector<std::string>{"packetTime", "packet", "packetMax", "cpuTime",
                                                     "cpu", "cpuMax", "memTime", "mem", "memMax"}));
  EXPECT_EQ(Longs(*m, "packetTime"), std::vector<int64_t>{kW2});
  // Packet bytes are summed and given in units of 1024: 2048 + 4096 = 6144 makes 6, and the
  // largest packet, 4096, makes 4. CPU and memory are averaged instead.
  EXPECT_EQ(Longs(*m, "packet"), std::vector<int64_t>{6});
  EXPECT_EQ(Longs(*m, "packetMax"), std::vector<int64_t>{4});
  EXPECT_EQ(Longs(*m, "cpuTime"), std::vector<int64_t>{kW2});
  // Exact float comparison works because 22.5, the mean of 10 and 35, has an exact binary form.
  EXPECT_EQ(Floats(*m, "cpu"), std::vector<float>{22.5f});
  EXPECT_EQ(Floats(*m, "cpuMax"), std::vector<float>{35.0f});
  EXPECT_EQ(Longs(*m, "memTime"), std::vector<int64_t>{kW2});
  // 100 + 301 = 401, and half of it is cut to 200.
  EXPECT_EQ(Longs(*m, "mem"), std::vector<int64_t>{200});  // integer mean
  EXPECT_EQ(Longs(*m, "memMax"), std::vector<int64_t>{301});
}

TEST(MeterSelfTest, ListsRunInWindowOrderAndSkipEmptyWindows) {
  Fixture f;
  f.meter.AddMeterSelfPacket(1024);
  f.clock.Advance(kWin);
  f.meter.AddMeterSelfPacket(3072);
  f.clock.Advance(3 * kWin);  // two windows without samples
  f.meter.AddMeterSelfPacket(5);
  const auto m = f.meter.GetMeterSelfStat();
  // The window holding 3072 closes only when the next sample comes, so it is listed under that
  // sample's window start, and the idle windows between get no entry.
  EXPECT_EQ(Longs(*m, "packetTime"), (std::vector<int64_t>{kW2, kW2 + 3 * kWin}));
  EXPECT_EQ(Longs(*m, "packet"), (std::vector<int64_t>{1, 3}));
  // With no CPU sample the list is still there, only empty; a missing one would read as -999.
  EXPECT_EQ(Longs(*m, "cpuTime"), std::vector<int64_t>{});
}

TEST(MeterSelfTest, HistoryKeepsTheNewestBufferMaxWindows) {
  // Below the minimum of 100 the bound is raised to it.
  fake::FakeTracerConfig conf([](trace::TracerConfig& c) { c.MeterSelfBufferMax = 5; });
  dateutil::ManualClock clock(kW1 + 10);
  MeterSelf m(conf, clock);
  EXPECT_EQ(m.BufferMax(), 100);
  // Sample i closes the window of sample i - 1 under kW1 + i windows, and sample 103 stays in the
  // open window. With the entries under 1 to 3 dropped, the oldest left is under kW1 + 4 windows
  // and holds sample 3.
  for (int i = 0; i <= 103; ++i) {
    m.AddMeterSelfMem(i);
    clock.Advance(kWin);
  }
  const auto st = m.GetMeterSelfStat();
  const auto times = Longs(*st, "memTime");
  ASSERT_EQ(times.size(), 100u);
  // 103 windows closed (under kW2 .. kW1 + 103 windows); the first 3 dropped.
  EXPECT_EQ(times.front(), kW1 + 4 * kWin);
  EXPECT_EQ(times.back(), kW1 + 103 * kWin);
  EXPECT_EQ(Longs(*st, "mem").front(), 3);

  // The bound is read when the meter is made.
  conf.Update([](trace::TracerConfig& c) { c.MeterSelfBufferMax = 150; });
  EXPECT_EQ(m.BufferMax(), 100);
}

TEST(MeterSelfTest, ZeroIntervalDropsEverySampleWithItsLine) {
  logutil::SetLogInterval(0);
  fake::FakeTracerConfig conf([](trace::TracerConfig& c) { c.MeterSelfInterval = 0; });
  dateutil::ManualClock clock(kW1 + 10);
  MeterSelf m(conf, clock);
  std::string text;
  {
    const testsupport::StdoutCapture log;
    m.AddMeterSelfPacket(2048);
    m.AddMeterSelfCpu(1.0f);
    m.AddMeterSelfMem(1);
    // The text is copied out while the capture is alive, and the checks run after its scope has
    // ended.
    text = log.Text();
  }
  EXPECT_NE(text.find("[KX421] Recover AddMeterSelfPacket "), std::string::npos) << text;
  EXPECT_NE(text.find("[KX422] Recover AddMeterSelfCpu "), std::string::npos) << text;
  EXPECT_NE(text.find("[KX423] Recover AddMeterSelfMem "), std::string::npos) << text;

  // Nothing of those samples survives: the next window closes on zeros.
  conf.Update([](trace::TracerConfig& c) { c.MeterSelfInterval = 300000; });
  // If the 2048 bytes from before had been kept, the closed window would show 6 instead of 4.
  m.AddMeterSelfPacket(4096);
  clock.Advance(kWin);
  m.AddMeterSelfPacket(1);
  EXPECT_EQ(Longs(*m.GetMeterSelfStat(), "packet"), std::vector<int64_t>{4});
}

TEST(MeterSelfTest, NegativeIntervalWorksAsItsAbsoluteValue) {
  fake::FakeTracerConfig conf([](trace::TracerConfig& c) { c.MeterSelfInterval = -300000; });
  dateutil::ManualClock clock(kW1 + 10);
  MeterSelf m(conf, clock);
  m.AddMeterSelfPacket(2048);
  clock.Advance(kWin);
  m.AddMeterSelfPacket(1);
  EXPECT_EQ(Longs(*m.GetMeterSelfStat(), "packetTime"), std::vector<int64_t>{kW2});
}

TEST(MeterSelfTest, ClearEmptiesHistoryAndKeepsTheOpenWindow) {
  Fixture f;
  f.meter.AddMeterSelfPacket(1024);
  f.clock.Advance(kWin);
  f.meter.AddMeterSelfPacket(2048);  // closes the first window
  f.meter.Clear();
  EXPECT_EQ(Longs(*f.meter.GetMeterSelfStat(), "packet"), std::vector<int64_t>{});
  // The 2048 bytes were in the open window when Clear ran, so they still close as 2, while the
  // finished window with 1 is gone.
  f.clock.Advance(kWin);
  f.meter.AddMeterSelfPacket(1);
  EXPECT_EQ(Longs(*f.meter.GetMeterSelfStat(), "packet"), std::vector<int64_t>{2});
}

TEST(MeterSelfTest, PrintSelfStatLogsTheMap) {
  logutil::SetLogInterval(0);
  Fixture f;
  f.meter.AddMeterSelfPacket(2048);
  f.clock.Advance(kWin);
  f.meter.AddMeterSelfPacket(1);
  std::string text;
  {
    const testsupport::StdoutCapture log;
    f.meter.PrintSelfStat();
    text = log.Text();
  }
  EXPECT_NE(text.find("[KX425] Self Metering"), std::string::npos) << text;
  // The search for the key starts at this marker, so a match earlier in the output does not count.
  const auto at = text.find("[KX426] ");
  ASSERT_NE(at, std::string::npos) << text;
  EXPECT_NE(text.find("packetTime", at), std::string::npos) << text;
}

TEST(MeterSelfTest, TheSeamsReachTheMeter) {
  Fixture f;
  net::PacketMeter& packets = f.meter;
  SelfStatSource& stats = f.meter;
  packets.AddMeterSelfPacket(3072);
  f.clock.Advance(kWin);
  // A size of 0 adds nothing but is still a sample, so it closes the window before it.
  packets.AddMeterSelfPacket(0);  // a failed write
  EXPECT_EQ(Longs(*stats.GetMeterSelfStat(), "packet"), std::vector<int64_t>{3});
}

}  // namespace
}  // namespace vondle::meter

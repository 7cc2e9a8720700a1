/*
 * Runs the service meter over fakes and a hand-moved clock and checks what finished transactions
 * leave behind. Add rates a record, writes the rating back into it, sums it into the interval
 * bucket with its hit map, and files it by caller. GetAndResetBucket and ResetStat drain those two
 * stores separately. A drained bucket then goes to the vertical or horizontal check, which returns
 * an event once its condition has held long enough on the clock, so the tick helpers drain, check
 * and only then advance.
 */
#include "app/agent/counter/meter/meter_service.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/agent/alert/hitmap_alert.h"
#include "commonlib/lang/pack/hit_map_pack1.h"
#include "commonlib/util/dateutil/clock.h"
#include "tests/support/app/fake_identity.h"
#include "tests/support/app/fake_tracer_config.h"

namespace vondle::meter {
namespace {

constexpr int64_t kOwn = fake::FakeIdentity::kPcode;

// A service meter over fakes.
struct Fixture {
  explicit Fixture(const std::function<void(trace::TracerConfig&)>& edit = {}) {
    // The members, meter included, are already built when this body runs. An edit therefore
    // reaches the meter only through settings it reads later, at an add or a check.
    if (edit) conf.Update(edit);
  }
  // Declaration order is construction order: alerts needs conf and clock, and the meter needs all
  // four members above it.
  fake::FakeTracerConfig conf;
  fake::FakeIdentity identity;
  dateutil::ManualClock clock{1710072000000};
  alert::HitMapAlert alerts{conf, clock};
  MeterService meter{conf, identity, clock, alerts};
};

// Apdex is left alone here because Add fills it in.
service::TxRecord Tx(int32_t elapsed, uint8_t level = 0, int32_t dbc = 0, int32_t sql = 0,
                     int32_t httpc = 0) {
  service::TxRecord r;
  r.Elapsed = elapsed;
  r.ErrorLevel = level;
  r.DbcTime = dbc;
  r.SqlTime = sql;
  r.HttpcTime = httpc;
  return r;
}

TEST(MeterServiceTest, ApdexAndErrorClasses) {
  // The satisfied bound is inclusive and the tolerated one is four times as large, so 1200 rates
  // 2, 4800 rates 1 and 4801 rates 0. Levels 20 and 30 count as errors and force the rating to 0
  // even at 100 ms, and such a record is neither satisfied nor tolerated. Level 10 changes
  // nothing. An elapsed time of -7 is counted as 0.
  struct Case {
    int32_t elapsed;
    uint8_t level;
    uint8_t apdex;
    int32_t satisfied, tolerated, error;
    int32_t counted_as;  // elapsed as the bucket holds it
  };
  // apdex_time is 1200 by default: tolerated up to 4800.
  const std::vector<Case> cases = {
      {1200, 0, 2, 1, 0, 0, 1200}, {1201, 0, 1, 0, 1, 0, 1201}, {4800, 0, 1, 0, 1, 0, 4800},
      {4801, 0, 0, 0, 0, 0, 4801}, {300, 10, 2, 1, 0, 0, 300},  {100, 20, 0, 0, 0, 1, 100},
      {100, 30, 0, 0, 0, 1, 100},  {-7, 0, 2, 1, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "elapsed " << c.elapsed << " level " << int{c.level});
    Fixture f;
    // The record cannot be const: Add stores the rating in Apdex and replaces a negative Elapsed
    // by 0.
    service::TxRecord r = Tx(c.elapsed, c.level, 11, 22, 33);
    f.meter.Add(r, 0, 0, 0);
    EXPECT_EQ(r.Apdex, c.apdex);
    EXPECT_EQ(r.Elapsed, c.counted_as);
    auto bk = f.meter.GetAndResetBucket();
    EXPECT_EQ(bk->Count, 1);
    EXPECT_EQ(bk->CountTotal, 1);
    EXPECT_EQ(bk->CountSatisfied, c.satisfied);
    EXPECT_EQ(bk->CountTolerated, c.tolerated);
    EXPECT_EQ(bk->Error, c.error);
    EXPECT_EQ(bk->Timesum, c.counted_as);
    // Widened before the multiplication, since an int32 square overflows from 46341 ms on.
    EXPECT_EQ(bk->TimeSqrSum, int64_t{c.counted_as} * c.counted_as);
    EXPECT_EQ(bk->DbcSum, 11);
    EXPECT_EQ(bk->SqlSum, 22);
    EXPECT_EQ(bk->HttpcSum, 33);
    const auto slot = static_cast<size_t>(pack::HitMapIndex(c.counted_as));
    EXPECT_EQ(bk->Hitmap->Hit[slot], 1);
    EXPECT_EQ(bk->Hitmap->Error[slot], c.error);
  }
}

TEST(MeterServiceTest, ApdexBoundsFollowTheConfiguration) {
  Fixture f([](trace::TracerConfig& c) { c.ApdexTime = 500; });
  // With a base of 500 the tolerated range ends at 4 * 500 = 2000, so 2001 is the first to rate 0.
  service::TxRecord a = Tx(500), b = Tx(2000), c = Tx(2001);
  f.meter.Add(a, 0, 0, 0);
  f.meter.Add(b, 0, 0, 0);
  f.meter.Add(c, 0, 0, 0);
  EXPECT_EQ(a.Apdex, 2);
  EXPECT_EQ(b.Apdex, 1);
  EXPECT_EQ(c.Apdex, 0);
}

TEST(MeterServiceTest, SumsAndExtremesOverAnInterval) {
  Fixture f;
  // The smallest value comes in the middle, so a minimum taken from the first or last record would
  // be caught.
  for (int32_t e : {300, 50, 100}) {
    service::TxRecord r = Tx(e);
    f.meter.Add(r, 0, 0, 0);
  }
  auto bk = f.meter.GetAndResetBucket();
  EXPECT_EQ(bk->Count, 3);
  EXPECT_EQ(bk->Timesum, 450);
  EXPECT_EQ(bk->TimeSqrSum, 90000 + 2500 + 10000);
  EXPECT_EQ(bk->TimeMin, 50);
  EXPECT_EQ(bk->TimeMax, 300);
  // The swap left a fresh bucket behind.
  auto next = f.meter.GetAndResetBucket();
  EXPECT_EQ(next->Count, 0);
  // An empty bucket gives 0 as its minimum, so only Count tells it from a real 0 ms.
  EXPECT_EQ(next->TimeMin, 0);
  EXPECT_EQ(next->Hitmap->Hit, (std::array<int32_t, pack::HITMAP_LENGTH>{}));
}

TEST(MeterServiceTest, HitMapSlotBoundaries) {
  // Slots widen as times grow: 125 ms up to 5000, 250 up to 10000, 500 up to 20000, 1000 up to
  // 40000 and 2000 up to 80000. For example, 39999 is 19 full steps past 20000, so slot 80 + 19 =
  // 99 with lower bound 39000. Negative times fall into slot 0, and slot 119 takes all times from
  // 78000 up.
  struct Case {
    int32_t elapsed;
    int slot;
    int64_t lower;  // HitMapTime of the slot
  };
  const std::vector<Case> cases = {
      {-1, 0, 0},          {0, 0, 0},           {124, 0, 0},          {125, 1, 125},
      {4999, 39, 4875},    {5000, 40, 5000},    {9999, 59, 9750},     {10000, 60, 10000},
      {19999, 79, 19500},  {20000, 80, 20000},  {39999, 99, 39000},   {40000, 100, 40000},
      {79999, 119, 78000}, {80000, 119, 78000}, {999999, 119, 78000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "elapsed " << c.elapsed);
    EXPECT_EQ(pack::HitMapIndex(c.elapsed), c.slot);
    EXPECT_EQ(pack::HitMapTime(c.slot), c.lower);
    // The same slot through both paths into the meter.
    Fixture f;
    service::TxRecord r = Tx(c.elapsed);
    f.meter.Add(r, 0, 0, 0);
    // The virtual record has an error level and the normal one has none, so the shared slot shows
    // two hits and one error.
    service::TxRecord v = Tx(c.elapsed, 20);
    f.meter.AddVirtualTx(v);
    auto bk = f.meter.GetAndResetBucket();
    EXPECT_EQ(bk->Hitmap->Hit[static_cast<size_t>(c.slot)], 2);
    EXPECT_EQ(bk->Hitmap->Error[static_cast<size_t>(c.slot)], 1);
  }
}

TEST(MeterServiceTest, VirtualTransactionsReachTheHitMapOnly) {
  Fixture f;
  service::TxRecord v = Tx(-40, 10);
  f.meter.AddVirtualTx(v);
  auto bk = f.meter.GetAndResetBucket();
  // The negative time is treated as 0 to find the slot, but unlike Add this path leaves the record
  // as it came.
  EXPECT_EQ(bk->Hitmap->Hit[0], 1);
  EXPECT_EQ(bk->Hitmap->Error[0], 0);
  EXPECT_EQ(bk->Count, 0);
  EXPECT_EQ(bk->CountTotal, 0);
  EXPECT_EQ(v.Elapsed, -40);  // the record is not touched
}

TEST(MeterServiceTest, CallersBySource) {
  Fixture f;
  // Two transactions of one own-project group (kind 7) with two object ids.
  service::TxRecord a = Tx(100, 0, 1, 2, 3), b = Tx(200, 20, 10, 20, 30);
  f.meter.Add(a, kOwn, 7, 11);
  f.meter.Add(b, kOwn, 7, 12);
  // A caller of another project: no connection, SQL or HTTP-call sums.
  service::TxRecord c = Tx(300, 0, 5, 5, 5);
  f.meter.Add(c, 555, 8, 13);
  // No caller object id: Unknown.
  service::TxRecord d = Tx(400, 20), e = Tx(50);
  f.meter.Add(d, 555, 8, 0);
  f.meter.Add(e, 0, 0, 0);

  CallerStat st = f.meter.ResetStat();
  ASSERT_EQ(st.StatByOID->Size(), 2);
  // The figures are count, elapsed, connection, SQL and HTTP-call time, and errors. Only the table
  // of own callers keeps the three inner times.
  EXPECT_EQ(*st.StatByOID->Find(11), (BucketSimple{1, 100, 1, 2, 3, 0}));
  EXPECT_EQ(*st.StatByOID->Find(12), (BucketSimple{1, 200, 10, 20, 30, 1}));
  EXPECT_EQ(st.StatByOID->First().key, 11);
  ASSERT_EQ(st.StatByPOID->Size(), 1);
  EXPECT_EQ(*st.StatByPOID->Find(lang::POID(555, 13)), (BucketSimple{1, 300, 0, 0, 0, 0}));
  ASSERT_EQ(st.StatByPKIND->Size(), 2);
  // Both own callers meet here, 100 + 200 = 300, with one error from the second. The inner times
  // are 0 even though these callers are own. The call from 555 without an object id is absent from
  // its group and counted as Unknown.
  EXPECT_EQ(*st.StatByPKIND->Find(lang::PKIND(kOwn, 7)), (BucketSimple{2, 300, 0, 0, 0, 1}));
  EXPECT_EQ(*st.StatByPKIND->Find(lang::PKIND(555, 8)), (BucketSimple{1, 300, 0, 0, 0, 0}));
  // 400 + 50 = 450, and the single error comes from the level 20 record.
  EXPECT_EQ(st.Unknown, (BucketSimple{2, 450, 0, 0, 0, 1}));

  // The reset left empty tables behind.
  CallerStat next = f.meter.ResetStat();
  EXPECT_TRUE(next.StatByOID->Empty());
  EXPECT_TRUE(next.StatByPKIND->Empty());
  EXPECT_TRUE(next.StatByPOID->Empty());
  EXPECT_EQ(next.Unknown, BucketSimple{});
}

TEST(MeterServiceTest, CallerSwitches) {
  {
    Fixture f([](trace::TracerConfig& c) { c.TxCallerMeterEnabled = false; });
    service::TxRecord a = Tx(100), b = Tx(100);
    f.meter.Add(a, kOwn, 7, 11);
    f.meter.Add(b, 0, 0, 0);
    CallerStat st = f.meter.ResetStat();
    EXPECT_TRUE(st.StatByOID->Empty());
    EXPECT_TRUE(st.StatByPKIND->Empty());
    // With caller metering off, even a transaction without a caller leaves no trace in Unknown.
    EXPECT_EQ(st.Unknown.Count, 0);
    EXPECT_EQ(f.meter.GetAndResetBucket()->Count, 2);  // the bucket still counts
  }
  {
    Fixture f([](trace::TracerConfig& c) { c.TxCallerMeterPKindEnabled = false; });
    service::TxRecord a = Tx(100), b = Tx(100);
    f.meter.Add(a, kOwn, 7, 11);
    // Kind and object id equal those of the own caller, so only the project code sends this one to
    // the other table.
    f.meter.Add(b, 555, 7, 11);
    CallerStat st = f.meter.ResetStat();
    EXPECT_EQ(st.StatByOID->Size(), 1);
    EXPECT_EQ(st.StatByPOID->Size(), 1);
    EXPECT_TRUE(st.StatByPKIND->Empty());
  }
  {
    // The identity decides what "own" is; a change is seen at the next add.
    Fixture f;
    trace::AgentIdentity id;
    id.PCODE = 555;
    f.identity.SetIdentity(id);
    service::TxRecord a = Tx(100);
    f.meter.Add(a, 555, 7, 11);
    EXPECT_EQ(f.meter.ResetStat().StatByOID->Size(), 1);
  }
}

TEST(MeterServiceTest, CallerTablesKeepTheNewest307) {
  Fixture f;
  for (int32_t i = 1; i <= 310; ++i) {
    service::TxRecord a = Tx(10), b = Tx(10);
    // Each of the 310 rounds adds one own and one foreign key. The single-source tables drop ids 1
    // to 3, so 4 becomes the oldest, while the shared group table fills twice as fast.
    f.meter.Add(a, kOwn, i, i);
    f.meter.Add(b, 9000 + i, i, i);
  }
  CallerStat st = f.meter.ResetStat();
  EXPECT_EQ(st.StatByOID->Size(), 307);
  EXPECT_EQ(st.StatByPOID->Size(), 307);
  // Own and foreign callers share the group table: 620 keys, 307 kept.
  EXPECT_EQ(st.StatByPKIND->Size(), 307);
  EXPECT_EQ(st.StatByOID->Find(3), nullptr);
  ASSERT_NE(st.StatByOID->Find(4), nullptr);
  EXPECT_EQ(st.StatByOID->First().key, 4);
  EXPECT_EQ(st.StatByPOID->Find(lang::POID(9003, 3)), nullptr);
  EXPECT_NE(st.StatByPOID->Find(lang::POID(9004, 4)), nullptr);
  EXPECT_NE(st.StatByPKIND->Find(lang::PKIND(9310, 310)), nullptr);
}

TEST(MeterServiceTest, ArrivalsAreTakenOnce) {
  Fixture f;
  for (int i = 0; i < 3; ++i) f.meter.AddArrival();
  // GetArrival only looks; TakeArrival returns the count and sets it back to 0.
  EXPECT_EQ(f.meter.GetArrival(), 3);
  EXPECT_EQ(f.meter.TakeArrival(), 3);
  EXPECT_EQ(f.meter.TakeArrival(), 0);
}

TEST(MeterServiceTest, GetBucketCopiesTheCurrentBucket) {
  Fixture f;
  service::TxRecord a = Tx(130);
  f.meter.Add(a, 0, 0, 0);
  HitBucket copy = f.meter.GetBucket();
  service::TxRecord b = Tx(130);
  f.meter.Add(b, 0, 0, 0);
  EXPECT_EQ(copy.Count, 1);
  // Hitmap is reached through a pointer, so the copy needs a hit map of its own. If it were
  // shared, the second 130 ms record would make this slot read 2.
  EXPECT_EQ(copy.Hitmap->Hit[1], 1);
  EXPECT_EQ(f.meter.GetBucket().Count, 2);
}

TEST(MeterServiceTest, HitBucketResetAndIncrement) {
  HitBucket b;
  // The value returned is the one after the increment, so the first call gives 1.
  EXPECT_EQ(b.GetAndIncrement(), 1);
  EXPECT_EQ(b.GetAndIncrement(), 2);
  b.Timesum = 9;
  b.Error = 1;
  b.CountTotal = 2;
  b.Hitmap->Add(100, true);
  b.Reset();
  EXPECT_EQ(b.Count, 0);
  EXPECT_EQ(b.Timesum, 0);
  EXPECT_EQ(b.Error, 0);
  EXPECT_EQ(b.Hitmap->Hit[0], 0);
  EXPECT_EQ(b.CountTotal, 2);  // Reset leaves the other counters
}

TEST(MeterServiceTest, ClearEmptiesBucketAndCallers) {
  Fixture f;
  service::TxRecord a = Tx(100), b = Tx(100);
  // One record has a caller and the other has none, so the caller tables and Unknown both hold
  // something before Clear.
  f.meter.Add(a, kOwn, 7, 11);
  f.meter.Add(b, 0, 0, 0);
  f.meter.AddArrival();
  f.meter.Clear();
  auto bk = f.meter.GetAndResetBucket();
  EXPECT_EQ(bk->Count, 0);
  EXPECT_EQ(bk->Hitmap->Hit[0], 0);
  CallerStat st = f.meter.ResetStat();
  EXPECT_TRUE(st.StatByOID->Empty());
  EXPECT_TRUE(st.StatByPKIND->Empty());
  EXPECT_EQ(st.Unknown.Count, 0);
}

// Fills `slots` distinct hit-map slots from 20 up, with errors in the first
// `errors` of them.
void FillSlots(MeterService& m, int slots, int errors = 0) {
  // The lower bound of slot 20 + i puts each record in a slot of its own. Slot 119 is the last, so
  // more than 100 slots would no longer be distinct.
  for (int i = 0; i < slots; ++i) {
    service::TxRecord r = Tx(static_cast<int32_t>(pack::HitMapTime(20 + i)), i < errors ? 20 : 0);
    m.Add(r, 0, 0, 0);
  }
}

// One counter tick: drain the bucket, run the vertical check, step 5 s.
std::unique_ptr<pack::EventPack> VerticalTick(Fixture& f, int slots, int errors = 0) {
  FillSlots(f.meter, slots, errors);
  auto bk = f.meter.GetAndResetBucket();
  // The check runs before the clock moves, so the first tick is judged at 0 s and the seventh at
  // 30 s.
  auto ev = f.meter.ProcessVerticalEvent(*bk);
  f.clock.Advance(5000);
  return ev;
}

TEST(MeterServiceTest, VerticalCheckFiresOnceTheConditionHeld30Seconds) {
  // Slots 20 to 119 are 100 in number, so the slot count is also the percentage. From 70 the level
  // is 20 and from 90 it is 30, with both bounds inclusive.
  struct Case {
    int slots;
    uint8_t level;
  };
  for (const Case& c : {Case{80, 20}, Case{95, 30}, Case{70, 20}, Case{90, 30}}) {
    SCOPED_TRACE(testing::Message() << c.slots << " slots");
    Fixture f;
    // The run starts at the first tick; six more swaps take 30 s.
    for (int tick = 0; tick < 6; ++tick) {
      EXPECT_EQ(VerticalTick(f, c.slots), nullptr) << "tick " << tick;
    }
    // The seventh tick comes exactly 30 s after the run began, and that is already long enough.
    auto ev = VerticalTick(f, c.slots);
    ASSERT_NE(ev, nullptr);
    EXPECT_EQ(ev->Level, c.level);
    EXPECT_EQ(ev->Title, "HITMAP_VERTICAL");
    EXPECT_EQ(ev->Attr->Get("percent"), std::to_string(c.slots));
  }
}

TEST(MeterServiceTest, VerticalRunRestartsWhenTheConditionBreaks) {
  Fixture f;
  // Five ticks reach only 20 s. If the weak tick that follows did not end the run, the event would
  // come before the six quiet ticks after it are over.
  for (int tick = 0; tick < 5; ++tick) EXPECT_EQ(VerticalTick(f, 80), nullptr);
  EXPECT_EQ(VerticalTick(f, 69), nullptr);  // below 70: the run ends
  for (int tick = 0; tick < 6; ++tick) EXPECT_EQ(VerticalTick(f, 80), nullptr);
  EXPECT_NE(VerticalTick(f, 80), nullptr);
  // After an event the run starts afresh (and the throttle holds 5 minutes).
  for (int tick = 0; tick < 6; ++tick) EXPECT_EQ(VerticalTick(f, 80), nullptr);
  // The new run has lasted 30 s by now, so it is the throttle that holds this event back.
  EXPECT_EQ(VerticalTick(f, 80), nullptr);
}

TEST(MeterServiceTest, VerticalErrorOnlyCountsSlotsWithErrors) {
  Fixture f([](trace::TracerConfig& c) {
    c.HitMapVerEventErrorOnly = true;
    // With no holding time, one tick that meets the condition is enough to fire.
    c.HitMapVerEventDuration = 0;
  });
  // All 100 slots have hits but only 69 have errors, just short of 70. The next tick has 75, and
  // the percentage reported is that of the error slots.
  EXPECT_EQ(VerticalTick(f, 100, 69), nullptr);
  auto ev = VerticalTick(f, 100, 75);
  ASSERT_NE(ev, nullptr);
  EXPECT_EQ(ev->Attr->Get("percent"), "75");
  EXPECT_EQ(ev->Level, 20);
}

TEST(MeterServiceTest, VerticalCheckIgnoresTheFastSlots) {
  Fixture f([](trace::TracerConfig& c) { c.HitMapVerEventDuration = 0; });
  // Slots 0 to 19 (under 2500 ms) are not part of the percentage.
  for (int i = 0; i < 20; ++i) {
    service::TxRecord r = Tx(static_cast<int32_t>(pack::HitMapTime(i)));
    f.meter.Add(r, 0, 0, 0);
  }
  // Counting the fast slots too would give 89 filled slots, enough to pass 70, whether taken out
  // of 100 or 120. The 69 counted slots are not.
  FillSlots(f.meter, 69);
  auto bk = f.meter.GetAndResetBucket();
  EXPECT_EQ(f.meter.ProcessVerticalEvent(*bk), nullptr);
}

// The records are taken by value because Add writes into them. An empty list still drains and
// checks a bucket, which stands for an interval without traffic.
std::unique_ptr<pack::EventPack> HorizontalTick(Fixture& f, std::vector<service::TxRecord> txs) {
  for (auto& r : txs) f.meter.Add(r, 0, 0, 0);
  auto bk = f.meter.GetAndResetBucket();
  auto ev = f.meter.ProcessHorizontalEvent(*bk);
  f.clock.Advance(5000);
  return ev;
}

TEST(MeterServiceTest, HorizontalCheckFromTheBaseSlot) {
  Fixture f;
  // 9999 ms is slot 59, below the base slot 60 of 10000 ms.
  for (int tick = 0; tick < 10; ++tick) EXPECT_EQ(HorizontalTick(f, {Tx(9999)}), nullptr);
  for (int tick = 0; tick < 6; ++tick) {
    EXPECT_EQ(HorizontalTick(f, {Tx(12100), Tx(30000)}), nullptr) << "tick " << tick;
  }
  // 12100 is 4 steps of 500 past 10000, so it lies in slot 64 with lower bound 12000. The 30000 ms
  // record lies in a later slot and does not affect the event.
  auto ev = HorizontalTick(f, {Tx(12100), Tx(30000)});
  ASSERT_NE(ev, nullptr);
  EXPECT_EQ(ev->Level, 30);
  EXPECT_EQ(ev->Title, "HITMAP_HORIZONTAL");
  // The first slot at or beyond the base, by its lower bound.
  EXPECT_EQ(ev->Attr->Get("hitmap_time"), "12000");
  EXPECT_EQ(ev->Message, "response time is 12000 ms ");
}

TEST(MeterServiceTest, HorizontalSwitches) {
  {
    Fixture f([](trace::TracerConfig& c) {
      c.HitMapHorizEventErrorOnly = true;
      c.HitMapHorizEventDuration = 0;
    });
    EXPECT_EQ(HorizontalTick(f, {Tx(12000)}), nullptr);
    // The 12000 ms record has no error and is passed over. 15200 does and lies in slot 70, so the
    // lower bound 15000 is reported.
    auto ev = HorizontalTick(f, {Tx(12000), Tx(15200, 20)});
    ASSERT_NE(ev, nullptr);
    EXPECT_EQ(ev->Attr->Get("hitmap_time"), "15000");
  }
  {
    // A negative base time counts as 0: slot 0 on.
    Fixture f([](trace::TracerConfig& c) {
      c.HitMapHorizEventBasetime = -5;
      c.HitMapHorizEventDuration = 0;
    });
    // 130 ms lies in slot 1, which starts at 125.
    auto ev = HorizontalTick(f, {Tx(130)});
    ASSERT_NE(ev, nullptr);
    EXPECT_EQ(ev->Attr->Get("hitmap_time"), "125");
  }
  {
    // An empty interval ends the run.
    Fixture f;
    for (int tick = 0; tick < 5; ++tick) EXPECT_EQ(HorizontalTick(f, {Tx(20000)}), nullptr);
    EXPECT_EQ(HorizontalTick(f, {}), nullptr);
    // The run starts over after the empty tick, so six more ticks stay silent and the seventh, 30
    // s later, fires.
    for (int tick = 0; tick < 6; ++tick) EXPECT_EQ(HorizontalTick(f, {Tx(20000)}), nullptr);
    EXPECT_NE(HorizontalTick(f, {Tx(20000)}), nullptr);
  }
}

}  // namespace
}  // namespace vondle::meter

/*
 * Runs the four profile collectors through scripted step sequences and compares what stays in the
 * profile with what leaves through the queues. The normal collector limits steps by count and
 * weight, the circular one overwrites its oldest, the large one ships full chunks, and the split
 * one turns full buffers into child transactions. A Rig supplies the clock, owner, queues and text
 * sink that the shipping collectors work with. Elapsed time often serves as a tag, so a list of
 * elapsed times shows which steps survived and in what order. Tests over all modes build a new Rig
 * for each, so no queue content carries over.
 */
#include "app/agent/trace/profile_collector.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "app/agent/trace/profile_circular_collector.h"
#include "app/agent/trace/profile_large_collector.h"
#include "app/agent/trace/profile_split_tx_collector.h"
#include "commonlib/lang/pack/text_pack.h"
#include "commonlib/util/hash/hash.h"
#include "tests/app/agent/trace/collector_test_util.h"

namespace vondle::trace {
namespace {

using testing::Flagged;
using testing::kAllModes;
using testing::Limits;
using testing::Method;
using testing::ModeName;
using testing::Rig;

// Elapsed times of steps, in the order given.
std::vector<int32_t> Elapsed(const std::vector<step::StepPtr>& steps) {
  std::vector<int32_t> out;
  for (const auto& s : steps) out.push_back(s->GetElapsed());
  return out;
}
std::vector<int32_t> Indexes(const std::vector<step::StepPtr>& steps) {
  std::vector<int32_t> out;
  for (const auto& s : steps) out.push_back(s->GetIndex());
  return out;
}
// The pointers do not own their steps, so the collector must still hold them when this reads them.
std::vector<int32_t> Elapsed(const std::vector<const step::Step*>& steps) {
  std::vector<int32_t> out;
  for (const auto* s : steps) out.push_back(s->GetElapsed());
  return out;
}
// Gives an empty vector when both ends are equal, which the case without steps needs: it compares
// no indexes with Range(0, 0).
std::vector<int32_t> Range(int32_t from, int32_t to) {  // [from, to)
  std::vector<int32_t> v;
  for (int32_t i = from; i < to; ++i) v.push_back(i);
  return v;
}

// ---- The normal collector's keep policy and numbering.

using Feed = std::function<void(ProfileNormalCollector&)>;

// Captures by value, so a Feed kept in the case table does not depend on the arguments that built
// it.
Feed Adds(int n, int32_t elapsed) {
  return [=](ProfileNormalCollector& c) {
    for (int i = 0; i < n; ++i) c.Add(Method(elapsed));
  };
}
// Both feeds act on the same collector, so b finds only the room that a left. Nesting chains more
// than two.
Feed Then(Feed a, Feed b) {
  return [=](ProfileNormalCollector& c) {
    a(c);
    b(c);
  };
}
// Heavy steps (error steps) tagged by elapsed 1, tail steps by 2.
Feed Heavies(int n) {
  return [=](ProfileNormalCollector& c) {
    for (int i = 0; i < n; ++i) c.AddHeavy(Method(1));
  };
}
Feed Tails(int n) {
  return [=](ProfileNormalCollector& c) {
    for (int i = 0; i < n; ++i) c.AddTail(Method(2));
  };
}
// Steps whose elapsed time is their number and whose start times are given.
Feed Starts(std::vector<int32_t> starts) {
  return [=](ProfileNormalCollector& c) {
    for (size_t i = 0; i < starts.size(); ++i) c.Add(Method(static_cast<int32_t>(i), starts[i]));
  };
}
// All start times are 0, so a stable sort by start leaves the order alone, and the numbers up to
// 99 stay below the heavy time of 100.
Feed Numbered(int n) {
  return [=](ProfileNormalCollector& c) {
    for (int i = 0; i < n; ++i) c.Add(Method(i, 0));
  };
}

// Three ceilings apply to one count of kept steps. With the default limits, Add keeps a light step
// up to 800 and a heavy one up to 1000, while AddHeavy and AddTail go on to 1024. So 1100 light
// steps leave 800, and of 300 heavy ones after them 224 still fit; after 1100 heavy steps only 24
// would.
TEST(ProfileNormalCollectorTest, KeepPolicyAndNumbering) {
  using Step3 = std::tuple<int32_t, int32_t, int32_t>;  // index, parent, start
  struct Case {
    const char* name;
    CollectorLimits limits;
    Feed feed;
    size_t kept;                      // steps in the profile
    // Left empty where the case does not check this list.
    std::vector<int32_t> step4error;  // elapsed times, oldest first
    // Left empty where the case expects plain numbering from 0; the loop below then checks the
    // indexes of all kept steps.
    std::vector<Step3> head;          // the profile's first steps
  };
  // The last argument, 4, selects PHP handling, which keeps given indexes. The flagged case needs
  // it, because the default renumbers after sorting and index 7 would be lost.
  const CollectorLimits php = Limits(1024, 1000, 800, 100, 4);
  const std::vector<Case> cases = {
      {"1100 light steps: 800",
       Limits(1024),
       Adds(1100, 50),
       800,
       {50, 50, 50, 50, 50},
       {{0, -1, 0}, {1, -1, 0}}},
      {"then heavy steps up to 1024",
       Limits(1024),
       Then(Adds(1100, 50), Heavies(300)),
       1024,
       {1, 1, 1, 1, 1},
       {}},
      {"1100 heavy steps: 1000",
       Limits(1024),
       Adds(1100, 200),
       1000,
       {200, 200, 200, 200, 200},
       {}},
      {"then heavy steps up to 1024",
       Limits(1024),
       Then(Adds(1100, 200), Heavies(300)),
       1024,
       {},
       {}},
      {"tail steps count as heavy ones",
       Limits(1024),
       Then(Then(Adds(1100, 50), Tails(200)), Heavies(100)),
       1024,
       {1, 1, 1, 1, 1},
       {}},
      {"exactly the heavy time is heavy", Limits(1024), Adds(1100, 100), 1000, {}, {}},
      {"just under it is not", Limits(1024), Adds(1100, 99), 800, {}, {}},
      {"max 500 lowers the heavy and normal counts", Limits(500), Adds(1100, 200), 500, {}, {}},
      {"nothing past max 500",
       Limits(500),
       Then(Adds(1100, 200), Heavies(10)),
       500,
       {200, 200, 200, 200, 200},
       {}},
      {"a normal count above the heavy count is lowered",
       Limits(1024, 600, 700),
       Adds(1100, 50),
       600,
       {},
       {}},
      {"a flagged step moves the running index",
       php,
       [](ProfileNormalCollector& c) {
         c.Add(Method(0));
         // Takes 7 where 1 would have been next, so the step after it gets 8.
         c.Add(Flagged(7, 3));
         c.Add(Method(0));
       },
       3,
       {},
       {{0, -1, 0}, {7, 3, 0}, {8, -1, 0}}},
      {".NET: sorted by start and renumbered",
       Limits(1024),
       Starts({30, 10, 20}),
       3,
       {0, 1, 2},
       {{0, -1, 10}, {1, -1, 20}, {2, -1, 30}}},
      {"PHP: order and indexes unchanged",
       php,
       Starts({30, 10, 20}),
       3,
       {0, 1, 2},
       {{0, -1, 30}, {1, -1, 10}, {2, -1, 20}}},
      {"OpenTelemetry as PHP",
       Limits(1024, 1000, 800, 100, 10),
       Starts({30, 10, 20}),
       3,
       {},
       {{0, -1, 30}, {1, -1, 10}, {2, -1, 20}}},
      {"GetStep4Error of 3 steps", Limits(1024), Numbered(3), 3, {0, 1, 2}, {}},
      {"GetStep4Error of 100 steps", Limits(1024), Numbered(100), 100, {95, 96, 97, 98, 99}, {}},
      {"no steps", Limits(1024), [](ProfileNormalCollector&) {}, 0, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProfileNormalCollector col(c.limits);
    c.feed(col);
    // Read before GetSteps, so it shows arrival order. In the .NET case that is 0, 1, 2, while the
    // profile sorted by start holds the same steps as 1, 2, 0.
    if (!c.step4error.empty()) {
      EXPECT_EQ(Elapsed(col.GetStep4Error()), c.step4error);
    }
    EXPECT_EQ(col.HasStep(), c.kept > 0);
    EXPECT_EQ(col.GetSplitCount(), 0);
    EXPECT_FALSE(col.HasShipped());
    const std::vector<step::StepPtr> steps = col.GetSteps();
    // Has to be an ASSERT: the loop below indexes steps directly and would run past the end of a
    // shorter profile.
    ASSERT_EQ(steps.size(), c.kept);
    for (size_t i = 0; i < c.head.size(); ++i) {
      EXPECT_EQ(Step3(steps[i]->GetIndex(), steps[i]->GetParent(), steps[i]->GetStartTime()),
                c.head[i])
          << i;
    }
    // Steps that came without an index are numbered in arrival order.
    if (c.head.empty()) {
      EXPECT_EQ(Indexes(steps), Range(0, static_cast<int32_t>(c.kept)));
    }
  }
}

// The numbering rule, the same in all four collectors: a flagged step keeps
// its index and parent and moves the running index; the next step follows.
TEST(ProfileCollectorTest, FlaggedStepMovesTheRunningIndex) {
  for (int32_t mode : kAllModes) {
    SCOPED_TRACE(ModeName(mode));
    Rig rig;
    // All three counts are equal, so no step is refused for its weight, and PHP handling keeps the
    // normal collector from renumbering index 7.
    ProfileCollectorPtr col = rig.Make(mode, Limits(1024, 1024, 1024, 100, 4));
    col->Add(Method(1));
    col->Add(Flagged(7, 3));
    col->Add(Method(2));
    // Heavy steps draw on the same running index as light ones, hence 9 after 8.
    col->AddHeavy(Method(3));
    const std::vector<step::StepPtr> steps = col->GetSteps();
    ASSERT_EQ(steps.size(), 4u);
    const std::vector<std::tuple<int32_t, int32_t>> want = {{0, -1}, {7, 3}, {8, -1}, {9, -1}};
    for (size_t i = 0; i < steps.size(); ++i) {
      EXPECT_EQ(std::make_tuple(steps[i]->GetIndex(), steps[i]->GetParent()), want[i]) << i;
    }
  }
}

// PHP steps that arrive numbered out of order come back by index, and equal
// indexes by start time.
TEST(ProfileNormalCollectorTest, PhpSortsByIndexThenStart) {
  ProfileNormalCollector col(Limits(1024, 1000, 800, 100, 4));
  // Index 5 comes twice, with the later start first, so the result must swap the two: start 10
  // before 40. Start 99 still comes first because its index is 1.
  const std::vector<std::tuple<int32_t, int32_t>> in = {{5, 40}, {2, 30}, {5, 10}, {1, 99}};
  for (auto [idx, start] : in) {
    auto s = Flagged(idx, -1);
    s->SetStartTime(start);
    col.Add(std::move(s));
  }
  std::vector<std::tuple<int32_t, int32_t>> out;
  for (const auto& s : col.GetSteps()) out.emplace_back(s->GetIndex(), s->GetStartTime());
  EXPECT_EQ(out, (std::vector<std::tuple<int32_t, int32_t>>{{1, 99}, {2, 30}, {5, 10}, {5, 40}}));
}

// Steps with equal start times keep their arrival order (an SQL step stays
// ahead of its result-set step), however many there are; parents stay as
// they were given.
TEST(ProfileNormalCollectorTest, SortIsStableAndKeepsParents) {
  ProfileNormalCollector col(Limits(1024));
  // An unstable sort often leaves short runs in order by chance, so a handful of steps would prove
  // little. 300 is still below the normal count of 800, so none is dropped.
  constexpr int kSteps = 300;
  for (int i = 0; i < kSteps; ++i) {
    auto s = Flagged(i, 1000 + i);
    s->SetStartTime(i % 3 == 0 ? 5 : 1);              // two runs of equal start times
    static_cast<step::MethodStepX&>(*s).Elapsed = i;  // arrival tag
    col.Add(std::move(s));
  }
  const std::vector<step::StepPtr> steps = col.GetSteps();
  ASSERT_EQ(steps.size(), static_cast<size_t>(kSteps));
  // Expected order: the 200 steps with start 1 (tags 1, 2, 4, 5 and so on), then the 100 with
  // start 5 (tags 0, 3, 6 and so on).
  std::vector<int32_t> want_tags;
  for (int i = 0; i < kSteps; ++i)
    if (i % 3 != 0) want_tags.push_back(i);
  for (int i = 0; i < kSteps; ++i)
    if (i % 3 == 0) want_tags.push_back(i);
  EXPECT_EQ(Elapsed(steps), want_tags);
  EXPECT_EQ(Indexes(steps), Range(0, kSteps));
  // The parent must still fit the arrival tag although the index has changed: the step tagged 4
  // now has index 2 but keeps parent 1004.
  for (const auto& s : steps) EXPECT_EQ(s->GetParent(), 1000 + s->GetElapsed());
}

TEST(ProfileNormalCollectorTest, GetLastStepsBounds) {
  ProfileNormalCollector col(Limits(1024));
  EXPECT_TRUE(col.IsReal());
  EXPECT_TRUE(col.GetLastSteps(3).empty());
  for (int i = 0; i < 3; ++i) col.Add(Method(i));
  // Zero and negative counts ask for nothing and give an empty list; they are not errors.
  EXPECT_TRUE(col.GetLastSteps(0).empty());
  EXPECT_TRUE(col.GetLastSteps(-3).empty());
  EXPECT_EQ(Elapsed(col.GetLastSteps(2)), (std::vector<int32_t>{1, 2}));
  // The low 32 bits of this count are all zero, so narrowing it to 32 bits would ask for 0 steps
  // instead of all three.
  EXPECT_EQ(Elapsed(col.GetLastSteps(int64_t{1} << 40)), (std::vector<int32_t>{0, 1, 2}));
}

TEST(ProfileNormalCollectorTest, PushAndPop) {
  // At most 3 steps in all, 3 counting heavy ones and 2 light ones, with heavy starting at 100.
  // After two light steps only a heavy one can still get in.
  ProfileNormalCollector col(Limits(3, 3, 2, 100));
  step::Step* outer = col.Push(Method(0));  // kept, index 0, parent of what follows
  col.Add(Method(1));                       // index 1, parent 0
  col.Pop(outer);                           // parent back to outer's (-1)
  step::Step* late = col.Push(Method(0));   // beyond the normal count: dropped
  // Push returns the step even when it refuses it, because its elapsed time is not known yet. Pop
  // decides again with the final time, and 150 is over the limit of 100.
  ASSERT_NE(late, nullptr);
  EXPECT_TRUE(late->GetDrop());
  static_cast<step::MethodStepX*>(late)->Elapsed = 150;  // turned out heavy
  col.Pop(late);                                         // kept now, numbered 2
  step::Step* light = col.Push(Method(0));
  col.Pop(light);  // full (heavy count 3): gone
  // light may point to a step that no longer exists, so Pop can go only by the address and must
  // not read through it.
  col.Pop(light);  // a second Pop of a step no longer held does nothing
  std::vector<std::tuple<int32_t, int32_t, int32_t>> got;
  for (const auto& s : col.GetSteps())
    got.emplace_back(s->GetIndex(), s->GetParent(), s->GetElapsed());
  EXPECT_EQ(got, (std::vector<std::tuple<int32_t, int32_t, int32_t>>{
                     {0, -1, 0}, {1, 0, 1}, {2, -1, 150}}));
}

TEST(ProfileCollectorTest, AppendAndOffsetTime) {
  for (int32_t mode : kAllModes) {
    SCOPED_TRACE(ModeName(mode));
    Rig rig;
    ProfileCollectorPtr col = rig.Make(mode, Limits(1024));
    std::vector<step::StepPtr> a;
    a.push_back(Method(1, 10));
    a.push_back(Method(2, 20));
    col->Append(std::move(a));
    std::vector<step::StepPtr> b;
    b.push_back(Method(3, 5));
    b.push_back(Method(4, 7));
    // Adds 1000 to each start time: 5 and 7 become 1005 and 1007. They stay above 10 and 20, so
    // the normal collector's sort by start does not reorder the result.
    col->AppendParentOffsetTime(1000, std::move(b));
    std::vector<int32_t> starts;
    for (const auto& s : col->GetSteps()) starts.push_back(s->GetStartTime());
    EXPECT_EQ(starts, (std::vector<int32_t>{10, 20, 1005, 1007}));
  }
}

// ---- All four collectors.

TEST(ProfileCollectorTest, NoRoomKeepsAndShipsNothing) {
  // A negative maximum must act like 0, not turn into a huge count through an unsigned conversion.
  for (int32_t max : {0, -1}) {
    for (int32_t mode : kAllModes) {
      SCOPED_TRACE(std::string(ModeName(mode)) + " max " + std::to_string(max));
      Rig rig;
      ProfileCollectorPtr col = rig.Make(mode, Limits(max));
      for (int i = 0; i < 50; ++i) {
        col->Add(Method(500));
        col->AddHeavy(Method(500));
        col->AddTail(Method(500));
      }
      // With no room at all Push returns null, unlike the refused step in PushAndPop, so callers
      // have to be ready for both.
      EXPECT_EQ(col->Push(Method(500)), nullptr);
      EXPECT_FALSE(col->HasStep());
      EXPECT_FALSE(col->HasShipped());
      EXPECT_EQ(col->GetSplitCount(), 0);
      EXPECT_TRUE(col->GetStep4Error().empty());
      EXPECT_TRUE(col->GetSteps().empty());
      EXPECT_EQ(rig.splits.Size(), 0);
      EXPECT_EQ(rig.children.Size(), 0);
      // The split collector must not announce its message text either, as no child was made.
      EXPECT_EQ(rig.sink.Texts().size(), 0u);
    }
  }
}

// What a collector leaves behind for a script of operations: the profile's
// steps, the split count, whether it shipped, and what the queues got.
struct Outcome {
  std::vector<std::tuple<int, int, int, int, int>> steps;  // type, index, parent, start, elapsed
  int64_t split_count = 0;
  bool shipped = false;
  std::vector<std::tuple<int64_t, size_t>> chunks;  // Inx, steps
  std::vector<std::tuple<std::string, size_t, int32_t, int32_t>>
      children;  // name, steps, start, elapsed
  size_t texts = 0;

  // Covers every field, including ones added later. Child txids and message texts are not
  // recorded, so two runs can be equal without drawing the same ids.
  bool operator==(const Outcome&) const = default;
};

// Feeds a fixed mix: multiples of 7 go in as heavy, other multiples of 11 bring their own index
// and parent, and the rest have elapsed times from 0 to 299, on both sides of the heavy time. At a
// limit of 1024, 2600 steps fill more than two buffers, so the shipping paths run as well.
Outcome RunScript(Rig& rig, IProfileCollector& col) {
  for (int i = 0; i < 2600; ++i) {
    rig.clock.Advance(3);
    if (i % 7 == 0) {
      col.AddHeavy(Method(150, i));
    } else if (i % 11 == 0) {
      col.Add(Flagged(i, i / 2));
    } else {
      col.Add(Method(i % 300, i));
    }
  }
  Outcome o;
  o.split_count = col.GetSplitCount();
  o.shipped = col.HasShipped();
  for (const auto& s : col.GetSteps())
    o.steps.emplace_back(s->GetStepType(), s->GetIndex(), s->GetParent(), s->GetStartTime(),
                         s->GetElapsed());
  // Taking the queue contents and clearing the sink leaves the rig empty, so a second run on it
  // reports only its own output.
  for (const auto& c : rig.TakeSplits()) o.chunks.emplace_back(c->Inx, c->Steps.size());
  for (const auto& c : rig.TakeChildren())
    o.children.emplace_back(c->service, c->steps.size(), c->childStart, c->childElapsed);
  o.texts = rig.sink.Texts().size();
  rig.sink.Clear();
  return o;
}

TEST(ProfileCollectorTest, ResetEqualsNew) {
  // All three counts differ from those of the second set, so a limit that survived Reset would
  // change the outcome.
  const CollectorLimits first = Limits(700, 600, 500, 100, 7);
  const CollectorLimits second = Limits(1024);
  for (int32_t mode : kAllModes) {
    SCOPED_TRACE(ModeName(mode));
    Rig used_rig;
    ProfileCollectorPtr used = used_rig.Make(mode, first);
    RunScript(used_rig, *used);
    used->Add(Method(1));  // leaves a step behind
    // This step is never popped, so Reset also has to drop an open parent; otherwise the first
    // steps of the next run would hang under it.
    used->Push(Method(1));
    used->Reset(second);
    // The first script moved this clock on by 2600 * 3 ms. Child elapsed times are taken from the
    // clock, so both rigs have to start at the same moment.
    used_rig.clock.Set(Rig::kStart);

    Rig fresh_rig;
    ProfileCollectorPtr fresh = fresh_rig.Make(mode, second);
    const Outcome want = RunScript(fresh_rig, *fresh);
    EXPECT_EQ(RunScript(used_rig, *used), want);
    if (mode == COLLECTING_MODE_SPLIT) {
      // Without this check the comparison above would also pass if neither collector had announced
      // the text.
      EXPECT_EQ(want.texts, 1u);  // announced again
    }
  }
}

// ---- Circular.

// Ring of 4, steps A..F (elapsed 1..6).
TEST(ProfileCircularCollectorTest, Ring) {
  struct Case {
    const char* name;
    int32_t ring;
    int added;
    std::vector<int32_t> steps;
    std::vector<int32_t> step4error;
    // Counts how often a new step went back to the beginning of the ring, which is (added - 1) /
    // ring in whole numbers: 4 steps in a ring of 4 give 0, 5 give 1 and 9 give 2.
    int64_t loop;
  };
  const std::vector<Case> cases = {
      {"wrapped", 4, 6, {3, 4, 5, 6}, {3, 4, 5, 6}, 1},
      {"exactly full", 4, 4, {1, 2, 3, 4}, {1, 2, 3, 4}, 0},
      {"one past full", 4, 5, {2, 3, 4, 5}, {2, 3, 4, 5}, 1},
      {"twice round", 4, 9, {6, 7, 8, 9}, {6, 7, 8, 9}, 2},
      {"ring above five", 6, 8, {3, 4, 5, 6, 7, 8}, {4, 5, 6, 7, 8}, 1},
      {"not yet full", 6, 3, {1, 2, 3}, {1, 2, 3}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProfileCircularCollector col(Limits(c.ring));
    for (int i = 1; i <= c.added; ++i) col.Add(Method(i));
    EXPECT_EQ(col.Loop(), c.loop);
    // Returns five steps at most: a ring of 6 holding 3 to 8 gives 4 to 8, and a ring of 4 gives
    // all it has.
    EXPECT_EQ(Elapsed(col.GetStep4Error()), c.step4error);
    EXPECT_TRUE(col.HasStep());
    const std::vector<step::StepPtr> steps = col.GetSteps();
    EXPECT_EQ(Elapsed(steps), c.steps);
    // Not renumbered: each keeps the index it got on arrival.
    for (const auto& s : steps) EXPECT_EQ(s->GetIndex(), s->GetElapsed() - 1);
  }
}

TEST(ProfileCircularCollectorTest, GetLastStepsAfterWrap) {
  ProfileCircularCollector col(Limits(4));
  // Leaves 3 to 6 in the ring. The last four then lie across the point where it wrapped and must
  // still come oldest first, and a request for 100 is cut to those four.
  for (int i = 1; i <= 6; ++i) col.Add(Method(i));
  EXPECT_EQ(Elapsed(col.GetLastSteps(2)), (std::vector<int32_t>{5, 6}));
  EXPECT_EQ(Elapsed(col.GetLastSteps(4)), (std::vector<int32_t>{3, 4, 5, 6}));
  EXPECT_EQ(Elapsed(col.GetLastSteps(100)), (std::vector<int32_t>{3, 4, 5, 6}));
  EXPECT_TRUE(col.GetLastSteps(0).empty());
}

TEST(ProfileCircularCollectorTest, PopOfAnOverwrittenStepIsIgnored) {
  ProfileCircularCollector col(Limits(2));
  step::Step* outer = col.Push(Method(1));  // index 0, becomes the parent
  col.Add(Method(2));                       // parent 0
  col.Add(Method(3));                       // overwrites outer
  col.Pop(outer);                           // gone: nothing read, parent stays 0
  // A normal Pop would have put the parent back to -1, but that value was in the overwritten step,
  // so this one still gets parent 0.
  col.Add(Method(4));
  std::vector<std::tuple<int32_t, int32_t>> got;
  for (const auto& s : col.GetSteps()) got.emplace_back(s->GetElapsed(), s->GetParent());
  EXPECT_EQ(got, (std::vector<std::tuple<int32_t, int32_t>>{{3, 0}, {4, 0}}));
}

// ---- Large.

TEST(ProfileLargeCollectorTest, ShipsFullChunks) {
  struct Case {
    int steps;
    std::vector<int64_t> chunk_inx;
    size_t left;
  };
  // A full chunk ships only when another step arrives: 1024 steps ship nothing, 1025 ship chunk 0
  // and leave 1. 2048 therefore ship one chunk, not two, and 2500 leave 2500 - 2 * 1024 = 452.
  const std::vector<Case> cases = {
      {1024, {}, 1024}, {1025, {0}, 1}, {2500, {0, 1}, 452}, {2048, {0}, 1024}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.steps);
    Rig rig;
    ProfileLargeCollector col(Limits(1024), &rig.owner, rig.Peers());
    for (int i = 0; i < c.steps; ++i) col.Add(Method(1));
    EXPECT_EQ(col.GetSplitCount(), static_cast<int64_t>(c.chunk_inx.size()));
    EXPECT_EQ(col.HasShipped(), !c.chunk_inx.empty());
    const std::vector<StepSplitPtr> chunks = rig.TakeSplits();
    ASSERT_EQ(chunks.size(), c.chunk_inx.size());
    // First index expected in the next chunk; after the loop, the first one expected among the
    // steps left.
    int32_t next = 0;
    for (size_t k = 0; k < chunks.size(); ++k) {
      EXPECT_EQ(chunks[k]->Inx, c.chunk_inx[k]);
      EXPECT_EQ(chunks[k]->Txid, 4242);
      EXPECT_EQ(chunks[k]->Time, Rig::kStart + Rig::kDelta);  // the agent clock
      EXPECT_EQ(Indexes(chunks[k]->Steps), Range(next, next + 1024));
      next += 1024;
    }
    const std::vector<step::StepPtr> rest = col.GetSteps();
    ASSERT_EQ(rest.size(), c.left);
    // The indexes run on across the chunks.
    EXPECT_EQ(Indexes(rest), Range(next, c.steps));
    EXPECT_TRUE(col.HasStep());
  }
}

TEST(ProfileLargeCollectorTest, GetLastStepsFromTheCurrentChunk) {
  Rig rig;
  ProfileLargeCollector col(Limits(4), &rig.owner, rig.Peers());
  // The fifth step ships 1 to 4, so GetStep4Error finds only 5 and 6, although it could return
  // five.
  for (int i = 1; i <= 6; ++i) col.Add(Method(i));
  EXPECT_EQ(Elapsed(col.GetStep4Error()), (std::vector<int32_t>{5, 6}));
}

TEST(ProfileLargeCollectorTest, PushedStepIsStoredAtItsPop) {
  Rig rig;
  ProfileLargeCollector col(Limits(2), &rig.owner, rig.Peers());
  step::Step* outer = col.Push(Method(0));  // index 0, parent index 0 (its position)
  col.Add(Method(1));                       // index 1, parent 0
  col.Add(Method(2));                       // index 2, parent 0
  // The step is in no chunk yet, so its final time can still be set. Had Push stored it, it would
  // have shipped with the elapsed time 0.
  static_cast<step::MethodStepX*>(outer)->Elapsed = 99;
  col.Pop(outer);  // the chunk [1, 2] is full: shipped first, then outer stored
  const std::vector<StepSplitPtr> chunks = rig.TakeSplits();
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(Elapsed(chunks[0]->Steps), (std::vector<int32_t>{1, 2}));
  const std::vector<step::StepPtr> rest = col.GetSteps();
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0]->GetElapsed(), 99);
  // The index was taken at Push, so this step has a lower number than the two shipped ahead of it.
  EXPECT_EQ(rest[0]->GetIndex(), 0);
  EXPECT_EQ(rest[0]->GetParent(), -1);
}

// ---- Split transaction.

TEST(ProfileSplitTxCollectorTest, ThreeThousandSteps) {
  Rig rig;
  ProfileSplitTxCollector col(Limits(1024), &rig.owner, rig.Peers());
  // Both children are expected to carry these owner values whole, 12 and 34 each, not divided
  // between them.
  rig.owner.SqlCount = 12;
  rig.owner.HttpcTime = 34;
  // Each step arrives 10 ms after the previous one.
  for (int i = 0; i < 3000; ++i) {
    rig.clock.Advance(10);
    col.Add(Method(1, i * 10));
  }
  // The split count covers only chunks of the parent's own profile. Children do not raise it,
  // although HasShipped already reports them; ParentChunks shows it reaching 1.
  EXPECT_EQ(col.GetSplitCount(), 0);
  EXPECT_TRUE(col.HasShipped());
  EXPECT_TRUE(rig.TakeSplits().empty());

  const std::vector<ChildTxPtr> children = rig.TakeChildren();
  ASSERT_EQ(children.size(), 2u);
  // Child n ships when step 1024 * n + 1 arrives.
  const int64_t shipped_at[2] = {1025 * 10, 2049 * 10};
  // The second child starts when the first one shipped, 10250, not at its first step's own start
  // time of 10240. It thus lasts 20490 - 10250 = 10240 ms, and the two children leave no gap.
  const int32_t starts[2] = {0, 1025 * 10};
  for (int n = 0; n < 2; ++n) {
    const ChildTx& c = *children[n];
    SCOPED_TRACE(n);
    EXPECT_EQ(c.service, "/orders/list-" + std::to_string(n + 1));
    EXPECT_EQ(c.parentTxid, 4242);
    EXPECT_NE(c.childTxid, 0);
    EXPECT_EQ(c.childStart, starts[n]);
    EXPECT_EQ(c.childElapsed, shipped_at[n] - starts[n]);
    EXPECT_EQ(c.etime, Rig::kStart + shipped_at[n] + Rig::kDelta);
    EXPECT_EQ(c.sqlCount, 12);
    EXPECT_EQ(c.httpcTime, 34);
    // Numbering runs on from one child to the next and does not start again at 0.
    EXPECT_EQ(Indexes(c.steps), Range(1024 * n, 1024 * (n + 1)));
  }
  EXPECT_NE(children[0]->childTxid, children[1]->childTxid);

  const int32_t vhash = hash::HashStr("Virtual-Tx");
  EXPECT_EQ(rig.sink.TextCount(pack::TEXT_MESSAGE, vhash), 1);
  // The message text goes out once per profile, not once per child: two children, one text.
  EXPECT_EQ(rig.sink.Texts().size(), 1u);

  const std::vector<step::StepPtr> steps = col.GetSteps();
  // One message step stands in for each shipped child, ahead of the 3000 - 2 * 1024 = 952 steps
  // still held.
  ASSERT_EQ(steps.size(), 2u + 952u);
  for (int n = 0; n < 2; ++n) {
    SCOPED_TRACE(n);
    ASSERT_EQ(steps[n]->GetStepType(), step::STEP_MESSAGE);
    const auto& m = static_cast<const step::MessageStep&>(*steps[n]);
    EXPECT_EQ(m.Hash, vhash);
    EXPECT_EQ(m.StartTime, starts[n]);
    EXPECT_EQ(m.Time, children[n]->childElapsed);
    // The txid in the text ties the message step to its child transaction, so it has to match the
    // child taken from the queue.
    EXPECT_EQ(m.Desc, "/orders/list-" + std::to_string(n + 1) + " <" +
                          std::to_string(children[n]->childTxid) + ">");
    EXPECT_EQ(m.Index, 0);  // not numbered
    EXPECT_EQ(m.Parent, 0);
  }
  std::vector<int32_t> own;
  for (size_t i = 2; i < steps.size(); ++i) own.push_back(steps[i]->GetIndex());
  // The message steps used no numbers, so the remaining steps follow the second child without a
  // gap.
  EXPECT_EQ(own, Range(2048, 3000));
}

TEST(ProfileSplitTxCollectorTest, ExactlyFullShipsNothingYet) {
  Rig rig;
  ProfileSplitTxCollector col(Limits(1024), &rig.owner, rig.Peers());
  for (int i = 0; i < 1024; ++i) col.Add(Method(1));
  EXPECT_FALSE(col.HasShipped());
  EXPECT_EQ(rig.children.Size(), 0);
  EXPECT_EQ(col.GetLastSteps(2).size(), 2u);
  col.Add(Method(1));
  EXPECT_TRUE(col.HasShipped());
  EXPECT_EQ(rig.children.Size(), 1);
  // Steps that left with the child are out of reach, so asking for 5 gives just the one that
  // arrived after it shipped.
  EXPECT_EQ(col.GetLastSteps(5).size(), 1u);  // the child in progress only
}

// After as many children as a buffer holds, the parent's message steps
// leave as chunk 0.
TEST(ProfileSplitTxCollectorTest, ParentChunks) {
  Rig rig;
  ProfileSplitTxCollector col(Limits(2), &rig.owner, rig.Peers());
  // Steps 3, 5, 7 and 9 each ship a child of two and add one message step to the parent. The third
  // message finds the parent's buffer of two full, so messages 1 and 2 leave as chunk 0.
  for (int i = 0; i < 9; ++i) col.Add(Method(1));  // children 1 to 4, one step left
  const std::vector<StepSplitPtr> chunks = rig.TakeSplits();
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0]->Inx, 0);
  EXPECT_EQ(chunks[0]->Txid, 4242);
  ASSERT_EQ(chunks[0]->Steps.size(), 2u);
  // rfind with position 0 matches only at the beginning, which leaves out the child txid that
  // follows. The space and bracket keep list-1 from matching list-10.
  EXPECT_EQ(
      static_cast<const step::MessageStep&>(*chunks[0]->Steps[0]).Desc.rfind("/orders/list-1 <", 0),
      0u);
  EXPECT_EQ(col.GetSplitCount(), 1);
  EXPECT_EQ(rig.TakeChildren().size(), 4u);
  const std::vector<step::StepPtr> steps = col.GetSteps();
  ASSERT_EQ(steps.size(), 3u);  // children 3 and 4, then the step in progress
  EXPECT_EQ(static_cast<const step::MessageStep&>(*steps[0]).Desc.rfind("/orders/list-3 <", 0), 0u);
}

TEST(ProfileCollectorTest, NewProfileCollectorPicksByMode) {
  struct Case {
    std::function<void(TracerConfig&)> edit;
    std::function<bool(IProfileCollector*)> is;
  };
  // Where two switches are on, the later kind wins: large over circular, and split over large.
  // With none set, the normal collector is used.
  const std::vector<Case> cases = {
      {[](TracerConfig&) {},
       [](IProfileCollector* c) { return dynamic_cast<ProfileNormalCollector*>(c) != nullptr; }},
      {[](TracerConfig& c) { c.CircularProfileEnabled = true; },
       [](IProfileCollector* c) { return dynamic_cast<ProfileCircularCollector*>(c) != nullptr; }},
      {[](TracerConfig& c) {
         c.CircularProfileEnabled = true;
         c.LargeProfileEnabled = true;
       },
       [](IProfileCollector* c) { return dynamic_cast<ProfileLargeCollector*>(c) != nullptr; }},
      {[](TracerConfig& c) {
         c.LargeProfileEnabled = true;
         c.SplitProfileEnabled = true;
       },
       [](IProfileCollector* c) { return dynamic_cast<ProfileSplitTxCollector*>(c) != nullptr; }},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    TracerConfigStore store;
    TracerConfig c;
    cases[i].edit(c);
    store.Publish(c);
    Rig rig;
    ProfileCollectorPtr col =
        NewProfileCollector(*store.GetTracerConfig(), &rig.owner, rig.Peers());
    EXPECT_TRUE(cases[i].is(col.get()));
  }
  // The limits come from the configuration, clamped.
  TracerConfigStore store;
  TracerConfig c;
  // Even steps as long as 500 do not get past the configured maximum: of 10 added, 3 stay.
  c.ProfileStepMaxCount = 3;
  store.Publish(c);
  Rig rig;
  ProfileCollectorPtr col = NewProfileCollector(*store.GetTracerConfig(), &rig.owner, rig.Peers());
  for (int i = 0; i < 10; ++i) col->Add(Method(500));
  EXPECT_EQ(col->GetSteps().size(), 3u);
}

}  // namespace
}  // namespace vondle::trace

/*
 * Feeds MeterActiveX running transactions, SQL and HTTP calls and reads back its tables by caller,
 * by key and by elapsed class. The project code from FakeIdentity decides which callers count as
 * own. Two groups of state live apart: the meter's own tables, emptied by ReInit or Clear, and the
 * tables reported through SetExtHttpc, which outlast ReInit and are handed over and emptied by
 * GetExtHttpcAndReset.
 */
#include "app/agent/counter/meter/meter_activex.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/support/app/fake_identity.h"

namespace vondle::meter {
namespace {

constexpr int64_t kOwn = fake::FakeIdentity::kPcode;

TEST(MeterActiveXTest, ElapsedClasses) {
  struct Case {
    int64_t elapsed;
    int cls;
  };
  // Class 0 ends below 3000, class 1 below 8000, and the rest is class 2. Negative times also fall
  // into class 2, the slowest, so -1 does not pass for a fast call.
  const std::vector<Case> cases = {
      {0, 0},    {2900, 0},  {2999, 0}, {3000, 1}, {7999, 1},
      {8000, 2}, {60000, 2}, {-1, 2},   {-999, 2}, {INT64_MIN, 2},
  };
  for (const Case& c : cases) EXPECT_EQ(SliceClass(c.elapsed), c.cls) << c.elapsed;

  fake::FakeIdentity id;
  MeterActiveX m(id);
  // 2900 and 100 go to class 0, 3000 to class 1, and 8000 and -5 to class 2, which makes the slice
  // 2, 1, 2.
  for (int64_t e : {2900, 3000, 8000, 100, -5}) {
    m.AddHttpcSlice(5, e);
    m.AddSqlSlice(6, e);
  }
  EXPECT_EQ(*m.StatSliceHttpc().Find(5), (Slice{2, 1, 2}));
  EXPECT_EQ(*m.StatSliceSql().Find(6), (Slice{2, 1, 2}));
}

TEST(MeterActiveXTest, RunningTransactionsByCaller) {
  fake::FakeIdentity id;
  MeterActiveX m(id);
  m.AddTx(kOwn, 7, 11);
  m.AddTx(kOwn, 7, 11);
  m.AddTx(kOwn, 7, 12);
  m.AddTx(555, 8, 13);
  // Without a caller object id the call counts as Unknown and reaches no table, so group (555, 8)
  // stays at 1. Own and foreign callers part ways by project code but share the group table.
  m.AddTx(555, 8, 0);
  m.AddTx(0, 0, 0);
  m.AddSql(3);
  m.AddSql(3);
  m.AddHttpc(4);

  EXPECT_EQ(m.Unknown(), 2);
  ASSERT_EQ(m.StatByOid().Size(), 2);
  EXPECT_EQ(*m.StatByOid().Find(11), 2);
  EXPECT_EQ(*m.StatByOid().Find(12), 1);
  ASSERT_EQ(m.StatByPOid().Size(), 1);
  EXPECT_EQ(*m.StatByPOid().Find(lang::POID(555, 13)), 1);
  ASSERT_EQ(m.StatByGroup().Size(), 2);
  EXPECT_EQ(*m.StatByGroup().Find(lang::PKIND(kOwn, 7)), 3);
  EXPECT_EQ(*m.StatByGroup().Find(lang::PKIND(555, 8)), 1);
  EXPECT_EQ(*m.StatSql().Find(3), 2);
  EXPECT_EQ(*m.StatHttpc().Find(4), 1);
}

TEST(MeterActiveXTest, ReportedCallsAddUpAndTheLastListWins) {
  fake::FakeIdentity id;
  MeterActiveX m(id);
  ExtHttpcReport& seam = m;
  // Counts add up, 2 + 3 = 5, while a later list replaces the earlier one. A list of two entries
  // is ignored, and so is a count of 0 or -4.
  const std::vector<int16_t> first{1, 1, 0}, second{0, 2, 3}, short_list{9, 9};
  seam.SetExtHttpc(77, 2, first);
  seam.SetExtHttpc(77, 3, second);
  seam.SetExtHttpc(77, 0, short_list);  // neither a count nor a list
  seam.SetExtHttpc(77, -4, {});
  seam.SetExtHttpc(78, 0, first);  // a list without a count

  // ReInit leaves the reported tables alone.
  m.ReInit();
  ExtHttpc ext = m.GetExtHttpcAndReset();
  ASSERT_EQ(ext.ExtStatHttpc->Size(), 1);
  EXPECT_EQ(*ext.ExtStatHttpc->Find(77), 5);
  ASSERT_EQ(ext.ExtStatSliceHttpc->Size(), 2);
  EXPECT_EQ(*ext.ExtStatSliceHttpc->Find(77), (Slice{0, 2, 3}));
  EXPECT_EQ(*ext.ExtStatSliceHttpc->Find(78), (Slice{1, 1, 0}));

  ExtHttpc next = m.GetExtHttpcAndReset();
  EXPECT_TRUE(next.ExtStatHttpc->Empty());
  EXPECT_TRUE(next.ExtStatSliceHttpc->Empty());
}

TEST(MeterActiveXTest, ReportedHostsAreBounded) {
  fake::FakeIdentity id;
  MeterActiveX m(id);
  const std::vector<int16_t> list{1, 0, 0};
  for (int32_t h = 1; h <= 400; ++h) m.SetExtHttpc(h, 1, list);
  ExtHttpc ext = m.GetExtHttpcAndReset();
  EXPECT_EQ(ext.ExtStatHttpc->Size(), kExtHttpcMax);
  EXPECT_EQ(ext.ExtStatSliceHttpc->Size(), kExtHttpcMax);
  // Hosts arrive as 1 to 400 and the oldest are dropped first, so the first one kept is 400 minus
  // the bound plus 1.
  EXPECT_EQ(ext.ExtStatHttpc->First().key, 400 - kExtHttpcMax + 1);
}

TEST(MeterActiveXTest, ReInitAndClearEmptyTheOwnTables) {
  fake::FakeIdentity id;
  MeterActiveX m(id);
  auto fill = [&] {
    m.AddTx(kOwn, 1, 1);
    m.AddTx(2, 1, 1);
    m.AddTx(0, 0, 0);
    m.AddSql(1);
    m.AddSqlSlice(1, 1);
    m.AddHttpc(1);
    m.AddHttpcSlice(1, 1);
  };
  auto empty = [&] {
    EXPECT_TRUE(m.StatByOid().Empty());
    EXPECT_TRUE(m.StatByGroup().Empty());
    EXPECT_TRUE(m.StatByPOid().Empty());
    EXPECT_TRUE(m.StatSql().Empty());
    EXPECT_TRUE(m.StatSliceSql().Empty());
    EXPECT_TRUE(m.StatHttpc().Empty());
    EXPECT_TRUE(m.StatSliceHttpc().Empty());
    EXPECT_EQ(m.Unknown(), 0);
  };
  fill();
  m.ReInit();
  empty();
  // Filled again, so that Clear has something to empty after ReInit.
  fill();
  m.Clear();
  empty();
}

}  // namespace
}  // namespace vondle::meter

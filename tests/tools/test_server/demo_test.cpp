/*
 * Checks the numbering of a demo round and the text made from an answer pack, using return values
 * alone.
 */
#include "tools/test_server/demo.h"

#include <gtest/gtest.h>

#include <set>

namespace vondle::testserver {
namespace {

TEST(DemoTest, RoundHasDistinctRequestsOfKnownCommands) {
  auto round = DemoRound(50);
  ASSERT_FALSE(round.empty());
  std::set<int64_t> ids;
  for (size_t i = 0; i < round.size(); ++i) {
    EXPECT_EQ(round[i]->Request, 50 + static_cast<int64_t>(i));
    ids.insert(round[i]->Request);
    EXPECT_NE(round[i]->Id, 0);
  }
  EXPECT_EQ(ids.size(), round.size());
}

TEST(DemoTest, DescribeAnswerIsOneShortLine) {
  pack::ParamPack p;
  p.Id = 23;
  p.Response = 9;
  // The 200 characters alone exceed the 140 limit below, so the value must be shortened and its
  // line break dropped while the next field still appears.
  p.PutString("text", std::string(200, 'x') + "\nsecond line");
  p.PutLong("next", 42);
  const std::string line = DescribeAnswer(p);
  EXPECT_EQ(line.find('\n'), std::string::npos);
  EXPECT_EQ(line.rfind("answer id=23 response=9 text=", 0), 0u);
  EXPECT_NE(line.find(" next=42"), std::string::npos);
  EXPECT_LT(line.size(), 140u);
}

}  // namespace
}  // namespace vondle::testserver

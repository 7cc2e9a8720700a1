/*
 * Checks the profiler tool's request parser, answers, transaction datagram and port-file reader
 * against fixed inputs. The datagram tests decode each frame header by hand: a type byte, four
 * bytes left unchecked, then a big-endian body length, nine bytes in all.
 */
#include "tools/test_profiler/profiler.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/app/scratch_dir.h"

namespace vondle::testprofiler {
namespace {

TEST(TestProfilerTest, ParsesTheAgentsRequests) {
  struct Case {
    const char* text;
    std::optional<std::vector<int64_t>> extras;  // nullopt: refused
    int32_t id = 0;
    int64_t number = 0;
  };
  const std::vector<Case> cases = {
      {"0,0,1234 5678 ", std::vector<int64_t>{1234, 5678}, 0, 0},
      {"40,0,", std::vector<int64_t>{}, 40, 0},
      {"26,77,-1 9 ", std::vector<int64_t>{-1, 9}, 26, 77},
      {"40,0", std::nullopt},
      {"0,0,12", std::nullopt},  // an extra without its blank
      {"x,0,", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto r = ParseRequest(c.text);
    // The two sides must agree on refusal first; past the skip below, both r and c.extras hold a
    // value and can be dereferenced.
    ASSERT_EQ(r.has_value(), c.extras.has_value()) << c.text;
    if (!r) continue;
    EXPECT_EQ(r->id, c.id) << c.text;
    EXPECT_EQ(r->number, c.number) << c.text;
    EXPECT_EQ(r->extras, *c.extras) << c.text;
  }
}

TEST(TestProfilerTest, AnswersEachRequestWithItsReplyType) {
  const std::vector<std::pair<Request, int>> cases = {
      {{0, 0, {1, 2}}, 40}, {{26, 5, {1, 2}}, 30}, {{101, 5, {}}, 30},
      {{40, 0, {}}, 41},    {{41, 0, {}}, 42},     {{7, 0, {}}, -1},
  };
  for (const auto& [req, type] : cases) {
    const Bytes a = AnswerTo(req, 50100);
    // A negative type in the table marks a request that must get an empty answer, here id 7.
    if (type < 0) {
      EXPECT_TRUE(a.empty());
      continue;
    }
    ASSERT_GE(a.size(), 9u) << req.id;
    EXPECT_EQ(a[0], type) << req.id;
    const uint32_t len =
        (uint32_t{a[5]} << 24) | (uint32_t{a[6]} << 16) | (uint32_t{a[7]} << 8) | a[8];
    EXPECT_EQ(len + 9, a.size()) << req.id;
  }
}

TEST(TestProfilerTest, TransactionDatagramHoldsStartStepsAndEnd) {
  const Bytes d = TransactionDatagram(77, 50100, 3);
  std::vector<int> types;
  size_t off = 0;
  // Each step jumps over one header and its body, so an overlong length pushes off beyond the end
  // and fails the size check after the loop.
  while (off + 9 <= d.size()) {
    types.push_back(d[off]);
    const uint32_t len = (uint32_t{d[off + 5]} << 24) | (uint32_t{d[off + 6]} << 16) |
                         (uint32_t{d[off + 7]} << 8) | d[off + 8];
    off += 9 + len;
  }
  EXPECT_EQ(off, d.size());
  EXPECT_EQ(types, (std::vector<int>{1, 4, 12, 4, 255}));
}

TEST(TestProfilerTest, ReadsThePortFile) {
  testing::ScratchDir dir;
  const std::vector<std::pair<std::string, uint16_t>> cases = {
      {"net_udp_port=6601\n", 6601},
      {"other=1\nnet_udp_port=7000\r\n", 7000},
      {"net_udp_port=70000\n", 0},
      {"net_udp_port=\n", 0},
      {"", 0}};
  // 70000 does not fit in a uint16_t and must read as 0, like an empty value, rather than wrap to
  // 4464.
  for (const auto& [text, port] : cases) {
    const std::string path = dir / "vondle_port_1";
    // The temporary stream closes at the end of this statement, so the text is in the file before
    // ReadPortFile opens it.
    std::ofstream(path) << text;
    EXPECT_EQ(ReadPortFile(path), port) << text;
  }
  EXPECT_EQ(ReadPortFile(dir / "missing"), 0);
}

}  // namespace
}  // namespace vondle::testprofiler

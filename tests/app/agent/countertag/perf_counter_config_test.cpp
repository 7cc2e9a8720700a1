/*
 * Checks how counter names become field names and how the JSON definition text is decoded.
 * DecodePerfCounters answers with either the definitions or an error, and the helpers Ok() and
 * Bad() unwrap the expected side and fail the test on the other. An error gives a byte position
 * for broken syntax or an element index for a wrong type.
 */
#include "app/agent/countertag/perf_counter_config.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

namespace vondle::countertag {
namespace {

// On an error this records a failure and returns an empty list, so the caller's size checks fail
// too instead of std::get throwing.
std::vector<ConfigPerfCounter> Ok(std::string_view text) {
  PerfCounterDecodeResult r = DecodePerfCounters(text);
  if (auto* e = std::get_if<PerfCounterDecodeError>(&r)) {
    ADD_FAILURE() << "decode failed: " << e->ToString();
    return {};
  }
  return std::get<std::vector<ConfigPerfCounter>>(r);
}

PerfCounterDecodeError Bad(std::string_view text) {
  PerfCounterDecodeResult r = DecodePerfCounters(text);
  if (auto* e = std::get_if<PerfCounterDecodeError>(&r)) return *e;
  ADD_FAILURE() << "decode succeeded: " << text;
  return {};
}

TEST(PerfCounterFieldName, OnePassOverTheTable) {
  struct Case {
    const char* counter;
    const char* field;
  };
  const Case cases[] = {
      {"% Processor Time", "Percent_Processor_Time"},
      {"Bytes Received/sec", "Bytes_Received_persec"},
      {"Avg. Disk sec/Read", "Avg._Disk_sec/Read"},
      {"Pages/Sec", "Pages_persec"},
      {"Items #", "Items_sharp"},
      {"a:b", "a_b"},
      {"Set\\Counter", "SetCounter"},
      {"  Trimmed Name \t", "Trimmed_Name"},
      // Replaced text is not scanned again, and the earlier row wins.
      {"%sec", "Percentsec"},
      {"//sec", "/_persec"},
      {"/SEC", "/SEC"},
      {"#:\\%", "sharp_Percent"},
      {"", ""},
  };
  // The names are scanned left to right. In "//sec" the first slash starts no row and is copied,
  // then "/sec" becomes "_persec". The case matters: "/sec" and "/Sec" match, "/SEC" does not.
  for (const Case& c : cases) {
    EXPECT_EQ(PerfCounterFieldName(c.counter), c.field) << c.counter;
  }
}

TEST(DecodePerfCounters, MembersInAnyLetterCaseWithTheExactOneWinning) {
  const auto defs = Ok(R"([
    {"countersetname": "Folded", "CounterSetName": "Exact", "CATEGORY": "cat",
     "single": true, "instances": ["a", "b"], "cOuNtErS": ["x", "y"], "Other": {"deep": [1]}}
  ])");
  ASSERT_EQ(defs.size(), 1u);
  // The exact spelling wins although the folded one comes first in the text. Unknown members such
  // as "Other" are skipped with all they contain.
  EXPECT_EQ(defs[0].CounterSetName, "Exact");
  EXPECT_EQ(defs[0].Category, "cat");
  EXPECT_TRUE(defs[0].Single);
  EXPECT_EQ(defs[0].Instances, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(defs[0].Counters, (std::vector<std::string>{"x", "y"}));
}

TEST(DecodePerfCounters, NullCountsAsAbsent) {
  const auto defs = Ok(R"([{"Category": null, "Single": null, "Instances": [null, "i"],
                             "Counters": null}, null])");
  ASSERT_EQ(defs.size(), 2u);
  EXPECT_EQ(defs[0].Category, "");
  EXPECT_FALSE(defs[0].Single);
  // A null inside a list is dropped, but a null definition still yields an entry with default
  // values.
  EXPECT_EQ(defs[0].Instances, std::vector<std::string>{"i"});
  EXPECT_TRUE(defs[0].Counters.empty());
  EXPECT_EQ(defs[1], ConfigPerfCounter{});
  EXPECT_TRUE(Ok("[]").empty());
  EXPECT_TRUE(Ok("null").empty());
}

TEST(DecodePerfCounters, AMemberOfTheWrongTypeFailsTheDecode) {
  struct Case {
    const char* text;
    int64_t element;
    const char* kind;  // a part of the kind
  };
  const Case cases[] = {
      {R"([{"Single": "true"}])", 0, "Single"},
      {R"([{"CounterSetName": 5}])", 0, "CounterSetName"},
      {R"([{"Category": ["a"]}])", 0, "Category"},
      {R"([{}, {"Counters": "x"}])", 1, "Counters"},
      {R"([{"Instances": [1]}])", 0, "Instances"},
      {R"([{}, {}, "text"])", 2, "not an object"},
      {R"({"Counters": []})", -1, "not an array"},
      {R"("text")", -1, "not an array"},
  };
  for (const Case& c : cases) {
    const PerfCounterDecodeError e = Bad(c.text);
    // The index counts from 0 in the outer array; -1 means the document itself has the wrong type.
    // One bad member fails the whole decode, including the valid definitions before it.
    EXPECT_EQ(e.element, c.element) << c.text;
    EXPECT_EQ(e.byte, -1) << c.text;
    EXPECT_NE(e.kind.find(c.kind), std::string::npos) << c.text << " -> " << e.kind;
  }
}

TEST(DecodePerfCounters, SyntaxErrorsGiveThePositionAndKindButNoContent) {
  struct Case {
    std::string text;
    int64_t byte;
  };
  const Case cases[] = {
      {R"([{"Counters": ["a" "secret-one"]}])", 31},
      {"[tru secret-two]", 5},
      // The text ends inside a string (the raw literal ends at its ")").
      {R"([{"Counters": ["secret-three)", 29},
      {"[\"secret-\x01four\"]", 10},
      {"", 1},
  };
  for (const Case& c : cases) {
    const PerfCounterDecodeError e = Bad(c.text);
    // Positions count from 1. In the first case 31 is the closing quote of the unexpected string;
    // for text that ends early it is one past the end, 28 + 1 = 29, and so 1 for empty text.
    EXPECT_EQ(e.byte, c.byte) << c.text << " -> " << e.ToString();
    EXPECT_FALSE(e.kind.empty()) << c.text;
    const std::string s = e.ToString();
    // The definition file may hold private text and the error is logged, so the message must not
    // quote it.
    EXPECT_EQ(s.find("secret"), std::string::npos) << s;
    EXPECT_EQ(s.rfind("byte " + std::to_string(c.byte) + ": ", 0), 0u) << s;
  }
}

TEST(DecodePerfCounters, DepthAndSizeAreBounded) {
  const std::string deep = std::string(1000, '[') + std::string(1000, ']');
  EXPECT_NE(Bad(deep).kind.find("nested"), std::string::npos);
  // Just inside the bound, inside an ignored member, is fine.
  const std::string nest(kPerfCounterMaxDepth - 2, '[');
  const std::string unnest(kPerfCounterMaxDepth - 2, ']');
  EXPECT_EQ(Ok("[{\"x\": " + nest + unnest + "}]").size(), 1u);

  // Valid JSON two bytes over the limit, so that only its size can be the reason for the refusal.
  std::string big = "[" + std::string(static_cast<size_t>(kPerfCounterFileMax), ' ') + "]";
  EXPECT_NE(Bad(big).kind.find("larger"), std::string::npos);
}

}  // namespace
}  // namespace vondle::countertag

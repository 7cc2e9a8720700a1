// The counter-definition file of the performance-counter task
// (perfcounter.json) and the field names made from counter names.
//
// The file is written by the operator, so it is untrusted text: a JSON array
// of objects, each naming a counter set, the category of its packs, whether
// it has instances, its instance names ("*": every instance found when the
// file is applied) and its counter names. Members are found in any letter
// case (an exact match wins over a folded one), members of other names are
// ignored, null counts as absent, and a member of the wrong type fails the
// whole decode. Errors name the byte position (for malformed JSON) or the
// element and member (for a wrong shape) and the kind, never the file's
// text, so that a log line cannot leak what an operator put there.
//
// Thread safety: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vondle::countertag {

// The largest file the task reads.
inline constexpr int64_t kPerfCounterFileMax = int64_t{1} << 20;
// Arrays and objects nest at most this deep (the format needs three).
inline constexpr int kPerfCounterMaxDepth = 32;

// One definition of the file.
struct ConfigPerfCounter {
  std::string CounterSetName;
  std::string Category;
  bool Single = false;
  std::vector<std::string> Instances;
  std::vector<std::string> Counters;

  bool operator==(const ConfigPerfCounter&) const = default;
};

// Why a decode failed. `byte` is the position of a syntax error (-1 when
// the text is well-formed JSON of the wrong shape); `element` the index of
// the offending definition (-1 when the document as a whole is wrong).
struct PerfCounterDecodeError {
  int64_t byte = -1;
  int64_t element = -1;
  std::string kind;

  std::string ToString() const;
};

using PerfCounterDecodeResult =
    std::variant<std::vector<ConfigPerfCounter>, PerfCounterDecodeError>;

// Decodes the whole file text.
PerfCounterDecodeResult DecodePerfCounters(std::string_view text);

// The replacements of a field name, tried in this order at each position
// of one left-to-right pass; replaced text is not scanned again.
struct SanitizedChar {
  std::string_view text;
  std::string_view replacement;
};
inline constexpr SanitizedChar sanitizedChars[] = {
    {"/sec", "_persec"}, {"/Sec", "_persec"}, {" ", "_"}, {"%", "Percent"},
    {"\\", ""},          {"#", "sharp"},      {":", "_"},
};

// The field name of a counter name: trimmed, blanks turned into "_", then
// passed through sanitizedChars.
std::string PerfCounterFieldName(std::string_view counter);

// ASCII white space trimmed from both ends.
std::string_view TrimBlanks(std::string_view s) noexcept;

}  // namespace vondle::countertag

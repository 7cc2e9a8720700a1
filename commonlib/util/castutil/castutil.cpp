/*
 * Supplies the non-template parsers and the double formatter behind the header's conversions; bad
 * numeric text ends as 0, not as an error.
 */
#include "commonlib/util/castutil/castutil.h"

#include <charconv>
#include <system_error>

#include "commonlib/util/stringutil/stringutil.h"

namespace vondle::castutil {

int64_t ParseLong(std::string_view text) noexcept { return stringutil::ParseInt64(text); }

float ParseFloat(std::string_view text) noexcept {
  if (text.empty()) return 0;
  // from_chars takes no leading '+'; a second sign after it stays invalid.
  if (text[0] == '+') {
    text.remove_prefix(1);
    if (text.empty() || text[0] == '-' || text[0] == '+') return 0;
  }
  float v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text must be consumed: "1.5x" gives 0, and so does "1e50", which is out of float
  // range.
  if (ec != std::errc() || ptr != text.data() + text.size()) return 0;
  return v;
}

std::string FormatDouble(double v) { return fmt::format("{:.7f}", v); }

}  // namespace vondle::castutil

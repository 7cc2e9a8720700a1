// Counter paths: "\Object(Instance)\Counter" and "\Object\Counter", with an
// optional machine prefix "\\name". Names compare without regard to ASCII
// letter case. Instance names hold no parentheses or backslashes (the names
// made from kernel texts are cleaned, see procfs::AppendInstanceName), so
// the instance ends at the ")" before the last backslash.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vondle::perfquery {

struct CounterPath {
  std::string_view machine;  // without the leading "\\"; empty when absent
  std::string_view object;
  std::string_view instance;
  bool has_instance = false;
  std::string_view counter;
};

// PDH_CSTATUS_VALID_DATA, or PDH_CSTATUS_BAD_COUNTERNAME for a text that is
// not a counter path. The views point into `path`.
uint32_t ParseCounterPath(std::string_view path, CounterPath& out);

bool EqualsFold(std::string_view a, std::string_view b) noexcept;
void AppendLowerAscii(std::string_view s, std::string& out);
// "*" matches any run of characters, "?" any one; letter case ignored.
bool GlobMatchFold(std::string_view pattern, std::string_view text) noexcept;
bool HasWildcard(std::string_view s) noexcept;

// UTF-8 to UTF-16 (invalid bytes become U+FFFD) and back (unpaired
// surrogates become U+FFFD).
void AppendUtf16(std::string_view utf8, std::u16string& out);
void AppendUtf8(std::u16string_view utf16, std::string& out);

}  // namespace vondle::perfquery

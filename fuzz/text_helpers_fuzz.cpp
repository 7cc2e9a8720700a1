// The text helpers over arbitrary bytes: profiler texts, HTTP headers and day
// texts reach them unchecked. Besides not crashing, each helper keeps its
// promise: TruncateRune never exceeds its limit and writes valid UTF-8,
// trimming only shortens, offsets stay inside the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "commonlib/util/castutil/castutil.h"
#include "commonlib/util/dateutil/dateutil.h"
#include "commonlib/util/stringutil/stringutil.h"
#include "commonlib/util/stringutil/utf8.h"

using namespace vondle;

namespace {

// Steps by each rune's width and stops at the first invalid one; empty text counts as valid.
bool ValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    stringutil::Rune r = stringutil::DecodeRune(s, i);
    if (!r.valid) return false;
    i += r.width;
  }
  return true;
}

// Unlike assert, this still fires when NDEBUG is defined.
void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // First byte: a limit; second: where the text splits into two arguments.
  const int64_t limit = data[0];
  // The remainder can reach size - 2, so either part may be empty. With size 10 and a second byte
  // of 13, 13 % 9 = 4 gives cut 6: a takes four bytes and b the other four.
  const size_t cut = 2 + (size > 2 ? data[1] % (size - 1) : 0);
  const std::string_view all(reinterpret_cast<const char*>(data) + 2, size - 2);
  const std::string_view a = all.substr(0, cut - 2 < all.size() ? cut - 2 : all.size());
  const std::string_view b = all.substr(a.size());

  const std::string t = stringutil::TruncateRune(all, limit);
  Check(static_cast<int64_t>(t.size()) <= limit);
  Check(ValidUtf8(t));
  Check(stringutil::Truncate(all, limit).size() <= static_cast<size_t>(limit));

  const std::string_view trimmed = stringutil::TrimEmptyView(all);
  Check(trimmed.size() <= all.size());
  // Trimming must be idempotent: a second pass finds nothing more to remove.
  Check(stringutil::TrimEmpty(trimmed) == trimmed);

  Check(stringutil::Substring(b, a, a.substr(0, a.size() / 2)).size() <= b.size());
  const auto [k, v] = stringutil::ToPair(b, a);
  // Separators may be dropped but nothing added, so the parts never total more than b.
  Check(k.size() + v.size() <= b.size());
  size_t pieces = 0;
  for (const auto& p : stringutil::Tokenizer(b, a)) pieces += p.size();
  Check(pieces <= b.size());
  if (!a.empty()) {
    size_t n = 0;
    for (const auto& p : stringutil::Split(b, a)) n += p.size();
    Check(n <= b.size());
  }
  (void)stringutil::CutLastString(b, a);
  (void)stringutil::InArray(a, {b, all});

  const int64_t n64 = stringutil::ParseInt64(all);
  const int32_t n32 = stringutil::ParseInt32(all);
  // A value outside the 32-bit range, such as 3000000000, can pass only as 0.
  Check(n32 == 0 || n32 == n64);
  // CInt instead keeps the low 32 bits, so 4294967297 must give 1.
  Check(castutil::CInt(all) == static_cast<int32_t>(static_cast<uint32_t>(n64)));
  (void)castutil::CFloat(all);

  const auto& cal = dateutil::GetHelper();
  // Each call has its own try block, so a DateError from one does not skip the next.
  try {
    (void)cal.getYmdTime(all);
  } catch (const dateutil::DateError&) {
  }
  try {
    (void)cal.getWeekDay(all);
  } catch (const dateutil::DateError&) {
  }
  try {
    (void)cal.hhmmTo(all);
  } catch (const dateutil::DateError&) {
  }
  if (all.size() >= 8) {
    int64_t t64 = 0;
    // The first byte is the most significant, so any 64-bit time can arise, negative ones
    // included, and the length limits must hold for them all.
    for (size_t i = 0; i < 8; ++i) t64 = (t64 << 8) | static_cast<uint8_t>(all[i]);
    Check(dateutil::TimeStamp(t64).size() <= 21);
    Check(dateutil::YYYYMMDD(t64).size() == 8);
    (void)cal.weekday(t64);
    (void)cal.hhmmss(t64);
  }
  return 0;
}

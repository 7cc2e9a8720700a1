// Statements come from the profilers: any bytes must scan without a crash,
// the same way twice, with T and P each within twice the input's length. The
// first byte picks the application type and the comment setting.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/util/sqlutil/escape_literal_sql.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 65536) return 0;
  const uint8_t mode = data[0];
  const std::string_view sql(reinterpret_cast<const char*>(data + 1), size - 1);
  const int32_t app_type = (mode & 1) ? 4 : 7;
  const bool comments = (mode & 2) != 0;

  std::string t1, p1, t2, p2;
  vondle::sqlutil::EscapeLiteralSQL a(sql, app_type);
  a.SetIncludeComment(comments).ProcessInto(t1, p1);
  vondle::sqlutil::EscapeLiteralSQL b(sql, app_type);
  b.SetIncludeComment(comments).ProcessInto(t2, p2);
  if (t1 != t2 || p1 != p2 || a.SqlType != b.SqlType) std::abort();
  if (t1.size() > 2 * sql.size() || p1.size() > 2 * sql.size()) std::abort();
  return 0;
}

#include "commonlib/lang/pack/udp/step_common.h"

#include "commonlib/lang/pack/udp/udp_pack.h"
#include "commonlib/util/stringutil/stringutil.h"

namespace vondle::udp {

void MarkLongSql(std::string& sql) {
  if (sql.size() >= UDP_PACKET_SQL_MAX_SIZE) sql.insert(0, kQueryTooLong);
}

std::string ParseHeader(const HeaderMap& m, size_t max_count, size_t name_limit,
                        size_t value_limit) {
  std::string out;
  size_t n = 0;
  for (const auto& [name, values] : m) {
    if (n++ >= max_count) break;
    out += stringutil::Truncate(name, static_cast<int64_t>(name_limit));
    out += '=';
    if (!values.empty()) {
      out += stringutil::Truncate(values.front(), static_cast<int64_t>(value_limit));
      out += '\n';
    }
  }
  return out;
}

std::string ParseParameter(const HeaderMap& m, size_t max_count, size_t name_limit,
                           size_t value_limit) {
  return ParseHeader(m, max_count, name_limit, value_limit);
}

}  // namespace vondle::udp

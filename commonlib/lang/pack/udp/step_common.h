// Helpers shared by the step packs.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vondle::udp {

// Header or parameter names with their values, in the map's own order.
using HeaderMap = std::map<std::string, std::vector<std::string>, std::less<>>;

inline constexpr std::string_view kQueryTooLong = "[QUERY TOO LONG]\r\n";

// Prefixes a statement of UDP_PACKET_SQL_MAX_SIZE bytes or more with
// kQueryTooLong; nothing of the statement is removed.
void MarkLongSql(std::string& sql);

// One "name=" per entry, at most max_count of them, the name cut to
// name_limit bytes; an entry with values adds its first value cut to
// value_limit bytes and a line feed. An empty map gives the empty text.
std::string ParseHeader(const HeaderMap& m, size_t max_count, size_t name_limit,
                        size_t value_limit);
// The same for request parameters.
std::string ParseParameter(const HeaderMap& m, size_t max_count, size_t name_limit,
                           size_t value_limit);

}  // namespace vondle::udp

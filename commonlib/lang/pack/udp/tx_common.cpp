#include "commonlib/lang/pack/udp/tx_common.h"

#include <string>

#include "commonlib/util/stringutil/stringutil.h"

namespace vondle::udp {

urlutil::URLPtr MakeServiceURL(std::string_view host, std::string_view uri) {
  // Joined in a per-thread scratch text: the URL record is then the only
  // allocation.
  thread_local std::string text;
  text.assign(host);
  if (uri.empty() || uri[0] != '/') text += '/';
  text += uri;
  return urlutil::NewURL(text);
}

void ParseStaticFlag(std::string_view s, bool& is_static) {
  if (s.empty()) {
    is_static = false;
  } else if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") {
    is_static = true;
  } else if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    is_static = false;
  }
}

void ParseCallerUrlHash(std::string_view s, int32_t& hash) {
  int64_t v = 0;
  if (stringutil::TryParseInt64(s, v) && v >= INT32_MIN && v <= INT32_MAX) {
    hash = static_cast<int32_t>(v);
  }
}

}  // namespace vondle::udp

#include "commonlib/lang/pack/udp/number_text.h"

#include "commonlib/util/stringutil/stringutil.h"

namespace vondle::udp {
namespace {
// Number texts are read into one scratch text per thread, so reading them
// allocates nothing once the scratch has grown.
std::string& Scratch() {
  thread_local std::string s;
  return s;
}
}  // namespace

int32_t ReadNum32(io::DataInputX& in) {
  std::string& s = Scratch();
  in.ReadTextShortLengthInto(s);
  return s.empty() ? 0 : stringutil::ParseInt32(s);
}

int64_t ReadNum64(io::DataInputX& in) {
  std::string& s = Scratch();
  in.ReadTextShortLengthInto(s);
  return s.empty() ? 0 : stringutil::ParseInt64(s);
}

void WriteNum(io::DataOutputX& out, int64_t v) {
  out.WriteTextShortLength(stringutil::ParseStringZeroToEmpty(v));
}

void WriteTextLimit(io::DataOutputX& out, std::string_view s, size_t limit) {
  if (limit == 0 || s.size() <= limit) {
    out.WriteTextShortLength(s);
  } else {
    out.WriteTextShortLength(stringutil::Truncate(s, static_cast<int64_t>(limit)));
  }
}

}  // namespace vondle::udp

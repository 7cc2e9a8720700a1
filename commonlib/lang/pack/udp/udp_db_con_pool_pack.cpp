/*
 * Reduces a text of pool records to the values of one record. Process masks Data in place before
 * parsing, so a Write after it sends the masked text, while a Write straight after Read sends the
 * text as it came.
 */
#include "commonlib/lang/pack/udp/udp_db_con_pool_pack.h"

#include <algorithm>
#include <limits>
#include <string_view>

#include <fmt/format.h>

#include "commonlib/lang/pack/udp/dbc_mask.h"
#include "commonlib/util/urlutil/url.h"

namespace vondle::udp {
namespace {
int32_t ParseCount(std::string_view s) {
  // Saturates twice, to 64 and then to 32 bits, so 3000000000 gives 2147483647 instead of wrapping
  // to a negative count.
  const int64_t v = urlutil::ParseInt64Saturating(s);
  return static_cast<int32_t>(std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}
}  // namespace

void UdpDBConPoolPack::Read(io::DataInputX& in) { in.ReadTextShortLengthInto(Data); }

void UdpDBConPoolPack::Write(io::DataOutputX& out) { out.WriteTextShortLength(Data); }

void UdpDBConPoolPack::Process() {
  // Pool URLs are connection texts: each "|" field of the answer is masked
  // before the records are split, so that a secret holding "," cannot split
  // a record either. ("|" cannot stand in user information.)
  MaskDbcFields(Data, '|');
  // Taken after the masking, which edits Data and could leave an earlier view dangling.
  std::string_view rest = Data;
  while (true) {
    const size_t comma = rest.find(',');
    const std::string_view record = rest.substr(0, comma);
    std::string_view fields[4];
    size_t n = 0;
    std::string_view r = record;
    // Counts up to five so that a record with too many fields differs from one with four; the
    // fifth is counted but not stored.
    while (n <= 4) {
      const size_t bar = r.find('|');
      if (n < 4) fields[n] = r.substr(0, bar);
      ++n;
      if (bar == std::string_view::npos) break;
      r = r.substr(bar + 1);
    }
    // Later matches overwrite earlier ones: "1|u|2|3,4|v|5|6" leaves Pid 4.
    if (n == 4) {
      Pid = ParseCount(fields[0]);
      Url.assign(fields[1]);
      ActCnt = ParseCount(fields[2]);
      InactCnt = ParseCount(fields[3]);
    }
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  MaskDbcPassword(Url);
}

void UdpDBConPoolPack::Clear() noexcept {
  AbstractPack::Clear();
  ResetText(Data);
  Pid = 0;
  ResetText(Url);
  ActCnt = 0;
  InactCnt = 0;
  Flush = false;
}

std::string UdpDBConPoolPack::ToString() const {
  std::string s = AbstractPack::ToString();
  // Masks a copy, because Data is unmasked until Process has run.
  std::string data = Data;
  MaskDbcFields(data, '|');
  s += fmt::format(", data={},Pid={}, Url={}, ActCnt={}, inactCnt={}", data, Pid, MaskedCopy(Url),
                   ActCnt, InactCnt);
  return s;
}

}  // namespace vondle::udp

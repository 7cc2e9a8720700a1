/*
 * Hashes, compares and prints the two composite keys. Keys with equal fields give equal hashes,
 * which a hash table relies on to find them. The LinkedKey overloads of Equals check the dynamic
 * type first, then hand over to the typed overload in the header.
 */
#include "app/agent/stat/keys.h"

#include <stdexcept>

#include <fmt/format.h>

#include "app/util/logutil/logutil.h"

namespace vondle::stat {

// Example: url 5, host 1 and port 80 give (31 + 80) x 31 + 5 + 29791 = 33237.
uint64_t HTTPC::Hash() const noexcept {
  // No overflow: |host x 31 + port| < 2^37, times 31 stays below 2^42.
  const int64_t h = (int64_t{host} * 31 + port) * 31 + url + 29791;
  return static_cast<uint64_t>(h);
}

bool HTTPC::Equals(const hmap::LinkedKey& other) const noexcept {
  if (&other == this) return true;
  const auto* o = dynamic_cast<const HTTPC*>(&other);
  if (o == nullptr) {
    logutil::Println("KX521", "StatHttpc.Equals Recover ", "the other key is not an HTTPC");
    return false;
  }
  // *o is an HTTPC, so this picks the typed overload and does not recurse.
  return Equals(*o);
}

std::string HTTPC::ToString() const { return fmt::format("HTTPC[{},{},{}]", url, host, port); }

uint64_t MtraceKEY::Hash() const noexcept {
  // The fields must be final before the first call, since a later change does not reach the cached
  // value.
  if (hash_ != 0) return static_cast<uint64_t>(static_cast<int64_t>(hash_));
  const uint64_t p = static_cast<uint64_t>(CallerPcode);
  uint32_t h = 1;
  h = 31u * h + static_cast<uint32_t>(p ^ (p >> 32));
  h = 31u * h + static_cast<uint32_t>(CallerOkind);
  h = 31u * h + static_cast<uint32_t>(CallerSpec);
  h = 31u * h + static_cast<uint32_t>(CallerUrl);
  h = 31u * h + static_cast<uint32_t>(Url);
  hash_ = static_cast<int32_t>(h);
  return static_cast<uint64_t>(static_cast<int64_t>(hash_));
}

bool MtraceKEY::Equals(const hmap::LinkedKey& other) const {
  if (&other == this) return true;
  const auto* o = dynamic_cast<const MtraceKEY*>(&other);
  if (o == nullptr) throw std::invalid_argument("MtraceKEY compared with another key type");
  return Equals(*o);
}

std::string MtraceKEY::ToString() const {
  return fmt::format("MtraceKEY[{},{},{},{},{}]", CallerPcode, CallerOkind, CallerSpec, CallerUrl,
                     Url);
}

}  // namespace vondle::stat

// StringSet: an unordered set of texts that doubles as a string pool: Put
// hands back the text already held when one with the same bytes is there, so
// that callers share one copy.
//
// Thread safety: one mutex, held by Put/Unipoint, Contains/HasKey, Remove and
// Clear; Size is atomic. Keys() walks a copy taken under the lock. Lookups
// take std::string_view and allocate nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "commonlib/util/hash/hash.h"
#include "commonlib/util/hmap/plain_core.h"

namespace vondle::hmap {

class StringSet final {
 public:
  using Text = std::shared_ptr<const std::string>;

  // 101 buckets, load factor 0.75, threshold 75.
  StringSet() : core_(DEFAULT_CAPACITY, DEFAULT_LOAD_FACTOR) {}
  StringSet(const StringSet&) = delete;
  StringSet& operator=(const StringSet&) = delete;

  // The held text with these bytes, storing it first when absent. The empty
  // text is returned (as an empty text) and never stored.
  Text Put(std::string_view text);
  Text Unipoint(std::string_view text) { return Put(text); }
  // False for the empty text.
  bool Contains(std::string_view text) const;
  bool HasKey(std::string_view text) const { return Contains(text); }
  // True when the text was held and is now removed.
  bool Remove(std::string_view text);
  void Clear();
  // The held texts in walk order; the empty text after the end.
  std::unique_ptr<StringEnumer> Keys() const;
  int64_t Size() const { return core_.count.load(std::memory_order_relaxed); }

  int64_t BucketCount() const;

 private:
  struct Traits {
    using Key = Text;
    using Probe = std::string_view;
    static Key Make(Probe p) { return std::make_shared<const std::string>(p); }
    static uint64_t Hash(Probe p) noexcept { return Widen(hash::HashStr(p)); }
    static bool Equal(const Key& a, Probe b) noexcept { return *a == b; }
  };
  using Core = detail::PlainCore<Traits, detail::NoValue>;
  mutable std::mutex mu_;
  Core core_;  // guarded by mu_
};

inline std::shared_ptr<StringSet> NewStringSet() { return std::make_shared<StringSet>(); }

}  // namespace vondle::hmap

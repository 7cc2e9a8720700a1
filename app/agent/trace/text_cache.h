// A bounded first-in-first-out cache keyed by a whole text: the SQL caches
// and the URL normalisers' caches.
//
// Keys are compared in full, never by a hash alone: two texts that share a
// hash keep their own entries. Lookups take a std::string_view and allocate
// nothing; values are small handles (shared pointers) copied out under the
// lock. The cache holds at most `max_count` entries and `max_bytes` bytes,
// counting each key's length plus the value size the caller gives; a new
// entry first evicts the oldest ones until it fits. An entry larger than
// `max_bytes` alone is not kept. A lookup does not change the order.
//
// Thread safety: every operation takes the cache's own mutex for its whole
// duration.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "app/agent/trace/tracer_config.h"

namespace vondle::trace {

template <class V>
class TextCache {
 public:
  TextCache(size_t max_count, size_t max_bytes) : max_count_(max_count), max_bytes_(max_bytes) {}

  TextCache(const TextCache&) = delete;
  TextCache& operator=(const TextCache&) = delete;

  // The value of `key`, or nullopt.
  std::optional<V> Get(std::string_view key) const {
    std::lock_guard<std::mutex> l(mu_);
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    return it->second.value;
  }

  bool Contains(std::string_view key) const {
    std::lock_guard<std::mutex> l(mu_);
    return map_.find(key) != map_.end();
  }

  // Stores `value` under `key` as the newest entry (a present key is
  // replaced); `value_bytes` is what the value holds beyond the key. False
  // when the entry alone exceeds a bound and was not kept.
  bool Put(std::string_view key, V value, size_t value_bytes) {
    const size_t bytes = key.size() + value_bytes + kEntryOverhead;
    std::lock_guard<std::mutex> l(mu_);
    auto it = map_.find(key);
    if (it != map_.end()) EraseLocked(it);  // rare: the new value goes to the end
    if (bytes > max_bytes_ || max_count_ == 0) return false;
    while (!order_.empty() && (map_.size() >= max_count_ || bytes_ + bytes > max_bytes_)) {
      EvictOldestLocked();
    }
    auto [pos, inserted] = map_.emplace(std::string(key), Entry{std::move(value), bytes});
    (void)inserted;
    order_.push_back(&pos->first);
    bytes_ += bytes;
    return true;
  }

  void Clear() {
    std::lock_guard<std::mutex> l(mu_);
    map_.clear();
    order_.clear();
    bytes_ = 0;
  }

  size_t Size() const {
    std::lock_guard<std::mutex> l(mu_);
    return map_.size();
  }
  size_t Bytes() const {
    std::lock_guard<std::mutex> l(mu_);
    return bytes_;
  }

  // Bookkeeping charged per entry (node, order slot, hash bucket).
  static constexpr size_t kEntryOverhead = 64;

 private:
  struct Entry {
    V value;
    size_t bytes;
  };
  using Map = std::unordered_map<std::string, Entry, TextHash, std::equal_to<>>;

  void EvictOldestLocked() {
    const std::string* key = order_.front();
    order_.pop_front();
    auto it = map_.find(std::string_view(*key));
    bytes_ -= it->second.bytes;
    map_.erase(it);
  }
  void EraseLocked(typename Map::iterator it) {
    const std::string* key = &it->first;
    bytes_ -= it->second.bytes;
    for (auto o = order_.begin(); o != order_.end(); ++o) {
      if (*o == key) {
        order_.erase(o);
        break;
      }
    }
    map_.erase(it);
  }

  const size_t max_count_;
  const size_t max_bytes_;
  mutable std::mutex mu_;
  Map map_;                               // guarded by mu_
  std::deque<const std::string*> order_;  // guarded by mu_; keys of map_, oldest first
  size_t bytes_ = 0;                      // guarded by mu_
};

}  // namespace vondle::trace

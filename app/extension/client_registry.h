// ClientRegistry: the profiler addresses a listener has heard from, for
// the requests sent back to the profilers.
//
// Keyed by what tells two profiler sockets apart (the source port for UDP,
// the socket name for Unix datagrams) and capped: when a new address finds
// the registry full, the address that has been silent longest leaves
// first. An address whose request bounced is forgotten at once. Each change
// of membership bumps the generation, so that the owner republishes its
// snapshot only then (the Noting of a known address changes nothing but
// its last-heard mark).
//
// Thread safety: none of its own; the owning session holds its mutex
// around every call.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/socket/datagram_socket.h"

namespace vondle::extension {

inline constexpr size_t kMaxClientAddrs = 1024;

template <class Key>
class ClientRegistry {
 public:
  explicit ClientRegistry(size_t cap = kMaxClientAddrs) : cap_(cap == 0 ? 1 : cap) {}

  // Notes a datagram from `addr`; true when the address is new.
  bool Note(const Key& key, const socket::PeerAddress& addr) {
    const uint64_t now = ++clock_;
    auto it = entries_.find(key);
    if (it != entries_.end()) {
      it->second.last = now;
      return false;
    }
    if (entries_.size() >= cap_) EvictSilentLongest();
    entries_.emplace(key, Entry{addr, now, now});
    ++generation_;
    return true;
  }

  // True when the key was known.
  bool Forget(const Key& key) {
    if (entries_.erase(key) == 0) return false;
    ++generation_;
    return true;
  }

  // Every address in order of first arrival.
  std::vector<std::pair<Key, socket::PeerAddress>> Ordered() const {
    std::vector<std::pair<uint64_t, const std::pair<const Key, Entry>*>> order;
    order.reserve(entries_.size());
    for (const auto& e : entries_) order.emplace_back(e.second.first, &e);
    std::sort(order.begin(), order.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::pair<Key, socket::PeerAddress>> out;
    out.reserve(order.size());
    for (const auto& o : order) out.emplace_back(o.second->first, o.second->second.addr);
    return out;
  }

  size_t Size() const noexcept { return entries_.size(); }
  uint64_t Generation() const noexcept { return generation_; }

 private:
  struct Entry {
    socket::PeerAddress addr;
    uint64_t first = 0;  // order of first arrival
    uint64_t last = 0;   // last datagram heard
  };

  void EvictSilentLongest() {
    auto oldest = entries_.begin();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->second.last < oldest->second.last) oldest = it;
    }
    if (oldest != entries_.end()) entries_.erase(oldest);
  }

  const size_t cap_;
  uint64_t clock_ = 0;
  uint64_t generation_ = 0;
  std::unordered_map<Key, Entry> entries_;
};

}  // namespace vondle::extension

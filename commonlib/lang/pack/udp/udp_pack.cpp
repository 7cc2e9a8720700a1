#include "commonlib/lang/pack/udp/udp_pack.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "commonlib/lang/pack/udp/number_text.h"

#if VONDLE_ASAN
#include <sanitizer/asan_interface.h>
#endif

#include <fmt/format.h>

#include "commonlib/io/decode_budget.h"
#include "commonlib/io/decode_error.h"
#include "commonlib/lang/pack/udp/udp_active_stack_pack.h"
#include "commonlib/lang/pack/udp/udp_active_stack_pack1.h"
#include "commonlib/lang/pack/udp/udp_active_stats_pack.h"
#include "commonlib/lang/pack/udp/udp_config_pack.h"
#include "commonlib/lang/pack/udp/udp_db_con_pool_pack.h"
#include "commonlib/lang/pack/udp/udp_relay_pack.h"
#include "commonlib/lang/pack/udp/udp_tx_dbc_pack.h"
#include "commonlib/lang/pack/udp/udp_tx_end_pack.h"
#include "commonlib/lang/pack/udp/udp_tx_error_pack.h"
#include "commonlib/lang/pack/udp/udp_tx_httpc_pack.h"
#include "commonlib/lang/pack/udp/udp_tx_httpc_start_pack.h"
#include "commonlib/lang/pack/udp/udp_tx_message_pack.h"
#include "commonlib/lang/pack/udp/udp_tx_method_pack.h"
#include "commonlib/lang/pack/udp/udp_tx_param_pack.h"
#include "commonlib/lang/pack/udp/udp_tx_result_set_pack.h"
#include "commonlib/lang/pack/udp/udp_tx_secure_message_pack.h"
#include "commonlib/lang/pack/udp/udp_tx_sql_pack.h"
#include "commonlib/lang/pack/udp/udp_tx_sql_param_pack.h"
#include "commonlib/lang/pack/udp/udp_tx_start_end_pack.h"
#include "commonlib/lang/pack/udp/udp_tx_start_pack.h"
#include "commonlib/lang/pack/udp/udp_tx_web_socket_pack.h"

namespace vondle::udp {
namespace {

using Maker = UdpPack* (*)();

template <class T>
UdpPack* Make() {
  return new T();
}

UdpPack* MakeConfigPack() {
  auto* p = new UdpConfigPack();
  p->Flush = true;
  return p;
}

// The packs that the pools make, by type code; the pool gives a new pack the
// state of a cleared one, except for the Flush flags noted here.
constexpr std::array<Maker, 256> MakeTable() {
  std::array<Maker, 256> t{};
  t[TX_START] = &Make<UdpTxStartPack>;
  t[TX_DB_CONN] = &Make<UdpTxDbcPack>;
  t[TX_SQL] = &Make<UdpTxSqlPack>;
  t[TX_HTTPC] = &Make<UdpTxHttpcPack>;
  t[TX_HTTPC_START] = &Make<UdpTxHttpcStartPack>;
  t[TX_ERROR] = &Make<UdpTxErrorPack>;
  t[TX_MSG] = &Make<UdpTxMessagePack>;
  t[TX_METHOD] = &Make<UdpTxMethodPack>;
  t[TX_SECURE_MSG] = &Make<UdpTxSecureMessagePack>;
  t[TX_SQL_PARAM] = &Make<UdpTxSqlParamPack>;
  t[TX_RESULT_SET] = &Make<UdpTxResultSetPack>;
  t[TX_WEB_SOCKET] = &Make<UdpTxWebSocketPack>;
  t[TX_PARAM] = &Make<UdpTxParamPack>;
  t[ACTIVE_STACK_1] = &Make<UdpActiveStackPack1>;
  t[ACTIVE_STACK] = &Make<UdpActiveStackPack>;
  t[ACTIVE_STATS] = &Make<UdpActiveStatsPack>;
  t[DBCONN_POOL] = &Make<UdpDBConPoolPack>;
  t[CONFIG_INFO] = &MakeConfigPack;  // new ones start with Flush true
  t[RELAY_PACK] = &Make<UdpRelayPack>;
  t[TX_START_END] = &Make<UdpTxStartEndPack>;
  t[TX_END] = &Make<UdpTxEndPack>;
  return t;
}
constexpr std::array<Maker, 256> kMakers = MakeTable();

template <class T>
constexpr void SetSize(std::array<uint16_t, 256>& t, uint8_t code) {
  static_assert(sizeof(T) < 65536);
  t[code] = static_cast<uint16_t>(sizeof(T));
}

// The size of a pack record, by type code.
constexpr std::array<uint16_t, 256> MakeSizes() {
  std::array<uint16_t, 256> t{};
  SetSize<UdpTxStartPack>(t, TX_START);
  SetSize<UdpTxDbcPack>(t, TX_DB_CONN);
  SetSize<UdpTxSqlPack>(t, TX_SQL);
  SetSize<UdpTxHttpcPack>(t, TX_HTTPC);
  SetSize<UdpTxHttpcStartPack>(t, TX_HTTPC_START);
  SetSize<UdpTxErrorPack>(t, TX_ERROR);
  SetSize<UdpTxMessagePack>(t, TX_MSG);
  SetSize<UdpTxMethodPack>(t, TX_METHOD);
  SetSize<UdpTxSecureMessagePack>(t, TX_SECURE_MSG);
  SetSize<UdpTxSqlParamPack>(t, TX_SQL_PARAM);
  SetSize<UdpTxResultSetPack>(t, TX_RESULT_SET);
  SetSize<UdpTxWebSocketPack>(t, TX_WEB_SOCKET);
  SetSize<UdpTxParamPack>(t, TX_PARAM);
  SetSize<UdpActiveStackPack1>(t, ACTIVE_STACK_1);
  SetSize<UdpActiveStackPack>(t, ACTIVE_STACK);
  SetSize<UdpActiveStatsPack>(t, ACTIVE_STATS);
  SetSize<UdpDBConPoolPack>(t, DBCONN_POOL);
  SetSize<UdpConfigPack>(t, CONFIG_INFO);
  SetSize<UdpRelayPack>(t, RELAY_PACK);
  SetSize<UdpTxStartEndPack>(t, TX_START_END);
  SetSize<UdpTxEndPack>(t, TX_END);
  return t;
}
constexpr std::array<uint16_t, 256> kSizes = MakeSizes();

}  // namespace

// Marks packs idle while they wait in a pool, and checks the mark when a
// pack is released or handed out again.
class PoolState {
 public:
  // A pack being released: stops the program when it is already idle (a
  // second release of the same pack, or a release after it was reused).
  static void CheckReleased(UdpPack* p) noexcept {
#if VONDLE_POOL_CHECKS
#if VONDLE_ASAN
    // An idle pack is poisoned (or freed, without pools): reading its mark
    // would itself be the use that AddressSanitizer reports.
    if (__asan_address_is_poisoned(p)) Die("released twice, or released after ClosePack", p);
#endif
    if (p->pool_idle_) Die("released twice, or released after ClosePack", p);
#else
    (void)p;
#endif
  }

  // A pack going into a pool (or a thread's cache) of type t.
  static void Idle(UdpPack* p, uint8_t t) noexcept {
#if VONDLE_POOL_CHECKS
    p->pool_idle_ = true;
#endif
#if VONDLE_ASAN
    ASAN_POISON_MEMORY_REGION(p, kSizes[t]);
#else
    (void)p;
    (void)t;
#endif
  }

  // A pack of type t taken out of a pool, to be handed out or deleted.
  static void Awake(UdpPack* p, uint8_t t) noexcept {
#if VONDLE_ASAN
    ASAN_UNPOISON_MEMORY_REGION(p, kSizes[t]);
#else
    (void)t;
#endif
#if VONDLE_POOL_CHECKS
    if (!p->pool_idle_) Die("handed out by its pool while in use", p);
    p->pool_idle_ = false;
#else
    (void)p;
#endif
  }

 private:
  [[noreturn]] static void Die(const char* what, const void* p) noexcept {
    std::fprintf(stderr, "profiler pack %p %s\n", p, what);
    std::abort();
  }
};

namespace {

#ifndef VONDLE_NO_POOL
// An idle pack with the bytes it holds.
struct IdlePack {
  UdpPack* pack;
  size_t bytes;
};

// A free list of cleared packs of one type, bounded by count and by bytes.
class Pool {
 public:
  UdpPack* Get() {
    std::lock_guard<std::mutex> lock(mu_);
    if (free_.empty()) return nullptr;
    const IdlePack i = free_.back();
    free_.pop_back();
    bytes_ -= i.bytes;
    return i.pack;
  }

  // Takes an idle pack; false when the pool is full (the caller deletes it).
  bool Put(IdlePack i) noexcept {
    std::lock_guard<std::mutex> lock(mu_);
    if (free_.size() >= kPoolMaxIdle || i.bytes > kPoolMaxIdleBytes - bytes_) return false;
    if (free_.capacity() == 0) {
      try {
        free_.reserve(64);
      } catch (...) {
        return false;
      }
    }
    // push_back may grow the list; a failed growth deletes the pack.
    try {
      free_.push_back(i);
    } catch (...) {
      return false;
    }
    bytes_ += i.bytes;
    return true;
  }

  size_t Idle() {
    std::lock_guard<std::mutex> lock(mu_);
    return free_.size();
  }
  size_t Bytes() {
    std::lock_guard<std::mutex> lock(mu_);
    return bytes_;
  }

 private:
  std::mutex mu_;
  std::vector<IdlePack> free_;  // guarded by mu_
  size_t bytes_ = 0;            // guarded by mu_: the sum of free_'s bytes
};

// Never destroyed, so packs released during static destruction still find
// their pool; the idle packs stay reachable from here.
std::array<Pool, 256>& Pools() {
  static auto* pools = new std::array<Pool, 256>();
  return *pools;
}

// Hands an idle pack of type t to its shared pool, or deletes it.
void PutShared(uint8_t t, IdlePack i) noexcept {
  if (Pools()[t].Put(i)) return;
  PoolState::Awake(i.pack, t);
  delete i.pack;
}

// Dense slot numbers of the codes that have a pack type, and back. (The
// size table tells them: function addresses are no constant expressions
// under the undefined-behaviour sanitizer.)
constexpr std::array<int8_t, 256> MakeSlots() {
  std::array<int8_t, 256> slots{};
  int8_t n = 0;
  for (size_t t = 0; t < 256; ++t) slots[t] = kSizes[t] != 0 ? n++ : -1;
  return slots;
}
constexpr std::array<int8_t, 256> kSlots = MakeSlots();
constexpr size_t kTypeCount = [] {
  size_t n = 0;
  for (uint16_t size : kSizes) n += size != 0;
  return n;
}();
constexpr std::array<uint8_t, kTypeCount> MakeCodes() {
  std::array<uint8_t, kTypeCount> codes{};
  for (size_t t = 0; t < 256; ++t) {
    if (kSlots[t] >= 0) codes[static_cast<size_t>(kSlots[t])] = static_cast<uint8_t>(t);
  }
  return codes;
}
constexpr std::array<uint8_t, kTypeCount> kCodes = MakeCodes();

// Each thread keeps a few cleared packs of each type in front of the shared
// pools, so that a worker that creates and closes packs takes no lock in
// steady state. Only small packs stay there (the shared pools bound the
// bytes of the rest). A thread hands its cached packs to the shared pools
// when it ends; packs closed after that go to the shared pools directly.
constexpr size_t kThreadCacheSize = 8;
constexpr size_t kThreadCacheMaxBytes = 16 * 1024;

thread_local bool thread_cache_gone = false;

struct ThreadCache {
  struct Slot {
    IdlePack packs[kThreadCacheSize];
    size_t n = 0;
  };
  Slot slots[kTypeCount];

  ~ThreadCache() {
    thread_cache_gone = true;
    for (size_t k = 0; k < kTypeCount; ++k) {
      Slot& s = slots[k];
      for (size_t i = 0; i < s.n; ++i) PutShared(kCodes[k], s.packs[i]);
      s.n = 0;
    }
  }
};

ThreadCache* Cache() {
  if (thread_cache_gone) return nullptr;
  thread_local ThreadCache cache;
  return &cache;
}
#endif

}  // namespace

void PackCloser::operator()(UdpPack* p) const noexcept {
  if (p == nullptr) return;
  PoolState::CheckReleased(p);
  pool_detail::kept_bytes = 0;
  p->Clear();
#ifndef VONDLE_NO_POOL
  const uint8_t t = p->GetPackType();
  const IdlePack idle{p, kSizes[t] + pool_detail::kept_bytes};
  PoolState::Idle(p, t);
  if (ThreadCache* c = Cache();
      c != nullptr && kSlots[t] >= 0 && idle.bytes <= kThreadCacheMaxBytes) {
    ThreadCache::Slot& s = c->slots[kSlots[t]];
    if (s.n < kThreadCacheSize) {
      s.packs[s.n++] = idle;
      return;
    }
  }
  PutShared(t, idle);
#else
  delete p;
#endif
}

UdpPackPtr CreatePack(uint8_t t, int32_t ver) {
  const Maker make = kMakers[t];
  if (make == nullptr) return nullptr;
  UdpPack* raw = nullptr;
#ifndef VONDLE_NO_POOL
  if (ThreadCache* c = Cache(); c != nullptr) {
    ThreadCache::Slot& s = c->slots[kSlots[t]];
    if (s.n > 0) raw = s.packs[--s.n].pack;
  }
  if (raw == nullptr) raw = Pools()[t].Get();
  if (raw != nullptr) PoolState::Awake(raw, t);
#endif
  UdpPackPtr p(raw != nullptr ? raw : make());
  p->SetVersion(ver);
  return p;
}

UdpPackPtr ReadPack(uint8_t t, int32_t ver, io::DataInputX& in) {
  io::DecodeBudget budget(in);
  UdpPackPtr p = CreatePack(t, ver);
  if (!p) throw io::DecodeError(fmt::format("unknown profiler pack type: {}", t));
  p->Read(in);
  p->Process();
  return p;
}

UdpPackPtr ToPack(uint8_t t, int32_t ver, io::ByteSpan b) {
  io::DataInputX in(b);
  return ReadPack(t, ver, in);
}

void ClosePack(UdpPackPtr p) { p.reset(); }

size_t PoolIdleCount(uint8_t t) {
#ifndef VONDLE_NO_POOL
  size_t n = Pools()[t].Idle();
  if (ThreadCache* c = Cache(); c != nullptr && kSlots[t] >= 0) n += c->slots[kSlots[t]].n;
  return n;
#else
  (void)t;
  return 0;
#endif
}

size_t PoolIdleBytes(uint8_t t) {
#ifndef VONDLE_NO_POOL
  return Pools()[t].Bytes();
#else
  (void)t;
  return 0;
#endif
}

}  // namespace vondle::udp

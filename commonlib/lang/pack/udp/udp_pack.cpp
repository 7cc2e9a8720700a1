#include "commonlib/lang/pack/udp/udp_pack.h"

#include <array>
#include <mutex>
#include <vector>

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

// A free list of cleared packs of one type.
class Pool {
 public:
  UdpPack* Get(Maker make) {
#ifndef VONDLE_NO_POOL
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!free_.empty()) {
        UdpPack* p = free_.back();
        free_.pop_back();
        return p;
      }
    }
#endif
    return make();
  }

  void Put(UdpPack* p) noexcept {
#ifndef VONDLE_NO_POOL
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (free_.size() < kPoolMaxIdle) {
        if (free_.capacity() == 0) free_.reserve(64);
        // push_back may grow the list; a failed growth deletes the pack.
        try {
          free_.push_back(p);
          return;
        } catch (...) {
        }
      }
    }
#endif
    delete p;
  }

  size_t Idle() {
    std::lock_guard<std::mutex> lock(mu_);
    return free_.size();
  }

 private:
  std::mutex mu_;
  std::vector<UdpPack*> free_;  // guarded by mu_
};

// Never destroyed, so packs released during static destruction still find
// their pool; the idle packs stay reachable from here.
std::array<Pool, 256>& Pools() {
  static auto* pools = new std::array<Pool, 256>();
  return *pools;
}

#ifndef VONDLE_NO_POOL
// Dense slot numbers of the codes that have a pack type.
constexpr std::array<int8_t, 256> MakeSlots() {
  std::array<int8_t, 256> slots{};
  int8_t n = 0;
  for (size_t t = 0; t < 256; ++t) slots[t] = kMakers[t] != nullptr ? n++ : -1;
  return slots;
}
constexpr std::array<int8_t, 256> kSlots = MakeSlots();
constexpr size_t kTypeCount = [] {
  size_t n = 0;
  for (Maker m : kMakers) n += m != nullptr;
  return n;
}();

// Each thread keeps a few cleared packs of each type in front of the shared
// pools, so that a worker that creates and closes packs takes no lock in
// steady state. A thread hands its cached packs to the shared pools when it
// ends; packs closed after that go to the shared pools directly.
constexpr size_t kThreadCacheSize = 8;

thread_local bool thread_cache_gone = false;

struct ThreadCache {
  struct Slot {
    UdpPack* packs[kThreadCacheSize];
    size_t n = 0;
  };
  Slot slots[kTypeCount];

  ~ThreadCache() {
    thread_cache_gone = true;
    for (Slot& s : slots) {
      for (size_t i = 0; i < s.n; ++i) Pools()[s.packs[i]->GetPackType()].Put(s.packs[i]);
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
  p->Clear();
  const uint8_t t = p->GetPackType();
#ifndef VONDLE_NO_POOL
  if (ThreadCache* c = Cache(); c != nullptr && kSlots[t] >= 0) {
    ThreadCache::Slot& s = c->slots[kSlots[t]];
    if (s.n < kThreadCacheSize) {
      s.packs[s.n++] = p;
      return;
    }
  }
#endif
  Pools()[t].Put(p);
}

UdpPackPtr CreatePack(uint8_t t, int32_t ver) {
  const Maker make = kMakers[t];
  if (make == nullptr) return nullptr;
  UdpPack* raw = nullptr;
#ifndef VONDLE_NO_POOL
  if (ThreadCache* c = Cache(); c != nullptr) {
    ThreadCache::Slot& s = c->slots[kSlots[t]];
    if (s.n > 0) raw = s.packs[--s.n];
  }
#endif
  UdpPackPtr p(raw != nullptr ? raw : Pools()[t].Get(make));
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
  size_t n = Pools()[t].Idle();
#ifndef VONDLE_NO_POOL
  if (ThreadCache* c = Cache(); c != nullptr && kSlots[t] >= 0) n += c->slots[kSlots[t]].n;
#endif
  return n;
}

}  // namespace vondle::udp

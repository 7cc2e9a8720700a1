// The seven tables sent as general statistics tables (StatGeneralPack):
//
//   StatTranxDomain  "dom"      I2(host hash, service)     evicting at stat_domain_max_count
//   StatTranxLogin   "login"    I2(login hash, service)    evicting at stat_login_max_count
//   StatTranxReferer "referer"  I2(referer hash, service)  evicting at stat_referer_max_count
//   StatTranxMtCaller "mt"      MtraceKEY                  evicting at stat_mtrace_max_count
//   StatRemoteIPURL  "ip-url"   (address, service)         swapped store, stat_ipurl_max_count
//   StatTranxStatus  "url-status" (status, service)        swapped store, stat_txstatus_max_count
//   StatTranxGateway "gw"       (status, service)          swapped store, stat_txgw_max_count
//
// The evicting tables read their bound when they are made (0 or less:
// unbounded) and never again. The swapped tables start with a store bounded
// at 700 keys (a new key in a full store evicts the earliest); the first
// flush that sends rows replaces it by an unbounded one, and from then on
// every flush that sends rows does so again. In every store of a swapped
// table a new key is added only while the store holds fewer keys than the
// configured count (read at each call), so before that first flush at most
// 700 keys are kept (earliest pushed out) and after it new keys are refused
// at the configured count.
//
// Every record is a TimeCount (the gateway's a StatTranxGatewayCount); the
// caller's update runs on it under the table's lock.
//
// Thread safety: one mutex per table, held by each feeding operation from
// the find to the last change of the record, and by the swap of the store
// in Send and Clear; the pack is built and sent after the lock is released.
// Update callables must not call back into the table.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <utility>

#include "app/agent/data/sink.h"
#include "app/agent/stat/keys.h"
#include "app/agent/trace/tracer_config.h"
#include "commonlib/lang/pack/time_count.h"
#include "commonlib/lang/variable/i2.h"
#include "commonlib/util/hmap/linked_map.h"
#include "commonlib/util/hmap/long_key_linked_map.h"

namespace vondle::stat {

// Rows per general statistics pack: a larger table goes out in several packs
// of the same id, so that no encoded table exceeds its 8 MiB size field.
inline constexpr int64_t kMaxGeneralRows = 50000;

// A column of a general statistics table: an IntList, or a LongList.
struct ColumnSpec {
  std::string_view name;
  bool is_long;
};

// Collects the columns of a general statistics table (stat_general.cpp).
class ColumnsBuilder;

// The record of the gateway table.
struct StatTranxGatewayCount {
  int32_t Count = 0;
  int32_t Error = 0;
  int64_t Time = 0;
  int32_t Status = 0;
  int64_t GWTime = 0;
  int64_t APITime = 0;
};

// What StatTranxDomain, StatTranxLogin and StatTranxReferer share.
class I2Table {
 public:
  I2Table(const I2Table&) = delete;
  I2Table& operator=(const I2Table&) = delete;

  // Finds or makes (evicting the earliest key when full) the record of
  // (first, service) and calls update(pack::TimeCount&) on it.
  template <class F>
  void GetService(int32_t first, int32_t service, F&& update) {
    const variable::I2 key(first, service);
    std::lock_guard<std::mutex> l(mu_);
    std::forward<F>(update)(*InternLocked(key));
  }
  // One transaction: Count + 1, Time + elapsed, Error + 1 when `error`.
  void Add(int32_t first, int32_t service, int32_t elapsed, bool error) {
    GetService(first, service, [&](pack::TimeCount& t) { t.Add(elapsed, error); });
  }

  // Columns (first column name), "url", "count", "error", "time"; faults are
  // logged under the table's code and the period's rows dropped.
  void Send(int64_t now);
  void Clear();
  int64_t Size() const;

 protected:
  I2Table(data::Sink& sink, std::string_view id, std::string_view first_column,
          std::string_view fault_code, int64_t bound);
  ~I2Table() = default;

 private:
  using Store = hmap::LinkedMap<variable::I2, std::shared_ptr<pack::TimeCount>>;
  std::shared_ptr<Store> NewStore() const;
  // REQUIRES: mu_ held.
  pack::TimeCount* InternLocked(const variable::I2& key);

  data::Sink& sink_;
  const std::string_view id_;
  const std::string_view first_column_;
  const std::string_view fault_code_;
  const int64_t bound_;
  mutable std::mutex mu_;
  std::shared_ptr<Store> store_;  // guarded by mu_
};

class StatTranxDomain final : public I2Table {
 public:
  StatTranxDomain(data::Sink& sink, const trace::TracerConfigSource& config);
};

class StatTranxLogin final : public I2Table {
 public:
  StatTranxLogin(data::Sink& sink, const trace::TracerConfigSource& config);
};

class StatTranxReferer final : public I2Table {
 public:
  StatTranxReferer(data::Sink& sink, const trace::TracerConfigSource& config);
};

class StatTranxMtCaller {
 public:
  StatTranxMtCaller(data::Sink& sink, const trace::TracerConfigSource& config);
  StatTranxMtCaller(const StatTranxMtCaller&) = delete;
  StatTranxMtCaller& operator=(const StatTranxMtCaller&) = delete;

  // Finds or makes (evicting the earliest key when full) the record of the
  // key and calls update(pack::TimeCount&) on it.
  template <class F>
  void GetService(const MtraceKEY& key, F&& update) {
    std::lock_guard<std::mutex> l(mu_);
    std::forward<F>(update)(*InternLocked(key));
  }
  void Add(const MtraceKEY& key, int32_t elapsed, bool error) {
    GetService(key, [&](pack::TimeCount& t) { t.Add(elapsed, error); });
  }

  // Columns "caller_pcode", "caller_okind", "caller_spec", "caller_url",
  // "spec", "url", "count", "error", "time"; "spec" is the configured
  // mtrace-spec hash (announced as text kind 53 when the spec is set).
  // Faults are logged (KX544) and the period's rows dropped.
  void Send(int64_t now);
  void Clear();
  int64_t Size() const;

 private:
  using Store = hmap::LinkedMap<MtraceKEY, std::shared_ptr<pack::TimeCount>>;
  std::shared_ptr<Store> NewStore() const;
  // REQUIRES: mu_ held.
  pack::TimeCount* InternLocked(const MtraceKEY& key);

  data::Sink& sink_;
  const trace::TracerConfigSource& config_;
  const int64_t bound_;
  mutable std::mutex mu_;
  std::shared_ptr<Store> store_;  // guarded by mu_
};

// What the three swapped tables share; Rec is the record type.
template <class Rec>
class SwappedTable {
 public:
  // Initial capacity, load factor and bound of the store made with the table.
  static constexpr int64_t kFirstCapacity = 701;
  static constexpr int64_t kFirstBound = 700;
  static constexpr float kLoadFactor = 1.0f;
  // The capacity of a replacing store is max(700, count) + 1, at most this
  // (the store grows past it when it must).
  static constexpr int64_t kMaxInitialCapacity = 65537;

  SwappedTable(const SwappedTable&) = delete;
  SwappedTable& operator=(const SwappedTable&) = delete;

  int64_t Size() const {
    std::lock_guard<std::mutex> l(mu_);
    return store_->Size();
  }
  void Clear();
  // Fills the columns from the old store in its order; a StatGeneralPack of
  // type 0x911 with DataStartTime = now - 60000 when stat_1m_enabled, else
  // 0x910; handed to AddBatch when stat_zip_enabled, else to Send. Faults
  // are logged (KX545) and the period's rows dropped.
  void Send(int64_t now);

 protected:
  using Store = hmap::LongKeyLinkedMap<std::shared_ptr<Rec>>;

  SwappedTable(data::Sink& sink, const trace::TracerConfigSource& config, std::string_view id);
  ~SwappedTable() = default;

  // The configured count of this table.
  virtual int64_t CountOf(const trace::TracerConfig& c) const = 0;
  virtual std::span<const ColumnSpec> Columns() const = 0;
  // Puts the columns of the rows into the pack.
  virtual void FillColumns(ColumnsBuilder& b, int64_t key, const Rec& r) const = 0;

  // The present record, or a new one while the store holds fewer keys than
  // the configured count; null otherwise. REQUIRES: mu_ held.
  Rec* InternLocked(int64_t key, int64_t count);

  data::Sink& sink_;
  const trace::TracerConfigSource& config_;
  const std::string_view id_;
  mutable std::mutex mu_;
  std::shared_ptr<Store> store_;  // guarded by mu_
};

class StatRemoteIPURL final : public SwappedTable<pack::TimeCount> {
 public:
  StatRemoteIPURL(data::Sink& sink, const trace::TracerConfigSource& config);

  // The record of (address, service), or none (update not called, false)
  // when the table refuses the key.
  template <class F>
  bool GetService(int32_t address, int32_t service, F&& update) {
    const int64_t count = CountOf(*config_.GetTracerConfig());
    std::lock_guard<std::mutex> l(mu_);
    pack::TimeCount* t = InternLocked(Key(address, service), count);
    if (t == nullptr) return false;
    std::forward<F>(update)(*t);
    return true;
  }
  // One transaction: Count + 1, Time + elapsed, Error + 1 when `error` (the
  // profile worker passes error level above 19).
  bool Add(int32_t address, int32_t service, int32_t elapsed, bool error) {
    return GetService(address, service, [&](pack::TimeCount& t) { t.Add(elapsed, error); });
  }

 private:
  static int64_t Key(int32_t a, int32_t b) noexcept;
  int64_t CountOf(const trace::TracerConfig& c) const override;
  std::span<const ColumnSpec> Columns() const override;
  void FillColumns(ColumnsBuilder& b, int64_t key, const pack::TimeCount& r) const override;
};

class StatTranxStatus final : public SwappedTable<pack::TimeCount> {
 public:
  StatTranxStatus(data::Sink& sink, const trace::TracerConfigSource& config);

  template <class F>
  bool GetService(int32_t status, int32_t service, F&& update) {
    const int64_t count = CountOf(*config_.GetTracerConfig());
    std::lock_guard<std::mutex> l(mu_);
    pack::TimeCount* t = InternLocked(Key(status, service), count);
    if (t == nullptr) return false;
    std::forward<F>(update)(*t);
    return true;
  }
  // Count + 1, Time + elapsed, Error + 1 when err > 0.
  void Add(int32_t status, int32_t service, int32_t elapsed, int64_t err) {
    GetService(status, service, [&](pack::TimeCount& t) { t.Add(elapsed, err > 0); });
  }

 private:
  static int64_t Key(int32_t a, int32_t b) noexcept;
  int64_t CountOf(const trace::TracerConfig& c) const override;
  std::span<const ColumnSpec> Columns() const override;
  void FillColumns(ColumnsBuilder& b, int64_t key, const pack::TimeCount& r) const override;
};

class StatTranxGateway final : public SwappedTable<StatTranxGatewayCount> {
 public:
  StatTranxGateway(data::Sink& sink, const trace::TracerConfigSource& config);

  // Note the order: the service first; the record is keyed by (status,
  // service). Count + 1, Status = status, Time + elapsed, GWTime + gw,
  // APITime + api, Error + 1 when err > 0.
  void Add(int32_t service, int32_t status, int32_t elapsed, int64_t gw, int64_t api, int64_t err);

 private:
  int64_t CountOf(const trace::TracerConfig& c) const override;
  std::span<const ColumnSpec> Columns() const override;
  void FillColumns(ColumnsBuilder& b, int64_t key, const StatTranxGatewayCount& r) const override;
};

}  // namespace vondle::stat

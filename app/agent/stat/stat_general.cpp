/*
 * Turns keyed counters into column-wise packs at each flush. Each table finds or makes its record
 * under a mutex; Send swaps the store for a new one, then walks the old store without the lock and
 * feeds ColumnsBuilder, which cuts the rows into packs. I2Table and StatTranxMtCaller keep a fixed
 * bound and evict, while SwappedTable takes its limit from the configuration and refuses new keys
 * at that limit. The classes derived from SwappedTable supply the key layout, the limit and the
 * columns.
 */
#include "app/agent/stat/stat_general.h"

#include <algorithm>
#include <exception>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "app/agent/stat/frame.h"
#include "app/util/logutil/logutil.h"
#include "commonlib/lang/list/typed_list.h"
#include "commonlib/lang/pack/pack_type.h"
#include "commonlib/lang/pack/stat_general_pack.h"
#include "commonlib/lang/pack/text_pack.h"
#include "commonlib/util/bitutil/bitutil.h"

namespace vondle::stat {

// The columns of one general statistics table, filled row by row and sent
// in packs of at most kMaxGeneralRows rows.
class ColumnsBuilder {
 public:
  using MakePack = std::function<std::unique_ptr<pack::StatGeneralPack>()>;

  // make() gives an empty pack with its id and times set; `batch` hands the
  // packs to AddBatch instead of Send.
  ColumnsBuilder(data::Sink& sink, bool batch, std::span<const ColumnSpec> columns, MakePack make)
      : sink_(sink), batch_(batch), columns_(columns), make_(std::move(make)) {}

  // One value per column, in column order.
  void Row(std::initializer_list<int64_t> values) {
    // The lists are made at the first row of each pack, because Flush moves the previous ones
    // away.
    if (lists_.empty()) StartLists();
    size_t i = 0;
    // Values are matched to columns by position alone, so there must be exactly as many as there
    // are columns, in the same order.
    for (int64_t v : values) lists_[i++]->AddLong(v);
    // A full pack leaves at once. Twice kMaxGeneralRows plus one rows make three packs: two full
    // ones from here and one row from the caller's last Flush, without which that row would be
    // lost.
    if (++rows_ == kMaxGeneralRows) Flush();
  }

  // Sends the rows collected and not yet sent.
  void Flush() {
    // Nothing is pending when the table was empty or the last row just filled a pack, so no empty
    // pack goes out.
    if (rows_ == 0) return;
    std::unique_ptr<pack::StatGeneralPack> p = make_();
    for (size_t i = 0; i < columns_.size(); ++i) p->Put(columns_[i].name, std::move(lists_[i]));
    // The entries were moved from; clearing them makes the next Row start new lists.
    lists_.clear();
    rows_ = 0;
    if (batch_) {
      sink_.AddBatch(std::move(p));
    } else {
      sink_.Send(std::move(p));
    }
  }

 private:
  void StartLists() {
    for (const ColumnSpec& c : columns_) {
      if (c.is_long) {
        lists_.push_back(std::make_shared<list::LongList>());
      } else {
        lists_.push_back(std::make_shared<list::IntList>());
      }
    }
  }

  data::Sink& sink_;
  const bool batch_;
  // Borrowed, so the column array must outlive the builder.
  const std::span<const ColumnSpec> columns_;
  MakePack make_;
  std::vector<pack::AnyListPtr> lists_;
  int64_t rows_ = 0;
};

namespace {

// The closure keeps `id` as a view, so its text must live as long as the builder that calls it.
ColumnsBuilder::MakePack PlainPack(std::string_view id, int64_t now) {
  return [id, now] {
    auto p = pack::NewStatGeneralPack();
    p->Id = std::string(id);
    p->Time = now;
    return p;
  };
}

}  // namespace

// ---- I2Table

I2Table::I2Table(data::Sink& sink, std::string_view id, std::string_view first_column,
                 std::string_view fault_code, int64_t bound)
    : sink_(sink),
      id_(id),
      first_column_(first_column),
      fault_code_(fault_code),
      bound_(bound),
      store_(NewStore()) {}

// Reads bound_, so the constructor has to set bound_ before store_.
std::shared_ptr<I2Table::Store> I2Table::NewStore() const {
  auto s = std::make_shared<Store>(hmap::DEFAULT_CAPACITY, hmap::DEFAULT_LOAD_FACTOR);
  s->SetMax(bound_);
  return s;
}

// Runs under mu_, and the pointer is good only until the lock is released, since eviction or a
// flush may drop the record.
pack::TimeCount* I2Table::InternLocked(const variable::I2& key) {
  std::shared_ptr<pack::TimeCount> t = store_->Get(key);
  if (t == nullptr) {
    t = std::make_shared<pack::TimeCount>();
    store_->Put(key, t);  // a full store drops its earliest key first
  }
  return t.get();
}

void I2Table::Send(int64_t now) {
  try {
    if (Size() == 0) return;
    // Made before the lock to keep the locked part down to a pointer swap. Increments that come
    // later land in the new store.
    std::shared_ptr<Store> old = NewStore();
    {
      std::lock_guard<std::mutex> l(mu_);
      std::swap(store_, old);
    }
    // Built per call because the name of the first column differs between tables. The Row call
    // below must keep this order.
    const ColumnSpec columns[] = {
        {first_column_, false}, {"url", false}, {"count", false}, {"error", false}, {"time", true}};
    ColumnsBuilder b(sink_, false, columns, PlainPack(id_, now));
    auto entries = old->Entries();
    while (entries->HasMoreElements()) {
      auto e = entries->NextElement();
      const variable::I2& k = e->GetKey();
      const pack::TimeCount& t = *e->GetValue();
      b.Row({k.V1, k.V2, t.Count, t.Error, t.Time});
    }
    b.Flush();
  } catch (const std::exception& e) {
    // Faults end here and do not reach the caller. Rows already swapped out are not put back.
    logutil::Println(fault_code_, " Recover", e);
  }
}

void I2Table::Clear() {
  // Outlives the lock below, so the old records are freed after mu_ is released.
  std::shared_ptr<Store> old = NewStore();
  std::lock_guard<std::mutex> l(mu_);
  std::swap(store_, old);
}

int64_t I2Table::Size() const {
  std::lock_guard<std::mutex> l(mu_);
  return store_->Size();
}

// The bound is read from the configuration once, here at construction, unlike the SwappedTable
// limit; the same holds for the next two tables.
StatTranxDomain::StatTranxDomain(data::Sink& sink, const trace::TracerConfigSource& config)
    : I2Table(sink, "dom", "domain", "KX542", config.GetTracerConfig()->StatDomainMaxCount) {}

StatTranxLogin::StatTranxLogin(data::Sink& sink, const trace::TracerConfigSource& config)
    : I2Table(sink, "login", "login", "KX543", config.GetTracerConfig()->StatLoginMaxCount) {}

StatTranxReferer::StatTranxReferer(data::Sink& sink, const trace::TracerConfigSource& config)
    : I2Table(sink, "referer", "referer", "KX545", config.GetTracerConfig()->StatRefererMaxCount) {}

// ---- StatTranxMtCaller

StatTranxMtCaller::StatTranxMtCaller(data::Sink& sink, const trace::TracerConfigSource& config)
    : sink_(sink),
      config_(config),
      bound_(config.GetTracerConfig()->StatMtraceMaxCount),
      store_(NewStore()) {}

std::shared_ptr<StatTranxMtCaller::Store> StatTranxMtCaller::NewStore() const {
  auto s = std::make_shared<Store>(hmap::DEFAULT_CAPACITY, hmap::DEFAULT_LOAD_FACTOR);
  s->SetMax(bound_);
  return s;
}

pack::TimeCount* StatTranxMtCaller::InternLocked(const MtraceKEY& key) {
  std::shared_ptr<pack::TimeCount> t = store_->Get(key);
  if (t == nullptr) {
    t = std::make_shared<pack::TimeCount>();
    store_->Put(key, t);
  }
  return t.get();
}

void StatTranxMtCaller::Send(int64_t now) {
  try {
    if (Size() == 0) return;
    std::shared_ptr<Store> old = NewStore();
    {
      std::lock_guard<std::mutex> l(mu_);
      std::swap(store_, old);
    }
    // One configuration snapshot serves the whole flush, so the announced text and the hash in the
    // rows belong together.
    const trace::TracerConfigPtr cfg = config_.GetTracerConfig();
    // The hash counts only when the text is there: an empty MtraceSpec gives 0 in the spec column
    // whatever MtraceSpecHash holds, and nothing is announced.
    const int32_t spec = cfg->MtraceSpec.empty() ? 0 : cfg->MtraceSpecHash;
    if (spec != 0) sink_.SendHashText(pack::TEXT_MTRACE_SPEC, spec, cfg->MtraceSpec);
    static constexpr ColumnSpec kColumns[] = {
        {"caller_pcode", true}, {"caller_okind", true}, {"caller_spec", false},
        {"caller_url", false},  {"spec", false},        {"url", false},
        {"count", false},       {"error", false},       {"time", true}};
    ColumnsBuilder b(sink_, false, kColumns, PlainPack("mt", now));
    auto entries = old->Entries();
    while (entries->HasMoreElements()) {
      auto e = entries->NextElement();
      const MtraceKEY& k = e->GetKey();
      const pack::TimeCount& t = *e->GetValue();
      // The agent's own spec is the same in each row of the flush; the caller's spec comes from
      // the key.
      b.Row({k.CallerPcode, k.CallerOkind, k.CallerSpec, k.CallerUrl, spec, k.Url, t.Count, t.Error,
             t.Time});
    }
    b.Flush();
  } catch (const std::exception& e) {
    logutil::Println("KX544", " Recover", e);
  }
}

void StatTranxMtCaller::Clear() {
  std::shared_ptr<Store> old = NewStore();
  std::lock_guard<std::mutex> l(mu_);
  std::swap(store_, old);
}

int64_t StatTranxMtCaller::Size() const {
  std::lock_guard<std::mutex> l(mu_);
  return store_->Size();
}

// ---- SwappedTable

template <class Rec>
SwappedTable<Rec>::SwappedTable(data::Sink& sink, const trace::TracerConfigSource& config,
                                std::string_view id)
    : sink_(sink), config_(config), id_(id) {
  // Only this first store gets a SetMax. Those made by Send rely on the limit check in
  // InternLocked.
  store_ = std::make_shared<Store>(kFirstCapacity, kLoadFactor);
  store_->SetMax(kFirstBound);
}

template <class Rec>
Rec* SwappedTable<Rec>::InternLocked(int64_t key, int64_t count) {
  // A known key is found before the limit is checked, so it keeps counting in a full table. With
  // count 3 and three keys held, a fourth key gives nullptr and the caller must drop the event.
  // The size test and the Put need the same hold of mu_, or two threads could both pass the test.
  std::shared_ptr<Rec> r = store_->Get(key);
  if (r == nullptr) {
    if (store_->Size() >= count) return nullptr;
    r = std::make_shared<Rec>();
    store_->Put(key, r);  // the first store drops its earliest key when full
  }
  return r.get();
}

template <class Rec>
void SwappedTable<Rec>::Send(int64_t now) {
  try {
    // An empty table returns before the swap and so keeps its present store, including the bounded
    // first one.
    if (Size() == 0) return;
    const trace::TracerConfigPtr cfg = config_.GetTracerConfig();
    // Capacity is one more than the larger of kFirstBound and the configured limit, and at most
    // kMaxInitialCapacity. A limit of 7000 lying between those two constants gives 7001. Capping
    // before the + 1 also keeps a huge limit from overflowing.
    const int64_t capacity =
        std::min(std::max(kFirstBound, CountOf(*cfg)), kMaxInitialCapacity - 1) + 1;
    std::shared_ptr<Store> old = std::make_shared<Store>(capacity, kLoadFactor);
    {
      std::lock_guard<std::mutex> l(mu_);
      std::swap(store_, old);
    }
    const bool one_minute = cfg->Stat1MEnabled;
    const std::string_view id = id_;
    // Called once per pack, so all packs of one flush carry the same times. In one-minute mode the
    // data start lies 60000 ms back: now = 180000 gives 120000.
    auto make = [one_minute, id, now] {
      auto p = pack::NewStatGeneralPackType(one_minute ? pack::PACK_STAT_GENERAL_1
                                                       : pack::PACK_STAT_GENERAL);
      if (one_minute) p->DataStartTime = now - 60000;
      p->Id = std::string(id);
      p->Time = now;
      return p;
    };
    // StatZipEnabled decides the route: the packs go to AddBatch when it is set and to Send
    // otherwise.
    ColumnsBuilder b(sink_, cfg->StatZipEnabled, Columns(), make);
    auto entries = old->Entries();
    while (entries->HasMoreElements()) {
      auto e = entries->NextElement();
      FillColumns(b, e->GetKey(), *e->GetValue());
    }
    b.Flush();
  } catch (const std::exception& e) {
    logutil::Println("KX545", " Recover", e);
  }
}

template <class Rec>
void SwappedTable<Rec>::Clear() {
  // Clear empties the store in place: the store keeps its kind (the first,
  // bounded one until a flush has sent rows).
  std::lock_guard<std::mutex> l(mu_);
  store_->Clear();
}

// The member templates are defined in this source file, so a record type used by a table elsewhere
// needs its instantiation here to link.
template class SwappedTable<pack::TimeCount>;
template class SwappedTable<StatTranxGatewayCount>;

// ---- The three swapped tables

namespace {
int64_t Composite(int32_t hi, int32_t lo) noexcept { return bitutil::Composite64(hi, lo); }
int32_t High(int64_t key) noexcept { return bitutil::GetHigh64(key); }
// Keeps the low 32 bits and reads them as signed: key 0x1FFFFFFFF gives -1, so negative hashes
// survive the round trip.
int32_t Low(int64_t key) noexcept { return static_cast<int32_t>(static_cast<uint32_t>(key)); }
}  // namespace

StatRemoteIPURL::StatRemoteIPURL(data::Sink& sink, const trace::TracerConfigSource& config)
    : SwappedTable(sink, config, "ip-url") {}

// `a` is the ip and `b` the url, as FillColumns reads them back; swapping them here alone would
// swap the two columns.
int64_t StatRemoteIPURL::Key(int32_t a, int32_t b) noexcept { return Composite(a, b); }

int64_t StatRemoteIPURL::CountOf(const trace::TracerConfig& c) const { return c.StatIPURLMaxCount; }

std::span<const ColumnSpec> StatRemoteIPURL::Columns() const {
  static constexpr ColumnSpec kColumns[] = {
      {"ip", false}, {"url", false}, {"count", false}, {"error", false}, {"time", true}};
  return kColumns;
}

void StatRemoteIPURL::FillColumns(ColumnsBuilder& b, int64_t key, const pack::TimeCount& r) const {
  b.Row({High(key), Low(key), r.Count, r.Error, r.Time});
}

StatTranxStatus::StatTranxStatus(data::Sink& sink, const trace::TracerConfigSource& config)
    : SwappedTable(sink, config, "url-status") {}

int64_t StatTranxStatus::Key(int32_t a, int32_t b) noexcept { return Composite(a, b); }

int64_t StatTranxStatus::CountOf(const trace::TracerConfig& c) const {
  return c.StatTxStatusMaxCount;
}

std::span<const ColumnSpec> StatTranxStatus::Columns() const {
  static constexpr ColumnSpec kColumns[] = {
      {"url", false}, {"status", false}, {"count", false}, {"error", false}, {"time", true}};
  return kColumns;
}

// The key holds the status in its high half and the url in its low half, while the url column
// comes first, hence Low before High.
void StatTranxStatus::FillColumns(ColumnsBuilder& b, int64_t key, const pack::TimeCount& r) const {
  b.Row({Low(key), High(key), r.Count, r.Error, r.Time});
}

StatTranxGateway::StatTranxGateway(data::Sink& sink, const trace::TracerConfigSource& config)
    : SwappedTable(sink, config, "gw") {}

int64_t StatTranxGateway::CountOf(const trace::TracerConfig& c) const {
  return c.StatTxGatewayMaxCount;
}

std::span<const ColumnSpec> StatTranxGateway::Columns() const {
  static constexpr ColumnSpec kColumns[] = {
      {"url", false}, {"status", false},     {"count", false},      {"error", false},
      {"time", true}, {"gw_time_sum", true}, {"api_time_sum", true}};
  return kColumns;
}

void StatTranxGateway::FillColumns(ColumnsBuilder& b, int64_t key,
                                   const StatTranxGatewayCount& r) const {
  // The status comes from the record, where Add stores the same value it puts in the high half of
  // the key.
  b.Row({Low(key), r.Status, r.Count, r.Error, r.Time, r.GWTime, r.APITime});
}

void StatTranxGateway::Add(int32_t service, int32_t status, int32_t elapsed, int64_t gw,
                           int64_t api, int64_t err) {
  // The limit is read anew on each call and before the lock, so a configuration change applies to
  // the next new key.
  const int64_t count = CountOf(*config_.GetTracerConfig());
  std::lock_guard<std::mutex> l(mu_);
  StatTranxGatewayCount* r = InternLocked(Composite(status, service), count);
  // At the limit a new pair of status and service is dropped whole, with no overflow row to
  // collect it.
  if (r == nullptr) return;
  r->Count = WrapAdd(r->Count, 1);
  r->Status = status;
  r->Time = WrapAdd(r->Time, int64_t{elapsed});
  r->GWTime = WrapAdd(r->GWTime, gw);
  r->APITime = WrapAdd(r->APITime, api);
  // `err` acts as a flag: a value of 3 adds one error, and zero or a negative value adds none.
  if (err > 0) r->Error = WrapAdd(r->Error, 1);
}

}  // namespace vondle::stat

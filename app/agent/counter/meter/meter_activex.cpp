/*
 * Sorts the calls running at one counter tick into lock-free tables of the counter thread, and
 * keeps the profilers' reports apart in two heap-held tables under ext_mu_. Reports can thus
 * arrive while the own tables are being rebuilt. The reported pair leaves by pointer swap, so its
 * reader needs no lock.
 */
#include "app/agent/counter/meter/meter_activex.h"

#include <algorithm>
#include <utility>

#include "app/agent/trace/seams.h"

namespace vondle::meter {

int SliceClass(int64_t elapsed_ms) noexcept {
  // A negative time (the system clock stepped back under a running call)
  // says nothing about the call's speed; it goes with the slowest class.
  if (elapsed_ms < 0) return 2;
  // The division drops the fraction: 2999 ms gives 2 and class 0, 3000 ms gives class 1, 8000 ms
  // class 2.
  const int64_t s = elapsed_ms / 1000;
  if (s < 3) return 0;
  if (s < 8) return 1;
  return 2;
}

MeterActiveX::MeterActiveX(const trace::IdentitySource& identity)
    : identity_(identity),
      ext_httpc_(std::make_unique<CountTable>(kExtHttpcMax)),
      ext_slice_httpc_(std::make_unique<SliceTable>(kExtHttpcMax)) {}

void MeterActiveX::ReInit() {
  stat_by_oid_.Clear();
  stat_by_group_.Clear();
  stat_by_poid_.Clear();
  stat_sql_.Clear();
  stat_slice_sql_.Clear();
  stat_httpc_.Clear();
  stat_slice_httpc_.Clear();
  unknown_ = 0;
}

void MeterActiveX::AddTx(int64_t caller_pcode, int32_t caller_okind, int32_t caller_oid) {
  if (caller_oid == 0) {
    WrapInc(unknown_);
    return;
  }
  if (caller_pcode == identity_.GetIdentity()->PCODE) {
    WrapInc(stat_by_oid_.Get(caller_oid));
  } else {
    WrapInc(stat_by_poid_.Get(lang::POID(caller_pcode, caller_oid)));
  }
  // Counted for own and foreign callers alike; a caller without an object id has returned above.
  WrapInc(stat_by_group_.Get(lang::PKIND(caller_pcode, caller_okind)));
}

void MeterActiveX::AddSqlSlice(int32_t dbc, int64_t elapsed_ms) {
  WrapInc(stat_slice_sql_.Get(dbc)[static_cast<size_t>(SliceClass(elapsed_ms))]);
}

void MeterActiveX::AddHttpcSlice(int32_t host, int64_t elapsed_ms) {
  WrapInc(stat_slice_httpc_.Get(host)[static_cast<size_t>(SliceClass(elapsed_ms))]);
}

void MeterActiveX::SetExtHttpc(int32_t host, int32_t count, std::span<const int16_t> list) {
  const bool has_list = list.size() > 2;
  Slice slice{};
  if (has_list) std::copy_n(list.begin(), slice.size(), slice.begin());
  std::lock_guard<std::mutex> l(ext_mu_);
  // Counts add up while classes are overwritten: reports of 2 and then 3 calls leave 5, with the
  // second report's classes.
  if (count > 0) WrapAdd(ext_httpc_->Get(host), count);
  if (has_list) ext_slice_httpc_->Put(host, slice);
}

ExtHttpc MeterActiveX::GetExtHttpcAndReset() {
  // Allocated before locking, so SetExtHttpc waits only for the swaps; one lock over both keeps a
  // report's count and classes in the same interval.
  ExtHttpc fresh{std::make_unique<CountTable>(kExtHttpcMax),
                 std::make_unique<SliceTable>(kExtHttpcMax)};
  std::lock_guard<std::mutex> l(ext_mu_);
  std::swap(fresh.ExtStatHttpc, ext_httpc_);
  std::swap(fresh.ExtStatSliceHttpc, ext_slice_httpc_);
  return fresh;
}

MeterActiveX& GetInstanceMeterActiveX() {
  static MeterActiveX* const m = new MeterActiveX(*trace::ProcessSeams().identity);
  return *m;
}

}  // namespace vondle::meter

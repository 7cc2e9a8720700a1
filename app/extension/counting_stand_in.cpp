/*
 * Tallies the calls it receives by type and logs the counts that grew. Calls that count go through
 * Note, which raises an atomic counter, stores the pair in a ring under mu_ and calls LogNow when
 * at least a second has passed since the last line. LogNow takes mu_ itself, so Note must release
 * it first.
 */
#include "app/extension/counting_stand_in.h"

#include <time.h>

#include "app/util/logutil/logutil.h"
#include "commonlib/lang/pack/udp/abstract_pack.h"
#include "commonlib/lang/value/basic_values.h"

namespace vondle::extension {
namespace {

// A monotonic reading good to a few milliseconds, far cheaper per item than
// the precise clock; enough to space the log lines.
int64_t CoarseMs() noexcept {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

void CountingStandIn::Note(uint8_t type, int64_t txid) {
  // A uint8_t index cannot leave the 256 slots. Relaxed order is enough because no other data is
  // published through the counter.
  counts_[type].fetch_add(1, std::memory_order_relaxed);
  bool log = false;
  {
    std::lock_guard<std::mutex> guard(mu_);
    recent_[noted_ % kRecentItems] = {type, txid};
    ++noted_;
    // last_log_ms_ starts at INT64_MIN / 2, so the first call logs at once and the subtraction
    // does not overflow.
    if (CoarseMs() - last_log_ms_ >= 1000) log = true;
  }
  if (log) LogNow();
}

void CountingStandIn::LogNow() {
  std::string line = "stand-in";
  {
    std::lock_guard<std::mutex> guard(mu_);
    last_log_ms_ = CoarseMs();
    for (size_t t = 0; t < counts_.size(); ++t) {
      const uint64_t c = counts_[t].load(std::memory_order_relaxed);
      if (c == logged_[t]) continue;
      logged_[t] = c;
      line += ' ';
      line += std::to_string(t);
      line += '=';
      line += std::to_string(c);
    }
  }
  logutil::Infoln(log_code_, line);
}

void CountingStandIn::TxPut(const udp::UdpPackPtr& pack) {
  if (!pack) return;
  int64_t txid = 0;
  // A pack that is not an AbstractPack has no Txid to read here and is noted under 0.
  if (auto* tx = dynamic_cast<const udp::AbstractPack*>(pack.get())) txid = tx->Txid;
  Note(pack->GetPackType(), txid);
}

bool CountingStandIn::ContainsTxid(int64_t) const { return true; }

void CountingStandIn::AddDBConnPool(int32_t pid, std::string_view, int32_t, int32_t) {
  Note(udp::DBCONN_POOL, pid);
}

void CountingStandIn::StandInMissing::Add(int64_t txid, udp::UdpPackPtr pack) {
  pack.reset();
  owner_.Note(kParkedType, txid);
}

void CountingStandIn::SendActiveStack1(const udp::UdpPackPtr& pack) {
  if (pack) Note(pack->GetPackType(), 0);
}

void CountingStandIn::SendActiveStack(int64_t txid, std::string_view) {
  Note(udp::ACTIVE_STACK, txid);
}

std::shared_ptr<value::MapValue> CountingStandIn::GetActiveTxList() {
  return std::make_shared<value::MapValue>();
}

std::shared_ptr<value::MapValue> CountingStandIn::GetCurrentStackDetail(int64_t txid,
                                                                        std::string_view stack) {
  Note(udp::TX_PARAM, txid);
  auto m = std::make_shared<value::MapValue>();
  m->PutLong("txid", txid);
  m->PutString("stack", std::string(stack));
  return m;
}

std::vector<std::pair<uint8_t, int64_t>> CountingStandIn::Recent() const {
  std::lock_guard<std::mutex> guard(mu_);
  std::vector<std::pair<uint8_t, int64_t>> out;
  // With 5000 noted, first is 904: the copy reads slots 904 to 4095, then 0 to 903.
  const uint64_t first = noted_ > kRecentItems ? noted_ - kRecentItems : 0;
  out.reserve(static_cast<size_t>(noted_ - first));
  for (uint64_t i = first; i < noted_; ++i) out.push_back(recent_[i % kRecentItems]);
  return out;
}

}  // namespace vondle::extension

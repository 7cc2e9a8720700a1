/*
 * Holds packs per transaction id until they can be replayed or have waited too long. Entries live
 * in a list in parking order, and a hash table maps each id to its list node. Add checks the
 * bounds and stores; AddTxid and ExamineIfDue move entries into a local list under the lock and
 * hand them to replay after releasing it. The pack and byte totals must change together with the
 * entries, so removals go through eraseLocked. A background thread runs the examination until
 * Stop.
 */
#include "app/agent/trace/missing_profile_collector.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>

#include "app/agent/trace/seams.h"
#include "app/agent/trace/trace_context_manager.h"
#include "app/util/logutil/logutil.h"
#include "commonlib/io/data_output_x.h"
#include "commonlib/lang/pack/udp/udp_tx_end_pack.h"

namespace vondle::trace {

namespace {

// Besides the end pack, these are the types Add holds back; a type missing here goes straight to
// TxPut, even before its transaction's start.
bool IsParkedStep(uint8_t t) noexcept {
  switch (t) {
    case udp::TX_DB_CONN:
    case udp::TX_SQL:
    case udp::TX_HTTPC:
    case udp::TX_ERROR:
    case udp::TX_MSG:
    case udp::TX_METHOD:
    case udp::TX_SECURE_MSG:
    case udp::TX_SQL_PARAM:
    case udp::TX_RESULT_SET:
    case udp::TX_WEB_SOCKET:
      return true;
    default:
      return false;
  }
}

// Host + URI and elapsed time of an end pack, for the log lines.
struct EndText {
  std::string url;
  int32_t elapsed = 0;
};
EndText EndOf(const udp::UdpPackPtr& p) {
  EndText t;
  if (const auto* e = udp::PackAs<udp::UdpTxEndPack>(p)) {
    t.url = e->Host + e->Uri;
    t.elapsed = e->Elapsed;
  }
  return t;
}

}  // namespace

// Encodes the pack into a per-thread buffer just to measure it: 100 encoded bytes count as 484. If
// encoding throws, the base alone is charged, so the pack can still be parked.
size_t ParkedPackBytes(udp::UdpPack& pack) noexcept {
  // The pack object itself and its encoded fields: what a parked pack keeps
  // alive beyond the pool's share.
  constexpr size_t kBase = 384;
  try {
    thread_local io::DataOutputX out;
    out.Clear();
    pack.Write(out);
    return kBase + static_cast<size_t>(out.Size());
  } catch (...) {
    return kBase;
  }
}

// A new end overwrites end_bytes_ instead of adding to it, so Bytes() may shrink. The collector
// therefore corrects its totals from values taken before and after this call.
udp::UdpPackPtr MissingTxidProfile::Add(udp::UdpPackPtr pack, size_t bytes) {
  if (pack->GetPackType() == udp::TX_END) {
    udp::UdpPackPtr old = std::move(end_);
    end_ = std::move(pack);
    end_bytes_ = bytes;
    return old;
  }
  steps_.push_back(std::move(pack));
  bytes_ += bytes;
  return nullptr;
}

MissingProfileCollector::MissingProfileCollector(TxSink& tx, const TracerConfigSource& config,
                                                 const dateutil::Clock& clock, Limits limits)
    : tx_(tx), config_(config), clock_(clock), limits_(limits), lastTime_(clock.SystemNow()) {}

MissingProfileCollector::~MissingProfileCollector() {
  Stop();
  // The parked packs return to their pools with order_.
}

void MissingProfileCollector::drop(int64_t txid, uint8_t type, const char* why) {
  dropped_.fetch_add(1, std::memory_order_relaxed);
  logutil::Println("KX676", "Missing profile dropped txid=", txid, ",type=", static_cast<int>(type),
                   ",", why);
}

// The counts and Txid are read while the entry is still in place. splice relinks the list node
// without freeing it, so the packs live on in out until the caller has released the lock.
void MissingProfileCollector::eraseLocked(Order::iterator it, Order& out) {
  packs_ -= it->PackCount();
  bytes_ -= it->Bytes();
  table_.erase(it->Txid);
  out.splice(out.end(), order_, it);
}

void MissingProfileCollector::Add(int64_t txid, udp::UdpPackPtr pack) {
  if (!pack) return;
  const uint8_t t = pack->GetPackType();
  if (t != udp::TX_END && !IsParkedStep(t)) {
    put(pack, txid);
    return;
  }
  const TracerConfigPtr conf = config_.GetTracerConfig();
  const size_t bytes = ParkedPackBytes(*pack);
  // A zero or negative setting gives 0, which refuses every step pack, while an end pack can still
  // be parked.
  const size_t per_id =
      conf->ProfileStepMaxCount > 0 ? static_cast<size_t>(conf->ProfileStepMaxCount) : 0;
  // What leaves the table here is released after the lock.
  Order evicted;
  udp::UdpPackPtr superseded;
  const char* refused = nullptr;
  {
    std::lock_guard<std::mutex> l(mu_);
    auto found = table_.find(txid);
    const bool is_end = t == udp::TX_END;
    const bool replaces = is_end && found != table_.end() && found->second->End() != nullptr;
    // A replaced end is credited, so only the net growth counts: with 1000 bytes parked, a
    // 500-byte end replacing a 400-byte one is tested as 1100.
    const size_t old_bytes = replaces ? found->second->EndBytes() : 0;
    if (!is_end &&
        (per_id == 0 || (found != table_.end() && found->second->StepCount() >= per_id))) {
      // A replacing end skips the pack-count test below because it leaves the number of packs
      // unchanged.
      refused = "too many packs of one id";
    } else if (!replaces && packs_ >= limits_.maxPacks) {
      refused = "too many packs parked";
    } else if (bytes_ - old_bytes + bytes > limits_.maxBytes) {
      refused = "too many bytes parked";
    }
    // All bounds are tested before any eviction, so a refused pack never costs an older id its
    // place.
    if (refused == nullptr) {
      if (found == table_.end()) {
        // The new id is added afterwards, so the table ends at maxIds, not above it. The empty
        // test keeps begin() valid should maxIds be 0.
        while (table_.size() >= limits_.maxIds && !order_.empty()) {
          eraseLocked(order_.begin(), evicted);
          evicted_.fetch_add(1, std::memory_order_relaxed);
        }
        order_.emplace_back(txid, clock_.SystemNow());
        // Storing list iterators works because they stay valid while other entries are added,
        // erased or spliced.
        found = table_.emplace(txid, std::prev(order_.end())).first;
      }
      MissingTxidProfile& e = *found->second;
      const size_t before_packs = e.PackCount();
      const size_t before_bytes = e.Bytes();
      superseded = e.Add(std::move(pack), bytes);
      // Subtracting first cannot go below zero, since the totals already include this entry's old
      // share.
      packs_ = packs_ - before_packs + e.PackCount();
      bytes_ = bytes_ - before_bytes + e.Bytes();
    }
  }
  if (refused != nullptr) drop(txid, t, refused);
  // pack (when refused), superseded and evicted go back to their pools here.
}

// Removing the entry under the lock makes this call its sole owner, so a second call for the same
// id, or a concurrent examination, finds nothing and no pack is replayed twice.
void MissingProfileCollector::AddTxid(int64_t txid) {
  Order taken;
  {
    std::lock_guard<std::mutex> l(mu_);
    const auto found = table_.find(txid);
    if (found == table_.end()) return;
    eraseLocked(found->second, taken);
  }
  const TracerConfigPtr conf = config_.GetTracerConfig();
  replay(taken.front(), true, false, *conf);
}

bool MissingProfileCollector::ContainsTxid(int64_t txid) const {
  std::lock_guard<std::mutex> l(mu_);
  return table_.count(txid) != 0;
}

// Failures are logged and swallowed so that one bad pack doesn't stop the replay of those behind
// it.
void MissingProfileCollector::put(const udp::UdpPackPtr& pack, int64_t txid) noexcept {
  try {
    tx_.TxPut(pack);
  } catch (const std::exception& e) {
    logutil::PrintlnError("KX677", gofmt::Sprint("Missing profile txid=", txid, " "), e.what());
  } catch (...) {
    logutil::Println("KX677", "Missing profile txid=", txid, " unknown fault");
  }
}

// The released flag affects only logging: it suppresses the debug line for an end replayed by the
// examination.
void MissingProfileCollector::replay(MissingTxidProfile& e, bool with_end, bool released,
                                     const TracerConfig& conf) {
  for (udp::UdpPackPtr& p : e.Get()) {
    put(p, e.Txid);
    // Resetting here returns each pack before the next is handled, instead of holding them all
    // until the entry dies.
    p.reset();
  }
  // Moving the end into a local means every return below releases it, including the path that
  // drops it.
  udp::UdpPackPtr end = std::move(e.End());
  if (!end) return;
  const bool log = conf.ProfileMissingTxidLogEnabled;
  const bool debug = log && conf.DebugProfileMissingTxidEnabled;
  if (!with_end) {
    if (log) {
      const EndText t = EndOf(end);
      logutil::Println("KX674", "Clear. end txid=", e.Txid, ",url=", t.url, ",elapsed=", t.elapsed);
    }
    return;
  }
  if (debug && !released) {
    const EndText t = EndOf(end);
    logutil::Infoln("DEBUG-KX675", "Exec end txid=", e.Txid, ",url=", t.url,
                    ",elapsed=", t.elapsed);
  }
  put(end, e.Txid);
}

bool MissingProfileCollector::ExamineIfDue() {
  const TracerConfigPtr conf = config_.GetTracerConfig();
  const int64_t now = clock_.SystemNow();
  Order expired;
  size_t count = 0;
  {
    std::lock_guard<std::mutex> l(mu_);
    // A system clock stepped back would otherwise hold off the examination
    // (and the release of everything parked before the step) until it has
    // caught up again: times ahead of now count from now.
    if (lastTime_ > now) {
      lastTime_ = now;
      for (MissingTxidProfile& e : order_) e.Time = std::min(e.Time, now);
    }
    // The comparison is strict: with an interval of 5000 ms, a pass at exactly 5000 ms is not yet
    // due.
    if (now - lastTime_ <= conf->ProfileMissingTxidInterval) return false;
    lastTime_ = now;
    // Counted before removal, so the logged number includes the ids about to expire.
    count = table_.size();
    // The whole list is walked because times need not ascend after a clock step. An entry parked
    // at 1000 and one parked at 500 after the step become 600 and 500 in a pass at 600.
    for (auto it = order_.begin(); it != order_.end();) {
      // Taken first because eraseLocked moves the node into expired, where advancing it would walk
      // the wrong list.
      auto next = std::next(it);
      if (it->Time > now) it->Time = now;  // parked after the step back
      // As a difference: Time + a huge holding time would overflow.
      if (now - it->Time > conf->ProfileMissingTxidMaxTime) eraseLocked(it, expired);
      it = next;
    }
  }
  const bool log = conf->ProfileMissingTxidLogEnabled;
  const bool debug = log && conf->DebugProfileMissingTxidEnabled;
  // Replays are synchronous, so no request ever waits.
  constexpr size_t kRequests = 0;
  if (debug) {
    logutil::Infoln("DEBUG-KX672", "count ", count, ", request count", kRequests);
  } else if (log && (count > 0 || kRequests > 0)) {
    logutil::Println("KX672", "count ", count, ", request count", kRequests);
  }
  for (MissingTxidProfile& e : expired) {
    if (debug) logutil::Infoln("DEBUG-KX673", "Clear. Remove txid=", e.Txid, " t=", e.Time);
    // An end whose transaction opened meanwhile still ends it; any other
    // parked end has nothing to end.
    const bool open = e.End() != nullptr && tx_.ContainsTxid(e.Txid);
    replay(e, open, true, *conf);
    // The packs of this entry are back in their pools before the next one.
  }
  return true;
}

size_t MissingProfileCollector::Size() const {
  std::lock_guard<std::mutex> l(mu_);
  return table_.size();
}
size_t MissingProfileCollector::PackCount() const {
  std::lock_guard<std::mutex> l(mu_);
  return packs_;
}
size_t MissingProfileCollector::ByteCount() const {
  std::lock_guard<std::mutex> l(mu_);
  return bytes_;
}

void MissingProfileCollector::Start() {
  std::lock_guard<std::mutex> l(threadMu_);
  // stop_ is never cleared, so a collector that has been stopped cannot be started again.
  if (started_ || stop_) return;
  started_ = true;
  thread_ = std::thread([this] { loop(); });
}

void MissingProfileCollector::Stop() {
  {
    std::lock_guard<std::mutex> l(threadMu_);
    stop_ = true;
  }
  cv_.notify_all();
  // The id check avoids a thread joining itself, and joinable() covers a collector that was never
  // started or is already joined.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void MissingProfileCollector::loop() {
  for (;;) {
    {
      std::unique_lock<std::mutex> l(threadMu_);
      // The predicate catches a stop set before the wait began and ignores spurious wakeups. The
      // lock is dropped before the examination, so Stop can set its flag during a pass.
      cv_.wait_for(l, std::chrono::milliseconds(kWaitMs), [this] { return stop_; });
      if (stop_) return;
    }
    // An exception leaving a thread function would terminate the process, so faults are logged and
    // the loop goes on.
    try {
      ExamineIfDue();
    } catch (const std::exception& e) {
      logutil::PrintlnError("KX677", "Missing profile examination ", e.what());
    } catch (...) {
      logutil::Println("KX677", "Missing profile examination unknown fault");
    }
  }
}

MissingProfileCollector& GetMissingProfileCollector() {
  // Static initialisation runs once even when first calls race, so only one examination thread
  // starts.
  static MissingProfileCollector* const c = [] {
    const TracerSeams& s = ProcessSeams();
    auto* p = new MissingProfileCollector(GetTraceContextManager(), *s.config, *s.clock);
    p->Start();
    return p;
  }();
  return *c;
}

}  // namespace vondle::trace

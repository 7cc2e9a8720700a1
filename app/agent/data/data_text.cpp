/*
 * Announces texts by hash and keeps repeats within a period from being sent again. A caller's
 * thread marks the hash in TextCaches and, if it is new, queues the record; the thread that runs
 * Pass gathers queued records into a batch and sends it on size, on time or at the end of a
 * period. The mark is made before the record is queued, so a refusal by the queue or the lane has
 * to be followed by Unmark, or the text would stay unannounced until the sets are cleared. The
 * batch fields have no lock and rely on Pass having one thread at a time.
 */
#include "app/agent/data/data_text.h"

#include <exception>
#include <utility>

#include "app/util/logutil/logutil.h"
#include "commonlib/util/hash/hash.h"

namespace vondle::data {

namespace {

struct KindSet {
  uint8_t kind;
  int64_t bound;
};

// Slot 0 is textCache, the set of every kind without one of its own.
constexpr std::array<KindSet, TextCaches::kSets> kKindSets = {{
    {0, 1000},                             // textCache (60, the container id, and others)
    {pack::TEXT_SERVICE, 2000},            // serviceCache
    {pack::TEXT_SQL, 2000},                // sqlCache
    {pack::TEXT_DB_URL, 1000},             // dbcCache
    {pack::TEXT_HTTPC_URL, 2000},          // httpcUrlCache
    {pack::TEXT_ERROR, 1000},              // errorCache
    {pack::TEXT_METHOD, 5000},             // methodCache
    {pack::TEXT_STACK_ELEMENTS, 20000},    // stackCache
    {pack::TEXT_REFERER, 1000},            // refererCache
    {pack::TEXT_USER_AGENT, 2000},         // useragentCache
    {pack::TEXT_HTTPC_HOST, 2000},         // httpcHostCache
    {pack::TEXT_MESSAGE, 2000},            // messageCache
    {pack::TEXT_LOGIN, 1000},              // loginCache
    {pack::TEXT_SQL_PARAM, 1000},          // sqlParamCache
    {pack::TEXT_HTTP_DOMAIN, 1000},        // httpDomainCache
    {pack::TEXT_MTRACE_SPEC, 1000},        // mtraceSpecCache
    {pack::TEXT_MTRACE_CALLER_URL, 1000},  // mtraceCallerUrlCache
}};

// The search starts at 1 because slot 0 is the fallback: a kind that matches no entry shares it.
constexpr size_t SlotOf(uint8_t kind) noexcept {
  for (size_t i = 1; i < kKindSets.size(); ++i) {
    if (kKindSets[i].kind == kind) return i;
  }
  return 0;
}

// A memo entry: the hash with a presence bit, so that hash 0 differs from
// an empty entry.
constexpr uint64_t Tag(int32_t hash) noexcept {
  // The cast to uint32_t stops sign extension from filling the high half: hash -1 becomes
  // 0x1FFFFFFFF and hash 0 becomes 0x100000000.
  return (uint64_t{1} << 32) | static_cast<uint32_t>(hash);
}

}  // namespace

std::atomic<uint64_t>* TextCaches::Slot::BucketOf(int32_t hash) noexcept {
  // Fibonacci mixing: the text hashes are CRC-32 values, but direct hashes
  // (object ids) may be small consecutive numbers.
  const uint32_t h = static_cast<uint32_t>(hash) * 0x9E3779B1u;
  // The mask picks a bucket and kWays turns it into the index of its first entry: bucket 3 starts
  // at entry 24.
  return &memo[static_cast<size_t>((h ^ (h >> 15)) & bucket_mask) * kWays];
}

bool TextCaches::Slot::InMemo(int32_t hash) noexcept {
  const std::atomic<uint64_t>* b = BucketOf(hash);
  const uint64_t tag = Tag(hash);
  for (size_t w = 0; w < kWays; ++w) {
    if (b[w].load(std::memory_order_acquire) == tag) return true;
  }
  return false;
}

// The caller holds insert_mu and has the hash in the set already; a memo entry without its member
// would make InMemo report a text as announced when it is not.
void TextCaches::Slot::RememberLocked(int32_t hash) noexcept {
  std::atomic<uint64_t>* b = BucketOf(hash);
  const uint64_t tag = Tag(hash);
  size_t free_way = kWays;
  for (size_t w = 0; w < kWays; ++w) {
    const uint64_t v = b[w].load(std::memory_order_relaxed);
    if (v == tag) return;
    if (v == 0 && free_way == kWays) free_way = w;
  }
  // A full bucket gives up one of its hashes, which then takes the locked
  // path once more.
  if (free_way == kWays) free_way = (next_victim++) % kWays;
  b[free_way].store(tag, std::memory_order_release);
}

void TextCaches::Slot::ForgetLocked(int32_t hash) noexcept {
  std::atomic<uint64_t>* b = BucketOf(hash);
  const uint64_t tag = Tag(hash);
  for (size_t w = 0; w < kWays; ++w) {
    if (b[w].load(std::memory_order_relaxed) == tag) b[w].store(0, std::memory_order_release);
  }
}

TextCaches::TextCaches() {
  for (size_t k = 0; k < index_.size(); ++k) {
    // The table covers all 256 values of a kind, so lookups need no range check.
    index_[k] = static_cast<uint8_t>(SlotOf(static_cast<uint8_t>(k)));
  }
  for (size_t i = 0; i < kSets; ++i) {
    Slot& s = sets_[i];
    s.set.SetMax(kKindSets[i].bound);
    // About four entries per member, in buckets of one cache line.
    uint32_t buckets = 128;
    // Doubling keeps the count a power of two, which bucket_mask needs. A bound of 1000 asks for
    // 4000 entries and stops at 512 buckets (4096 entries); a bound of 20000 asks for 80000 but is
    // capped at 8192 buckets (65536 entries).
    while (buckets * Slot::kWays < static_cast<size_t>(4 * kKindSets[i].bound) && buckets < 8192) {
      buckets <<= 1;
    }
    s.memo_entries = static_cast<size_t>(buckets) * Slot::kWays;
    s.memo.reset(new (std::align_val_t{64}) std::atomic<uint64_t>[s.memo_entries]);
    s.bucket_mask = buckets - 1;
    for (size_t j = 0; j < s.memo_entries; ++j) s.memo[j].store(0, std::memory_order_relaxed);
  }
}

int64_t TextCaches::BoundOf(uint8_t kind) noexcept { return kKindSets[SlotOf(kind)].bound; }

bool TextCaches::Mark(uint8_t kind, int32_t hash) {
  Slot& s = sets_[index_[kind]];
  if (s.InMemo(hash)) return false;
  std::lock_guard<std::mutex> l(s.insert_mu);
  // Looked up again under the lock: another thread may have inserted the hash since the memo
  // check, or a full bucket may have dropped a hash that is still a member.
  if (!s.set.Contains(hash)) {
    if (s.set.IsFull()) {
      // The memo entry goes before the member, so that a lock-free reader does not take an evicted
      // hash for announced. In a set bounded at 1000, the 1001st distinct hash evicts the first
      // one.
      s.ForgetLocked(s.set.GetFirst());
      s.set.RemoveFirst();
    }
    s.set.Put(hash);
    s.RememberLocked(hash);
    return true;
  }
  // Puts a member back into the memo, so that its next repeat avoids the lock.
  s.RememberLocked(hash);
  return false;
}

void TextCaches::Unmark(uint8_t kind, int32_t hash) {
  Slot& s = sets_[index_[kind]];
  std::lock_guard<std::mutex> l(s.insert_mu);
  s.ForgetLocked(hash);
  s.set.Remove(hash);
}

void TextCaches::Clear() {
  for (auto& s : sets_) {
    std::lock_guard<std::mutex> l(s.insert_mu);
    for (size_t j = 0; j < s.memo_entries; ++j) s.memo[j].store(0, std::memory_order_release);
    s.set.Clear();
  }
}

DataText::DataText(DataSender& sender, const agentconfig::ConfigSource& config,
                   const dateutil::Clock& clock, Options options)
    : sender_(sender),
      config_(config),
      clock_(clock),
      options_(std::move(options)),
      queue_(config.Get()->QueueTextSize),
      bufferPack_(pack::NewTextPack()),
      autostart_pending_(options_.start_on_first_text) {
  const auto cfg = config_.Get();
  if (cfg->QueueLogEnabled) logutil::Println("KX10701-01", "textQueue=", cfg->QueueTextSize);
  // Milliseconds to whole hours: 7199999 gives 1 and 7200000 gives 2.
  lastDate_ = clock_.Now() / 3600000;
  lastSent_ = clock_.SteadyNow();
  textReset_ = cfg->TextReset;
}

DataText::~DataText() { Stop(); }

void DataText::SendText(uint8_t kind, std::string_view text) {
  SendHashText(kind, hash::HashStr(text), text);
}

void DataText::SendHashText(uint8_t kind, int32_t hash, std::string_view text) {
  if (!caches_.Mark(kind, hash)) return;  // announced already this period
  if (!Offer(kind, hash, text, true)) caches_.Unmark(kind, hash);
}

bool DataText::AddHashText(uint8_t kind, int32_t hash, std::string_view text) {
  return Offer(kind, hash, text, false);
}

bool DataText::Offer(uint8_t kind, int32_t hash, std::string_view text, bool marked) {
  // A relaxed load is enough here, since Start decides under run_mu_ whether a thread is really to
  // be made.
  if (autostart_pending_.load(std::memory_order_relaxed)) Start();
  if (queue_.Put(Queued{pack::TextRec{kind, hash, std::string(text)}, marked})) return true;
  refused_records_.fetch_add(1, std::memory_order_relaxed);
  return false;
}

// A fault ends only this pass; Loop carries on with the next one.
void DataText::Pass(int64_t wait_ms) {
  try {
    PassLocked(wait_ms);
  } catch (const std::exception& e) {
    logutil::PrintlnError("KX10701", " Recover:", e);
  } catch (...) {
    logutil::Println("KX10701", " Recover:", "unknown fault");
  }
}

void DataText::PassLocked(int64_t wait_ms) {
  // Empty after a timeout and also for the nullopt that Stop queues; the time rules below run in
  // either case.
  std::optional<Queued> q = queue_.GetTimeout2(wait_ms);
  if (q) {
    // The size, kind and hash are read before AddText moves the record away.
    bufferedLength_ += static_cast<int64_t>(q->rec.Text.size());
    if (q->marked) marked_.emplace_back(q->rec.Div, q->rec.Hash);
    bufferPack_->AddText(std::move(q->rec));
    if (bufferedLength_ >= BUFFERED_MAX) SendBuffer(clock_.SteadyNow());
  }

  const int64_t steady = clock_.SteadyNow();
  // Records of empty texts add no bytes; they are pending all the same.
  const bool pending = !bufferPack_->records.empty();
  // With no session or nothing pending the timer is pushed forward, so the wait counts from the
  // last such pass or the last send. With lastSent_ at 10000, a pass at 14999 still waits and one
  // at 15000 sends.
  if (sender_.Link().LastConnectedTime() < 1 || !pending) {
    lastSent_ = steady;
  } else if (steady - lastSent_ > 4999) {
    SendBuffer(steady);
  }

  const int64_t hour = clock_.Now() / 3600000;
  const int32_t reset = config_.Get()->TextReset;
  // Tests for a difference, not an increase, so a clock that moves back an hour also starts a new
  // period.
  if (hour != lastDate_ || reset != textReset_) {
    lastDate_ = hour;
    textReset_ = reset;
    // The old batch goes out before the sets are emptied, so that if it is refused, its unmarking
    // acts on the old marks and not on those made after the clearing.
    if (!bufferPack_->records.empty()) SendBuffer(steady);
    ClearCaches();
  }
}

void DataText::SendBuffer(int64_t steady_now) {
  lastSent_ = steady_now;
  // The batch, its marks and its byte count are replaced together before the send, so the next
  // record starts a fresh batch whatever the lane answers.
  std::unique_ptr<pack::TextPack> p = std::exchange(bufferPack_, pack::NewTextPack());
  std::vector<std::pair<uint8_t, int32_t>> marked = std::move(marked_);
  marked_.clear();
  bufferedLength_ = 0;
  if (sender_.Sent(std::move(p))) return;
  // The server will not learn these texts: take their marks back so that
  // their next use announces them again.
  refused_.fetch_add(1, std::memory_order_relaxed);
  for (const auto& [kind, hash] : marked) caches_.Unmark(kind, hash);
}

void DataText::ClearCaches() {
  logutil::Println("KX10702", " Text Map Reset");
  caches_.Clear();
  if (options_.on_reset) options_.on_reset();
}

// Either source is enough: the flag on the configuration source or the one in the current
// snapshot.
bool DataText::ShutdownAsked() const { return config_.Shutdown.load() || config_.Get()->Shutdown; }

void DataText::Start() {
  std::lock_guard<std::mutex> l(run_mu_);
  // Cleared even when no thread is made, so that later offers skip this lock.
  autostart_pending_.store(false, std::memory_order_relaxed);
  if (started_ || stop_.load()) return;
  started_ = true;
  thread_ = std::thread([this] { Loop(); });
}

void DataText::Stop() {
  {
    std::lock_guard<std::mutex> l(run_mu_);
    autostart_pending_.store(false, std::memory_order_relaxed);
    // Only the first call goes on to wake and join the thread; setting the flag under run_mu_
    // keeps a concurrent Start from making a thread after it.
    if (stop_.exchange(true)) return;
  }
  queue_.Put(std::nullopt);  // wakes the wait; the loop sees the flag first
  if (thread_.joinable()) thread_.join();
}

void DataText::Loop() {
  while (!stop_.load()) {
    // Checked between passes, so with an empty queue a shutdown is noticed after about a second.
    // started_ stays true, so Start does not bring the thread back.
    if (ShutdownAsked()) {
      logutil::Infoln("KX211-05", "Shutdown DataText");
      ClearCaches();
      return;
    }
    Pass(1000);
  }
}

}  // namespace vondle::data

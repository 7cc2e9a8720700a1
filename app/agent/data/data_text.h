// The text dictionary: texts that recur travel to the server as 32-bit
// hashes, and the server learns each hash's text from text records that the
// agent sends once per kind and per hour.
//
// TextCaches holds the 17 bounded sets of the hashes announced this period,
// one per kind (kinds without a set of their own share textCache). A full
// set evicts its oldest hash, which is then announced again at its next use.
//
// DataText is the dictionary's worker: SendHashText marks the hash in its
// kind's set and, when it was new, offers the record to the queue
// (queue_text_size); the thread collects the records into one TextPack and
// sends it (Sent: stamped, timed, lane 1, flushed) when the texts reach
// 102400 bytes or, while a session is up, 5 s after the last send. At each
// hour of the agent clock (Now) and at each change of text_reset the sets
// are emptied and every text is announced again.
//
// Undoing a mark: a record that the queue refuses takes its hash out of the
// set again, and so does every marked record of a text pack that the lane
// refuses (counted in RefusedPacks), so that the server never keeps a hash
// without its text for the rest of the hour. Records offered by AddHashText
// bypass the sets and are never unmarked.
//
// Clocks: the hour comes from the agent clock (Now), the 5-s rule from the
// steady reading (SteadyNow), which a change of the server delta does not
// move; the queue's 1-s wait is a real steady wait.
//
// Thread safety: SendText, SendHashText, AddHashText and the readers may be
// called from any thread; a repeat (the common case) is one atomic load of
// its set's member memo and allocates nothing; the text is copied only for
// a new record. Pass belongs to one thread at a time: the dictionary's
// own once started, or a test that never starts it.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/agent/data/data_sender.h"
#include "commonlib/lang/pack/text_pack.h"
#include "commonlib/util/hmap/int_linked_set.h"
#include "commonlib/util/queue/request_queue.h"

namespace vondle::data {

// The byte count of buffered texts that sends them at once.
inline constexpr int64_t BUFFERED_MAX = 102400;

class TextCaches final {
 public:
  // The 17 sets with their bounds.
  TextCaches();
  TextCaches(const TextCaches&) = delete;
  TextCaches& operator=(const TextCaches&) = delete;

  // Marks the hash in its kind's set (evicting the set's oldest when
  // full); true when it was not there. A repeat is one atomic load of the
  // set's member memo when the memo holds the hash, else one lookup under
  // the set's insert lock.
  bool Mark(uint8_t kind, int32_t hash);
  // Takes a mark back (the text did not reach the server).
  void Unmark(uint8_t kind, int32_t hash);
  // Empties all 17 sets.
  void Clear();

  // The set of a kind, for reading.
  const hmap::IntLinkedSet& For(uint8_t kind) const noexcept { return sets_[index_[kind]].set; }
  // The bound of a kind's set.
  static int64_t BoundOf(uint8_t kind) noexcept;

  static constexpr size_t kSets = 17;

 private:
  // Each set has a memo of members: buckets of eight hashes, one cache line
  // each, in which a repeat finds its hash without taking a lock (readers
  // only load it, so its cache lines stay shared among the threads). A hash
  // enters the memo only under the set's insert mutex after a lookup found
  // it in the set, and leaves it, under the same mutex, before it leaves the
  // set (eviction, Unmark, Clear): so a hash in the memo is a member. Every
  // insert runs under the insert mutex and evicts the oldest member itself,
  // so that the evicted hash is known.
  struct alignas(64) Slot {
    hmap::IntLinkedSet set;
    std::mutex insert_mu;
    static constexpr size_t kWays = 8;  // one cache line per bucket
    struct AlignedDelete {
      void operator()(std::atomic<uint64_t>* p) const noexcept {
        ::operator delete[](p, std::align_val_t{64});
      }
    };
    std::unique_ptr<std::atomic<uint64_t>[], AlignedDelete> memo;
    size_t memo_entries = 0;
    uint32_t bucket_mask = 0;
    uint32_t next_victim = 0;  // guarded by insert_mu
    std::atomic<uint64_t>* BucketOf(int32_t hash) noexcept;
    bool InMemo(int32_t hash) noexcept;
    void RememberLocked(int32_t hash) noexcept;
    void ForgetLocked(int32_t hash) noexcept;
  };
  std::array<Slot, kSets> sets_;
  std::array<uint8_t, 256> index_{};
};

class DataText final {
 public:
  struct Options {
    // Start the thread at the first offered record (the process's
    // dictionary); tests leave it off and drive Pass.
    bool start_on_first_text = true;
    // Called after each clearing of the sets (the KX10702 line); for tests.
    std::function<void()> on_reset;
  };

  // Reads queue_text_size (fixed from here on) and text_reset; the hour
  // number starts at the clock's current hour. The seams must outlive it.
  DataText(DataSender& sender, const agentconfig::ConfigSource& config,
           const dateutil::Clock& clock, Options options);
  DataText(DataSender& sender, const agentconfig::ConfigSource& config,
           const dateutil::Clock& clock)
      : DataText(sender, config, clock, Options{}) {}
  // Stops and joins the thread.
  ~DataText();
  DataText(const DataText&) = delete;
  DataText& operator=(const DataText&) = delete;

  // HashStr(text), then SendHashText.
  void SendText(uint8_t kind, std::string_view text);
  // Marks the hash; a new one offers the record, and a refused offer takes
  // the mark back.
  void SendHashText(uint8_t kind, int32_t hash, std::string_view text);
  // Offers the record without marking; false when the queue is full.
  bool AddHashText(uint8_t kind, int32_t hash, std::string_view text);

  // One pass of the loop: takes a record (waiting up to wait_ms), then the
  // 5-s rule and the period check. Catches and logs (KX10701) what the
  // pass raises.
  void Pass(int64_t wait_ms);

  // Starts the thread (once; not after Stop).
  void Start();
  // Idempotent; wakes and joins the thread. Records still queued or
  // buffered are dropped.
  void Stop();

  TextCaches& Caches() noexcept { return caches_; }
  int64_t QueueSize() const noexcept { return queue_.Size(); }
  // Text packs the lane refused.
  int64_t RefusedPacks() const noexcept { return refused_.load(std::memory_order_relaxed); }
  // Records the full queue refused.
  int64_t RefusedRecords() const noexcept {
    return refused_records_.load(std::memory_order_relaxed);
  }
  // For the thread that runs Pass.
  int64_t BufferedLength() const noexcept { return bufferedLength_; }

 private:
  struct Queued {
    pack::TextRec rec;
    bool marked = false;  // went through its kind's set
  };
  bool Offer(uint8_t kind, int32_t hash, std::string_view text, bool marked);
  void PassLocked(int64_t wait_ms);
  void SendBuffer(int64_t steady_now);
  void ClearCaches();
  void Loop();
  bool ShutdownAsked() const;

  DataSender& sender_;
  const agentconfig::ConfigSource& config_;
  const dateutil::Clock& clock_;
  Options options_;
  TextCaches caches_;
  queue::RequestQueue<std::optional<Queued>> queue_;
  std::atomic<int64_t> refused_{0};
  std::atomic<int64_t> refused_records_{0};

  // The batch and the period; touched only by the thread that runs Pass.
  std::unique_ptr<pack::TextPack> bufferPack_;
  std::vector<std::pair<uint8_t, int32_t>> marked_;  // the batch's marked hashes
  int64_t bufferedLength_ = 0;
  int64_t lastDate_ = 0;
  int64_t lastSent_ = 0;  // steady reading
  int32_t textReset_ = 0;

  std::mutex run_mu_;
  bool started_ = false;  // guarded by run_mu_
  std::atomic<bool> autostart_pending_;
  std::atomic<bool> stop_{false};
  std::thread thread_;  // last
};

}  // namespace vondle::data

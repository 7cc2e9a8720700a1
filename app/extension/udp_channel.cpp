/*
 * Carries received datagrams from a reader to worker threads that call the handler, in one of two
 * modes fixed at construction. In channel mode HandOver waits while a bounded channel is full. In
 * queue mode it puts the batch into a first queue, whose overflow callback feeds a second, whose
 * own callback counts the loss. MainCycle serves the channel or first queue and OverflowCycle the
 * second, under separate locks. A shared byte counter rises in HandOver and falls as datagrams
 * leave the queues. A stopped channel cannot be started again.
 */
#include "app/extension/udp_channel.h"

#include <exception>
#include <string>
#include <utility>

#include "app/util/logutil/logutil.h"

namespace vondle::extension {
namespace {

// What a queued datagram costs beyond its bytes (list node, vector header),
// counted against the byte bound.
constexpr int64_t kQueuedOverhead = 64;
// How long a worker's take waits before it looks at its stop request.
constexpr int64_t kTakeWaitMillis = 200;

// The fixed part makes small datagrams count too: 1000 bytes cost 1064, and a zero-length datagram
// still costs 64, so a flood of empty ones also reaches the bound.
int64_t Cost(const Datagram& d) noexcept {
  return static_cast<int64_t>(d.size()) + kQueuedOverhead;
}

}  // namespace

// A configured bound of zero or less falls back to the built-in one, so queue mode always has a
// byte bound. take_batch is not read from the configuration and keeps its default.
ChannelOptions ChannelOptions::From(const agentconfig::Config& c) {
  ChannelOptions o;
  o.queue_mode = c.QueueUdpEnabled;
  o.size = c.QueueUdpSize;
  o.overflowed_size = c.QueueUdpOverflowedSize;
  o.workers = c.QueueUdpProcessThreadCount;
  o.max_bytes = c.QueueUdpMaxBytes > 0 ? c.QueueUdpMaxBytes : agentconfig::kUdpQueueMaxBytes;
  return o;
}

UdpChannel::UdpChannel(const agentconfig::ConfigSource& config, DatagramHandler& handler,
                       ChannelOptions options)
    : config_(config), handler_(handler), options_(options) {
  if (options_.queue_mode) {
    queue_ = queue::NewRequestQueue<Datagram>(options_.size);
    queue1_ = queue::NewRequestQueue<Datagram>(options_.overflowed_size);
    // Runs under UdpQueue's lock: the lock order is UdpQueue, then UdpQueue1.
    queue_->Overflowed = [this](Datagram d) {
      // The datagram changes queue but stays queued, so its bytes are not released here. Releasing
      // them would subtract the cost twice once it leaves the second queue.
      moved_.fetch_add(1, std::memory_order_relaxed);
      if (config_.Get()->QueueLogEnabled) {
        logutil::Println("KX610-03", "Udp Queue Overflowed size=", queue1_->Size());
      }
      queue1_->PutForce(std::move(d));
    };
    queue1_->Overflowed = [this](Datagram d) {
      lost_.fetch_add(1, std::memory_order_relaxed);
      Release(d);
      if (config_.Get()->QueueLogEnabled) logutil::Println("KX610-02", "UdpQueue1 Overflowed");
    };
  } else {
    // A negative size becomes 0, a direct hand-over; cast as it stands it would turn into a huge
    // capacity.
    recv_ch_ = std::make_unique<queue::Channel<Datagram>>(
        static_cast<size_t>(options_.size > 0 ? options_.size : 0));
  }
}

UdpChannel::~UdpChannel() { Stop(); }

// The flags are tested and set under start_mu_, so a second Start adds no workers and a Start
// after Stop does nothing.
void UdpChannel::Start() {
  std::lock_guard<std::mutex> lock(start_mu_);
  if (started_ || stopped_) return;
  started_ = true;
  const bool log = config_.Get()->QueueLogEnabled;
  if (options_.queue_mode) {
    if (log) {
      logutil::Println("KX610-04", "Udp Queue size=", queue_->GetCapacity(), ",",
                       queue1_->GetCapacity(), ",process_thread=", options_.workers);
    }
    // Workers come in pairs here: a count of 3 starts six threads, three for each queue. Channel
    // mode starts three for the same count.
    for (int32_t i = 0; i < options_.workers; ++i) {
      workers_.emplace_back([this](std::stop_token st) { udpControl(st); });
      workers_.emplace_back([this](std::stop_token st) { udpControlQueue1(st); });
    }
  } else {
    if (log) {
      logutil::Println("KX610-00", "Udp Channel size=", recv_ch_->Capacity(),
                       ",conf.QueuUdpSize=", options_.size, ",thread_count=", options_.workers);
    }
    for (int32_t i = 0; i < options_.workers; ++i) {
      workers_.emplace_back([this](std::stop_token st) { udpControl(st); });
    }
  }
}

// The workers are moved out under the lock and joined without it. In queue mode a worker waiting
// in a take sees the request within about 200 ms. What is still queued then is not dispatched.
void UdpChannel::Stop() {
  std::vector<std::jthread> workers;
  {
    std::lock_guard<std::mutex> lock(start_mu_);
    if (stopped_) return;
    stopped_ = true;
    workers.swap(workers_);
  }
  // This source ends a reader's wait in HandOver; the workers have stop tokens of their own. All
  // of them are asked before the first join, so they wind down together.
  stop_.request_stop();
  for (auto& w : workers) w.request_stop();
  if (recv_ch_) recv_ch_->Close();
  for (auto& w : workers) {
    if (w.joinable()) w.join();
  }
}

void UdpChannel::CheckFull(std::string_view queue_code, std::string_view channel_code) {
  if (options_.queue_mode) {
    const int64_t size = queue_->Size();
    // The test for a size above 0 keeps an empty queue from being reported as full when its
    // capacity is 0.
    if (size > 0 && size >= queue_->GetCapacity()) {
      logutil::Println(queue_code, "Yield - Udp Queue Full size=", size);
      std::this_thread::yield();
    }
    return;
  }
  // A direct hand-over (capacity 0) is never full: it holds nothing.
  const size_t cap = recv_ch_->Capacity();
  if (cap == 0) return;
  const size_t len = recv_ch_->Len();
  if (len >= cap) {
    logutil::Println(channel_code, "Yield - Udp Channel Full size=", len);
    std::this_thread::yield();
  }
}

bool UdpChannel::HandOver(std::vector<Datagram>& batch, std::stop_token reader_stop) {
  if (batch.empty()) return true;
  received_.fetch_add(batch.size(), std::memory_order_relaxed);
  if (options_.queue_mode) {
    int64_t cost = 0;
    for (const Datagram& d : batch) cost += Cost(d);
    // Added before the put: a worker may take and release a datagram as soon as it is queued, and
    // must not subtract a cost that has not been added yet.
    bytes_.fetch_add(cost, std::memory_order_relaxed);
    queue_->PutForceAll(std::span<Datagram>(batch));
    batch.clear();
    // Checked after the whole batch is queued, so the total can pass the bound by up to one batch
    // for a moment.
    EnforceByteBound();
    return true;
  }
  // A stalled consumer must not keep a stopping reader from being joined:
  // the wait ends when either side stops.
  std::stop_source either;
  // If a stop was already requested, the callback runs during its construction, so an earlier stop
  // is not missed. The callbacks refer to `either`, which is declared first and so outlives them.
  const std::stop_callback on_channel(stop_.get_token(), [&either] { either.request_stop(); });
  const std::stop_callback on_reader(reader_stop, [&either] { either.request_stop(); });
  const std::stop_token st = either.get_token();
  for (Datagram& d : batch) {
    if (!recv_ch_->Send(std::move(d), st)) {
      batch.clear();
      return false;
    }
  }
  batch.clear();
  return true;
}

// Drops one datagram at a time until the total fits. With a bound of 10000 and datagrams costing
// 1064, nine make 9576 and stay; a tenth makes 10640, so one is dropped and the total is 9576
// again.
void UdpChannel::EnforceByteBound() {
  std::vector<Datagram> one;
  while (bytes_.load(std::memory_order_relaxed) > options_.max_bytes) {
    // A worker may empty a queue between a look at its size and a take:
    // only a datagram actually taken here is counted and released (an
    // empty one is a real zero-length datagram, not "nothing").
    one.clear();
    if (queue1_->GetUpTo(one, 1, 0) == 0) {
      // Both queues can be empty while the total is still too high, because a worker has taken a
      // batch and not yet released it. Returning here avoids spinning until it does.
      if (queue_->GetUpTo(one, 1, 0) == 0) return;
      // Leaves UdpQueue as an overflow does, straight past UdpQueue1.
      moved_.fetch_add(1, std::memory_order_relaxed);
    }
    lost_.fetch_add(1, std::memory_order_relaxed);
    Release(one.front());
  }
}

// Call it once for each datagram that leaves the queues, and before its contents are moved away,
// since the cost is worked out again from its size.
void UdpChannel::Release(const Datagram& d) noexcept {
  bytes_.fetch_sub(Cost(d), std::memory_order_relaxed);
}

// The counters are read one after another without a common lock, so during traffic the sums may be
// off by datagrams in transit between two loads.
ChannelStats UdpChannel::Stats() const {
  ChannelStats s;
  s.received = received_.load(std::memory_order_relaxed);
  s.taken = taken_.load(std::memory_order_relaxed);
  s.moved = moved_.load(std::memory_order_relaxed);
  s.taken_overflow = taken_overflow_.load(std::memory_order_relaxed);
  s.lost = lost_.load(std::memory_order_relaxed);
  s.faults = faults_.load(std::memory_order_relaxed);
  s.kernel_drops = kernel_drops_.load(std::memory_order_relaxed);
  return s;
}

void UdpChannel::NoteKernelDrops(uint64_t drops) {
  // The exchange makes the new count the baseline even when it falls, as it can after a reopen.
  // The counts 5, 8, 2, 3 log at 5, 8 and 3.
  const uint64_t before = kernel_drops_.exchange(drops, std::memory_order_relaxed);
  if (drops > before) {
    logutil::Println("KX622-01", "Kernel receive-buffer drops=", drops,
                     ", queue moved=", moved_.load(std::memory_order_relaxed),
                     ", lost=", lost_.load(std::memory_order_relaxed));
  }
}

// `taken` must be empty on entry, or the take is skipped and old datagrams are dispatched again.
// The lock is held through the dispatch, so further main workers wait their turn instead of
// calling Process in parallel.
bool UdpChannel::MainCycle(std::stop_token& stop, std::vector<Datagram>& taken) {
  std::lock_guard<std::mutex> lock(managerLock);
  const auto cfg = config_.Get();
  if (options_.queue_mode) {
    const int64_t size = queue_->Size();
    if (cfg->QueueLogEnabled) logutil::Println("KX612-03", "Udp Queue len=", size);
    if (size > 0 && size >= queue_->GetCapacity()) {
      logutil::Println("KX612-04", " Udp Queue Full size=", size, ", cap=", queue_->GetCapacity());
    }
    while (taken.empty()) {
      if (stop.stop_requested()) return false;
      queue_->GetUpTo(taken, options_.take_batch, kTakeWaitMillis);
    }
    // Released before the dispatch, so a slow handler does not keep bytes counted as queued and
    // cause others to be dropped.
    for (const Datagram& d : taken) Release(d);
  } else {
    const size_t len = recv_ch_->Len();
    if (cfg->QueueLogEnabled) logutil::Println("KX612-01", "Udp channel len=", len);
    if (recv_ch_->Capacity() > 0 && len >= recv_ch_->Capacity()) {
      logutil::Println("KX612-02", "Udp Channel Full size=", len, ",cap=", recv_ch_->Capacity());
    }
    std::optional<Datagram> d = recv_ch_->Receive(stop);
    if (!d) return false;
    taken.push_back(std::move(*d));
  }
  // Counted before the transaction setting is read, so datagrams skipped below still count as
  // taken.
  taken_.fetch_add(taken.size(), std::memory_order_relaxed);
  for (const Datagram& d : taken) {
    // Read per datagram: a reload that turns transactions off drops the rest.
    if (!config_.Get()->TransactionEnabled) continue;
    // The try encloses a single datagram, so a fault in one does not cost the rest of the batch.
    try {
      handler_.Process(std::span<const uint8_t>(d));
    } catch (const std::exception& e) {
      faults_.fetch_add(1, std::memory_order_relaxed);
      logutil::Printf("KX612", "UdpManager process Error %s\r\n", e.what());
    } catch (...) {
      faults_.fetch_add(1, std::memory_order_relaxed);
      logutil::Printf("KX612", "UdpManager process Error %s\r\n", "unknown fault");
    }
  }
  taken.clear();
  return true;
}

// Works like the queue branch of MainCycle but under its own lock, so the handler can be inside
// Process and ProcessTxEnds at the same time.
bool UdpChannel::OverflowCycle(std::stop_token& stop, std::vector<Datagram>& taken) {
  std::lock_guard<std::mutex> lock(overflowLock);
  const int64_t size = queue1_->Size();
  if (size > 0 && size >= queue1_->GetCapacity()) {
    logutil::Println("KX612-07", " UdpQueue1 Full size=", size, ", cap=", queue1_->GetCapacity());
  }
  while (taken.empty()) {
    if (stop.stop_requested()) return false;
    queue1_->GetUpTo(taken, options_.take_batch, kTakeWaitMillis);
  }
  for (const Datagram& d : taken) Release(d);
  taken_overflow_.fetch_add(taken.size(), std::memory_order_relaxed);
  for (const Datagram& d : taken) {
    try {
      handler_.ProcessTxEnds(std::span<const uint8_t>(d));
    } catch (const std::exception& e) {
      faults_.fetch_add(1, std::memory_order_relaxed);
      logutil::Printf("KX612-05", "UdpManager processTxEnd Error %s\r\n", e.what());
    } catch (...) {
      faults_.fetch_add(1, std::memory_order_relaxed);
      logutil::Printf("KX612-05", "UdpManager processTxEnd Error %s\r\n", "unknown fault");
    }
  }
  taken.clear();
  return true;
}

void UdpChannel::udpControl(std::stop_token stop) {
  std::vector<Datagram> taken;
  taken.reserve(options_.take_batch);
  for (;;) {
    try {
      if (!MainCycle(stop, taken)) return;
    } catch (const std::exception& e) {
      // An exception that escapes the cycle may leave datagrams in the batch; clearing it restores
      // the empty batch that the next cycle needs.
      taken.clear();
      logutil::Printf("KX611", "udpControl Error %s\r\n", e.what());
    }
  }
}

void UdpChannel::udpControlQueue1(std::stop_token stop) {
  std::vector<Datagram> taken;
  taken.reserve(options_.take_batch);
  for (;;) {
    try {
      if (!OverflowCycle(stop, taken)) return;
    } catch (const std::exception& e) {
      taken.clear();
      logutil::Printf("KX611-04", "udpControlQueue1 Error %s\r\n", e.what());
    }
  }
}

}  // namespace vondle::extension

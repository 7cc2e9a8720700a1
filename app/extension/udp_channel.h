// UdpChannel: the receive buffer between the listener's reader threads and
// the workers that hand each datagram to the dispatcher.
//
// Channel mode (queue_udp_enabled off): UdpRecvCh, a bounded channel; a
// reader waits while it is full, so the agent drops nothing and the
// socket's receive buffer absorbs (or the kernel drops) what arrives
// meanwhile. Queue mode: UdpQueue, whose oldest datagrams overflow into
// UdpQueue1, from which the overflow workers dispatch only the transaction
// ends; what UdpQueue1 overflows in turn is lost. Both queues together hold
// at most `max_bytes` of datagrams: past that the oldest datagrams of
// UdpQueue1 (then of UdpQueue) are lost, so a flood of large datagrams
// cannot take the host's memory.
//
// Accounting (Stats): every datagram handed over is taken by a main worker,
// moved to UdpQueue1, or still queued; every moved one is taken by an
// overflow worker, lost, or still queued.
//
// Thread safety: HandOver and CheckFull from the reader threads (in the
// order they received, one reader at a time: the listener's read lock);
// Stats from any thread. Start once; Stop (idempotent) stops and joins the
// workers, closing the channel, so that a reader waiting in HandOver
// returns. The workers are serialised by managerLock (main) and
// overflowLock (overflow), each held from the take to the end of the
// dispatch; the handler is called with one of them held and no other lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string_view>
#include <thread>
#include <vector>

#include "app/agent/config/config.h"
#include "app/extension/datagram_handler.h"
#include "commonlib/util/queue/channel.h"
#include "commonlib/util/queue/request_queue.h"

namespace vondle::extension {

struct ChannelOptions {
  bool queue_mode = false;
  int32_t size = 2048;             // UdpRecvCh or UdpQueue
  int32_t overflowed_size = 4096;  // UdpQueue1
  int32_t workers = 1;             // main workers (and as many overflow workers)
  int64_t max_bytes = agentconfig::kUdpQueueMaxBytes;
  // Datagrams a worker takes from a queue per hold of its lock.
  size_t take_batch = 64;

  // The options a start reads from a snapshot.
  static ChannelOptions From(const agentconfig::Config& c);
};

struct ChannelStats {
  uint64_t received = 0;        // handed over by the readers
  uint64_t taken = 0;           // taken by the main workers
  uint64_t moved = 0;           // left UdpQueue by overflow (or the byte bound)
  uint64_t taken_overflow = 0;  // taken by the overflow workers
  uint64_t lost = 0;            // dropped by UdpQueue1 or by the byte bound
  uint64_t faults = 0;          // handler faults caught by the workers
  uint64_t kernel_drops = 0;    // the listener socket's count, as last noted
};

class UdpChannel final {
 public:
  UdpChannel(const agentconfig::ConfigSource& config, DatagramHandler& handler,
             ChannelOptions options);
  ~UdpChannel();
  UdpChannel(const UdpChannel&) = delete;
  UdpChannel& operator=(const UdpChannel&) = delete;

  // Starts the workers (and logs the sizes when queue log is on).
  void Start();
  // Stops and joins the workers and closes the channel; idempotent.
  void Stop();

  // The fullness check of a reader's pass: logs the yield line under the
  // reader's code (`queue_code` in queue mode, `channel_code` in channel
  // mode) and gives up the processor once when the buffer is full.
  void CheckFull(std::string_view queue_code, std::string_view channel_code);
  // Hands the datagrams over in order and empties `batch`. Queue mode never
  // waits; channel mode waits while the channel is full. False when the
  // channel, or the reader (`reader_stop`), was stopped first (the rest of
  // the batch is dropped).
  bool HandOver(std::vector<Datagram>& batch, std::stop_token reader_stop = {});

  ChannelStats Stats() const;
  // The listener's socket count of kernel drops (a full receive buffer):
  // noted after each receive; a rise is logged beside the queue's own
  // drops (KX622-01, once per log interval).
  void NoteKernelDrops(uint64_t drops);
  bool QueueMode() const noexcept { return options_.queue_mode; }
  const ChannelOptions& Options() const noexcept { return options_; }

  // The buffers, for the fullness checks of tests and benchmarks.
  queue::Channel<Datagram>* UdpRecvCh() noexcept { return recv_ch_.get(); }
  queue::RequestQueue<Datagram>* UdpQueue() noexcept { return queue_.get(); }
  queue::RequestQueue<Datagram>* UdpQueue1() noexcept { return queue1_.get(); }

 private:
  void udpControl(std::stop_token stop);
  void udpControlQueue1(std::stop_token stop);
  // One main-worker cycle; false when stopped.
  bool MainCycle(std::stop_token& stop, std::vector<Datagram>& taken);
  bool OverflowCycle(std::stop_token& stop, std::vector<Datagram>& taken);
  void EnforceByteBound();
  void Release(const Datagram& d) noexcept;

  const agentconfig::ConfigSource& config_;
  DatagramHandler& handler_;
  const ChannelOptions options_;

  std::unique_ptr<queue::Channel<Datagram>> recv_ch_;
  std::unique_ptr<queue::RequestQueue<Datagram>> queue_;
  std::unique_ptr<queue::RequestQueue<Datagram>> queue1_;

  std::mutex managerLock;
  std::mutex overflowLock;
  std::atomic<int64_t> bytes_{0};  // queued in UdpQueue and UdpQueue1
  std::atomic<uint64_t> received_{0};
  std::atomic<uint64_t> taken_{0};
  std::atomic<uint64_t> moved_{0};
  std::atomic<uint64_t> taken_overflow_{0};
  std::atomic<uint64_t> lost_{0};
  std::atomic<uint64_t> faults_{0};
  std::atomic<uint64_t> kernel_drops_{0};

  std::mutex start_mu_;
  bool started_ = false;  // guarded by start_mu_
  bool stopped_ = false;  // guarded by start_mu_
  std::stop_source stop_;
  std::vector<std::jthread> workers_;  // last: started by Start, joined by Stop
};

}  // namespace vondle::extension

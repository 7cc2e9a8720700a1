// Counts of every point where the server link lets an item go, and of the
// items it wrote, for the agent's own statistics. Relaxed atomics: readers
// take a snapshot of independent counts.
#pragma once

#include <atomic>
#include <cstdint>

namespace vondle::net {

struct NetCounters {
  std::atomic<uint64_t> produced{0};        // items offered to a lane
  std::atomic<uint64_t> full_lane1{0};      // refused: lane 1 full
  std::atomic<uint64_t> full_lane2{0};      // refused: lane 2 full
  std::atomic<uint64_t> refused_put{0};     // refused: the link shut down
  std::atomic<uint64_t> oversize{0};        // packs above net_send_max_bytes (sent all the same)
  std::atomic<uint64_t> cipher_refused{0};  // encryption failed: dropped, never sent plain
  std::atomic<uint64_t> encode_failed{0};   // a pack that could not be serialised
  std::atomic<uint64_t> sent{0};            // frames of packs handed to the writer
  std::atomic<uint64_t> lost_at_close{0};   // frames the writer held when the session closed
  std::atomic<uint64_t> cleared_at_shutdown{0};  // items queued when the senders ended
  std::atomic<uint64_t> resent{0};               // frames written again after a reconnection
  // Items the resend gave up on after kMaxResendAttempts failures: each was
  // counted in lost_at_close when its first session closed, and is now
  // lost for good.
  std::atomic<uint64_t> resend_given_up{0};
  std::atomic<uint64_t> flushed_bytes{0};

  uint64_t Dropped() const noexcept {
    return full_lane1.load() + full_lane2.load() + refused_put.load() + cipher_refused.load() +
           encode_failed.load();
  }
};

// The process counters (never destroyed).
NetCounters& GetNetCounters();

}  // namespace vondle::net

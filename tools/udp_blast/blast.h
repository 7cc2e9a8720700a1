// The profiler-channel load generator: several threads send datagrams with
// sendmmsg to a UDP port on 127.0.0.1, flat out or paced, until a count or
// a time limit is reached (both bounded; nothing ever leaves loopback).
//
// Each datagram starts with its thread's number (1 byte) and a 32-bit
// sequence number within that thread, big-endian; the rest is filler.
//
// Thread safety: Blast runs its threads and joins them before returning;
// a stop flag may end it early from another thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace vondle::udpblast {

struct BlastOptions {
  uint16_t port = 0;            // on 127.0.0.1
  int threads = 2;              // 1..64
  size_t size = 200;            // bytes per datagram, 5..65507
  uint64_t count = 1000000;     // at most this many datagrams in all (at least 1)
  int64_t duration_ms = 10000;  // at most this long (1..600000)
  double rate = 0;              // datagrams per second in all; 0 flat out
  int batch = 32;               // datagrams per sendmmsg, 1..1024
  const std::atomic<bool>* stop = nullptr;
};

struct BlastResult {
  uint64_t sent = 0;    // accepted by the system
  uint64_t errors = 0;  // sends refused (other than a full send buffer)
  int64_t elapsed_us = 0;
  std::string error;  // set when the options were refused or no socket could be made
  double Rate() const { return elapsed_us > 0 ? sent * 1e6 / static_cast<double>(elapsed_us) : 0; }
};

// Clamps the options to their bounds; the text of what was refused, or "".
std::string Validate(BlastOptions& o);

BlastResult Blast(BlastOptions options);

}  // namespace vondle::udpblast

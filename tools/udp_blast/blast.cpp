/*
 * Sends numbered datagrams to a loopback UDP port from several threads that share one budget and
 * one deadline. Blast bounds the options, starts the Senders, joins them and reads the totals.
 * Each Sender claims a batch from the shared budget, stamps it, sends it and, if a rate is set,
 * sleeps until its next batch is due.
 */
#include "tools/udp_blast/blast.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

namespace vondle::udpblast {
namespace {

using Clock = std::chrono::steady_clock;

struct Shared {
  std::atomic<uint64_t> budget;  // datagrams still to send
  std::atomic<uint64_t> sent{0};
  std::atomic<uint64_t> errors{0};
};

void Sender(int index, const BlastOptions& o, Clock::time_point end, Shared& sh) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    sh.errors.fetch_add(1);
    return;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(o.port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Connected: the kernel routes once, and sendmmsg needs no names.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    sh.errors.fetch_add(1);
    ::close(fd);
    return;
  }
  const size_t n = static_cast<size_t>(o.batch);
  // One block holds the whole batch, datagram i starting at i * size. The headers point into iov
  // and iov into buf, so none of these vectors may be resized after this setup.
  std::vector<uint8_t> buf(n * o.size, 0x5a);
  std::vector<iovec> iov(n);
  std::vector<mmsghdr> msgs(n);
  for (size_t i = 0; i < n; ++i) {
    iov[i] = {buf.data() + i * o.size, o.size};
    msgs[i] = {};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  const double per_thread = o.rate > 0 ? o.rate / o.threads : 0;
  const auto start = Clock::now();
  uint32_t seq = 0;
  uint64_t mine = 0;
  while (Clock::now() < end && !(o.stop && o.stop->load(std::memory_order_relaxed))) {
    // Take a share of the budget.
    uint64_t left = sh.budget.load(std::memory_order_relaxed);
    uint64_t take = 0;
    // A failed exchange reloads left, so take is worked out again and the budget can't drop below
    // zero. With 100 left and a batch of 32, the claims are 32, 32, 32, 4, then 0, which ends the
    // loop.
    do {
      take = std::min<uint64_t>(left, n);
    } while (take > 0 && !sh.budget.compare_exchange_weak(left, left - take));
    if (take == 0) break;
    for (uint64_t i = 0; i < take; ++i) {
      uint8_t* p = buf.data() + i * o.size;
      const uint32_t s = seq++;
      p[0] = static_cast<uint8_t>(index);
      // Big-endian by shifts, whatever the host order: 258 is written as 0, 0, 1, 2.
      p[1] = static_cast<uint8_t>(s >> 24);
      p[2] = static_cast<uint8_t>(s >> 16);
      p[3] = static_cast<uint8_t>(s >> 8);
      p[4] = static_cast<uint8_t>(s);
    }
    size_t done = 0;
    size_t refused = 0;
    while (done < take) {
      const int r = ::sendmmsg(fd, msgs.data() + done, static_cast<unsigned>(take - done), 0);
      if (r > 0) {
        done += static_cast<size_t>(r);
        continue;
      }
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 && (errno == EAGAIN || errno == ENOBUFS)) {
        std::this_thread::yield();
        if (Clock::now() >= end) break;
        continue;
      }
      // Refused (no listener yet: ECONNREFUSED): the system turned this
      // datagram away; count it and move on.
      sh.errors.fetch_add(1, std::memory_order_relaxed);
      // sendmmsg fails only when the first message it was given fails, so stepping over one
      // datagram skips exactly the refused one.
      ++done;
      ++refused;
    }
    sh.sent.fetch_add(done - refused, std::memory_order_relaxed);
    // Refused datagrams count here too, so they use up their time slot and don't speed up the
    // pacing.
    mine += done;
    if (per_thread > 0) {
      // Due times are measured from start, so a late batch doesn't shift later ones. At rate 1000
      // with 2 threads, 32 datagrams put the next batch at 64 ms.
      const auto due = start + std::chrono::duration_cast<Clock::duration>(
                                   std::chrono::duration<double>(mine / per_thread));
      if (due > end) break;
      std::this_thread::sleep_until(due);
    }
  }
  ::close(fd);
}

}  // namespace

std::string Validate(BlastOptions& o) {
  std::string refused;
  if (o.port == 0) refused += "port must be given; ";
  o.threads = std::clamp(o.threads, 1, 64);
  // Sender writes a 5-byte header into each datagram; 65507 is the largest UDP payload over IPv4.
  o.size = std::clamp<size_t>(o.size, 5, 65507);
  o.count = std::max<uint64_t>(o.count, 1);
  o.duration_ms = std::clamp<int64_t>(o.duration_ms, 1, 600000);
  o.batch = std::clamp(o.batch, 1, 1024);
  // Written as a negation so that NaN, like a negative rate, becomes 0.
  if (!(o.rate >= 0)) o.rate = 0;
  return refused;
}

BlastResult Blast(BlastOptions o) {
  BlastResult res;
  res.error = Validate(o);
  if (!res.error.empty()) return res;
  Shared sh;
  sh.budget.store(o.count);
  const auto start = Clock::now();
  const auto end = start + std::chrono::milliseconds(o.duration_ms);
  {
    // Leaving this scope joins the threads, so the totals below are final. The index is captured
    // by value because i changes while threads start.
    std::vector<std::jthread> threads;
    for (int i = 0; i < o.threads; ++i) {
      threads.emplace_back([&, i] { Sender(i, o, end, sh); });
    }
  }
  res.elapsed_us =
      std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
  res.sent = sh.sent.load();
  res.errors = sh.errors.load();
  return res;
}

}  // namespace vondle::udpblast

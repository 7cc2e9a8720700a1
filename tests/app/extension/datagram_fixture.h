// Helpers of the profiler-channel tests: numbered datagrams, a wait on a
// condition with a generous bound, loopback ports chosen by the test.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/agent/config/config.h"
#include "app/extension/datagram_handler.h"

namespace vondle::testing {

// A datagram of `size` bytes (at least 4) whose first four bytes are `seq`.
inline extension::Datagram Numbered(uint32_t seq, size_t size = 16) {
  extension::Datagram d(size < 4 ? 4 : size, static_cast<uint8_t>(seq * 7));
  d[0] = static_cast<uint8_t>(seq >> 24);
  d[1] = static_cast<uint8_t>(seq >> 16);
  d[2] = static_cast<uint8_t>(seq >> 8);
  d[3] = static_cast<uint8_t>(seq);
  return d;
}

inline uint32_t SeqOf(const extension::Datagram& d) {
  if (d.size() < 4) return UINT32_MAX;
  return (uint32_t{d[0]} << 24) | (uint32_t{d[1]} << 16) | (uint32_t{d[2]} << 8) | d[3];
}

inline std::vector<uint32_t> Seqs(const std::vector<extension::Datagram>& ds) {
  std::vector<uint32_t> out;
  for (const auto& d : ds) out.push_back(SeqOf(d));
  return out;
}

// Polls `pred` until it holds or `timeout` passes (sockets offer no clock
// to inject; the bound is generous so that a loaded machine passes).
inline bool Eventually(const std::function<bool()>& pred,
                       std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// A UDP socket bound to 127.0.0.1:port (0: any); -1 when taken.
inline int BindLoopbackUdp(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline uint16_t LocalPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// Sends `d` from `fd` to 127.0.0.1:port.
inline bool SendTo(int fd, uint16_t port, const extension::Datagram& d) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a) ==
         static_cast<ssize_t>(d.size());
}

// A free base port P with P .. P+span-1 free at the time of the call, from
// a range below the system's ephemeral ports.
inline uint16_t FreePortRun(int span) {
  std::mt19937 rng(
      static_cast<uint32_t>(::getpid()) ^
      static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
  for (int attempt = 0; attempt < 200; ++attempt) {
    const uint16_t base = static_cast<uint16_t>(20000 + rng() % 10000);
    std::vector<int> held;
    bool ok = true;
    for (int i = 0; i < span && ok; ++i) {
      const int fd = BindLoopbackUdp(static_cast<uint16_t>(base + i));
      if (fd < 0)
        ok = false;
      else
        held.push_back(fd);
    }
    for (int fd : held) ::close(fd);
    if (ok) return base;
  }
  return 0;
}

// A private record edited from a properties text.
inline std::shared_ptr<agentconfig::Config> ConfigWith(const std::string& text,
                                                       int16_t app_type = 7) {
  return std::make_shared<agentconfig::Config>(*agentconfig::ConfigFromText(text, app_type));
}

}  // namespace vondle::testing

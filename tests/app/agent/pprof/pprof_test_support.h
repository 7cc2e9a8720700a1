// Helpers of the self-profiler tests: a sleeper that holds the loop at each
// pause until the test lets it go, a loopback HTTP GET/POST, a record
// builder, and the check of a CPU profile's header.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/agent/config/config.h"
#include "app/agent/counter/counter_manager.h"

namespace vondle::pprof::testing {

// Each Sleep counts a pause and blocks until Step lets one more through, or
// Wake. Tests wait for a count of pauses, so they see the loop between two
// cycles.
class StepSleeper final : public counter::Sleeper {
 public:
  void Sleep(int64_t ms) override {
    std::unique_lock<std::mutex> lock(mu_);
    pauses_.push_back(ms);
    threads_.insert(std::this_thread::get_id());
    const size_t mine = pauses_.size();
    cv_.notify_all();
    cv_.wait(lock, [&] { return woken_ || allowed_ >= mine; });
  }
  bool WaitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, int64_t ms,
               const std::function<bool()>& done) override {
    return cv.wait_for(lock, std::chrono::milliseconds(ms), done);
  }
  void Wake() override {
    std::lock_guard<std::mutex> lock(mu_);
    woken_ = true;
    cv_.notify_all();
  }
  // Lets the pause under way (or the next) end.
  void Step() {
    std::lock_guard<std::mutex> lock(mu_);
    ++allowed_;
    cv_.notify_all();
  }
  // Waits up to 10 s until `n` pauses have begun.
  bool WaitPauses(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return pauses_.size() >= n; });
  }
  std::vector<int64_t> Pauses() const {
    std::lock_guard<std::mutex> lock(mu_);
    return pauses_;
  }
  size_t Threads() const {
    std::lock_guard<std::mutex> lock(mu_);
    return threads_.size();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int64_t> pauses_;
  std::set<std::thread::id> threads_;
  size_t allowed_ = 0;
  bool woken_ = false;
};

// A record with the self-profiler keys.
inline std::shared_ptr<const agentconfig::Config> PProfRecord(bool enabled, bool cpu, bool http,
                                                              const std::string& address = "",
                                                              int interval = 1000) {
  std::string text = "pprof_enabled=" + std::string(enabled ? "true" : "false") + "\n";
  text += "pprof_cpu_enabled=" + std::string(cpu ? "true" : "false") + "\n";
  text += "pprof_http_enabled=" + std::string(http ? "true" : "false") + "\n";
  if (!address.empty()) text += "pprof_http_address=" + address + "\n";
  text += "pprof_interval=" + std::to_string(interval) + "\n";
  return agentconfig::ConfigFromText(text);
}

struct HttpAnswer {
  int status = 0;  // 0: no answer
  std::string headers;
  std::string body;
};

// One request over loopback; the answer is read until the peer closes
// (Connection: close), bounded by `timeout_ms`.
inline HttpAnswer HttpRequest(int port, const std::string& method, const std::string& target,
                              const std::string& body = "", int timeout_ms = 20000) {
  HttpAnswer out;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return out;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    ::close(fd);
    return out;
  }
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  if (!body.empty() || method == "POST") {
    req += "Content-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  }
  req += "\r\n" + body;
  size_t sent = 0;
  while (sent < req.size()) {
    const ssize_t n = ::send(fd, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  std::string raw;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  char buf[65536];
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    const int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          end - std::chrono::steady_clock::now())
                                          .count());
    const int r = ::poll(&p, 1, left > 0 ? left : 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    raw.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  const size_t head_end = raw.find("\r\n\r\n");
  if (raw.rfind("HTTP/1.", 0) != 0 || head_end == std::string::npos) return out;
  out.status = std::atoi(raw.c_str() + 9);
  out.headers = raw.substr(0, head_end);
  out.body = raw.substr(head_end + 4);
  return out;
}

// True when a TCP connection to 127.0.0.1:`port` is accepted.
inline bool Accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  ::close(fd);
  return ok;
}

// A listening socket on 127.0.0.1 at a free port (plain, no SO_REUSEPORT).
class PortHolder {
 public:
  PortHolder() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    ::listen(fd_, 4);
    socklen_t len = sizeof(a);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~PortHolder() { Release(); }
  PortHolder(const PortHolder&) = delete;
  PortHolder& operator=(const PortHolder&) = delete;
  int port() const { return port_; }
  void Release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// The header of a CPU profile as gperftools writes it: five machine words
// 0, 3 (header words), 0 (version), the sampling period in microseconds
// (non-zero), 0.
inline bool ValidProfileHeader(const std::string& bytes) {
  if (bytes.size() < 5 * sizeof(uintptr_t)) return false;
  uintptr_t w[5];
  std::memcpy(w, bytes.data(), sizeof(w));
  return w[0] == 0 && w[1] == 3 && w[2] == 0 && w[3] > 0 && w[4] == 0;
}

inline int CountLines(const std::string& text, const std::string& code) {
  const std::string needle = "[" + code + "]";
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// The position of the first line of `code` at or after `from` (npos when none).
inline size_t LineAt(const std::string& text, const std::string& code, size_t from = 0) {
  return text.find("[" + code + "]", from);
}

}  // namespace vondle::pprof::testing

// An agent's server link in miniature for end-to-end tests: a private
// configuration record, identity, session keys, counters and a manual
// clock for the keeper's pauses, pointed at a test collection server on
// loopback.
#pragma once

#include <dirent.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "app/agent/config/config.h"
#include "app/agent/secure/security_master.h"
#include "app/lang/conf/conf.h"
#include "app/net/receiver.h"
#include "app/net/tcp_queue.h"
#include "app/net/tcp_session.h"
#include "app/util/logutil/logutil.h"
#include "commonlib/lang/pack/log_sink_pack.h"
#include "commonlib/util/dateutil/clock.h"
#include "commonlib/util/envutil/envutil.h"
#include "tools/test_server/test_server.h"

namespace vondle::net::testing {

inline bool Eventually(const std::function<bool()>& pred, int64_t timeout_ms = 15000) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return pred();
}

inline int OpenDescriptors() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d) != nullptr) ++n;
    ::closedir(d);
  }
  return n;
}

// The lines every test's agent needs besides its own.
inline std::string AgentConf(const testserver::TestServer& server, int32_t level,
                             const std::string& hosts = "127.0.0.1",
                             const std::string& extra = "") {
  return "accesskey=" + server.AccessKey() + "\nvondle.server.host=" + hosts +
         "\nvondle.server.port=" + std::to_string(server.Port()) +
         "\ncypher_level=" + std::to_string(level) +
         "\nobject_name=agent-test\ntcp_connection_timeout=1000\ntcp_so_timeout=5000\n"
         "tcp_so_send_timeout=2000\n" +
         extra;
}

class Agent {
 public:
  explicit Agent(const std::string& conf, bool keeper = false)
      : source(agentconfig::ConfigFromText(conf)) {
    logutil::SetLogInterval(0);
    secure::SecurityMasterOptions o;
    o.source = &source;
    // As the store's lookup: the process environment stands in for keys
    // the file does not set (the server-assigned name among them).
    o.lookup = [](std::string_view k) { return envutil::Getenv(k); };
    o.file_value = [](std::string_view) { return std::optional<std::string>(); };
    o.set_values = [](const std::map<std::string, std::string>&) {};
    o.hostname = [] { return std::string("host-a"); };
    o.docker_id = [] { return std::string(); };
    o.local_ips = [] { return std::string("127.0.0.1"); };
    o.observers = &observers;
    o.register_observer = false;
    master = std::make_unique<secure::SecurityMaster>(o);
    TcpSessionOptions so;
    so.source = &source;
    so.master = master.get();
    so.keys = &keys;
    so.clock = &clock;
    so.counters = &counters;
    so.register_close_hook = [](std::function<void()>) {};
    so.start_keeper = keeper;
    so.after_failed_write = [this] {
      if (on_failed_write) on_failed_write();
    };
    session = std::make_unique<TcpSession>(so);
  }
  ~Agent() { StopAll(); }

  void SetConf(const std::string& conf) {
    source.Set(agentconfig::ConfigFromText(conf));
    master->update();
  }

  void StartSenders(int threads = 1, std::function<void()> before_write = {}) {
    queue = std::make_unique<TcpQueue>(source.Get()->NetSendQueue1Size,
                                       source.Get()->NetSendQueue2Size, counters);
    SenderOptions o;
    o.queue = queue.get();
    o.session = session.get();
    o.clock = &clock;
    o.threads = threads;
    o.before_write = std::move(before_write);
    senders = std::make_unique<Senders>(o);
  }
  void StartReceiver() {
    ReceiverOptions o;
    o.session = session.get();
    o.buffer = &recv;
    o.clock = &clock;
    o.set_delta = [this](int64_t d) { clock.SetDelta(d); };
    receiver = std::make_unique<Receiver>(o);
  }
  void StopAll() {
    // The keeper first, so nothing reopens; the close then wakes a
    // receiver waiting for its frame.
    session->StopKeeper();
    recv.Close();
    if (senders) senders->Stop();
    session->Close();
    if (receiver) receiver->Stop();
  }

  static TcpSendPtr Item(uint8_t flag, const std::string& content, bool flush = true) {
    auto p = std::make_unique<pack::LogSinkPack>();
    p->Category = "test";
    p->Content = content;
    auto item = std::make_shared<TcpSend>();
    item->flag = flag;
    item->pack = std::move(p);
    item->flush = flush;
    return item;
  }

  agentconfig::StaticConfigSource source;
  conf::ObserverRegistry observers;
  std::unique_ptr<secure::SecurityMaster> master;
  secure::SecuritySession keys;
  dateutil::ManualClock clock{1'700'000'000'000};
  NetCounters counters;
  RecvChannel recv{kRecvBufferSize};
  std::unique_ptr<TcpSession> session;
  std::unique_ptr<TcpQueue> queue;
  std::unique_ptr<Senders> senders;
  std::unique_ptr<Receiver> receiver;
  // Runs where the session's failed-write hook does (set it before the
  // write that is to fail).
  std::function<void()> on_failed_write;
};

inline testserver::ServerOptions ServerAt(int32_t level,
                                          std::vector<std::string> hosts = {"127.0.0.1"}) {
  testserver::ServerOptions o;
  o.level = level;
  o.hosts = std::move(hosts);
  return o;
}

}  // namespace vondle::net::testing

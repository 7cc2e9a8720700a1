/*
 * Checks that a collection server can be reached by running one request and answer over a session
 * built for this call alone. NetSyncTest copies the configuration, applies the two overrides,
 * builds a master, keys and counters on the stack, and hands them to a TcpSession. A helper thread
 * does the blocking read while the calling thread waits with a time limit. RunNetSyncTest turns a
 * non-empty result into an error line and an exit status.
 */
#include "app/net/net_sync_test.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <mutex>
#include <thread>

#include "app/agent/config/config_store.h"
#include "app/agent/secure/security_master.h"
#include "app/net/tcp_session.h"
#include "commonlib/util/dateutil/dateutil.h"

namespace vondle::net {
namespace {

std::vector<std::string> SplitSlash(std::string_view text) {
  std::vector<std::string> out;
  size_t i = 0;
  // The bound includes text.size(), so the last piece needs no special case. For "a//b/" the loop
  // yields "a", skips the empty piece, yields "b" and skips the empty tail.
  while (i <= text.size()) {
    size_t j = text.find('/', i);
    if (j == std::string_view::npos) j = text.size();
    if (j > i) out.emplace_back(text.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

}  // namespace

std::string NetSyncTest(std::string_view address, std::string_view access_key,
                        const NetSyncTestOptions& options) {
  const std::string addr(address);
  try {
    const bool process = options.source == nullptr;
    agentconfig::ConfigSource& base = process ? agentconfig::GetConfigSource() : *options.source;
    // The overrides below go into this copy, so the record held by the base source keeps its own
    // hosts and key.
    auto mine = std::make_shared<agentconfig::Config>(*base.Get());
    if (!address.empty()) mine->VondleHost = SplitSlash(address);
    if (!access_key.empty()) mine->AccessKey = std::string(access_key);
    agentconfig::StaticConfigSource source(mine);

    secure::SecurityMasterOptions mo;
    mo.source = &source;
    if (process) {
      mo.lookup = [](std::string_view k) { return agentconfig::LookupRawValue(k); };
      mo.file_value = [](std::string_view k) { return agentconfig::FileValue(k); };
    } else {
      mo.lookup = [](std::string_view) { return std::string(); };
      mo.file_value = [](std::string_view) { return std::optional<std::string>(); };
    }
    // The test never rewrites the configuration file.
    mo.set_values = [](const std::map<std::string, std::string>&) {};
    mo.register_observer = false;
    conf::ObserverRegistry observers;
    mo.observers = &observers;
    // The session below holds pointers to source, master, keys and counters. They are declared
    // before it and so are destroyed after it.
    secure::SecurityMaster master(mo);
    master.WaitForInitFor(options.cipher_wait_seconds);
    secure::SecuritySession keys;
    NetCounters counters;

    TcpSessionOptions so;
    so.source = &source;
    so.master = &master;
    so.keys = &keys;
    so.counters = &counters;
    so.register_close_hook = [](std::function<void()>) {};
    so.start_keeper = false;
    TcpSession session(so);

    if (!session.open()) return "connection to " + addr + " 6600 failed";
    uint8_t payload[8];
    auto now = static_cast<uint64_t>(dateutil::SystemNow() + dateutil::GetDelta());
    for (int i = 7; i >= 0; --i) {
      payload[i] = static_cast<uint8_t>(now);
      now >>= 8;
    }
    if (!session.Send(NET_TIME_SYNC, io::ByteSpan(payload, sizeof(payload)), true)) {
      return "sending data to " + addr + " 6600 failed";
    }
    std::mutex mu;
    std::condition_variable cv;
    bool answered = false;
    std::thread reader([&] {
      // One frame is read and only its code is compared. With another code, answered stays false
      // and the waiting thread runs to its time limit.
      const TcpReturn r = session.Read();
      std::lock_guard<std::mutex> lock(mu);
      answered = r.Code == NET_TIME_SYNC;
      cv.notify_all();
    });
    bool ok = false;
    {
      std::unique_lock<std::mutex> lock(mu);
      // The predicate is checked under the lock before the first wait, so an answer that came
      // earlier is not missed.
      ok = cv.wait_for(lock, std::chrono::milliseconds(options.answer_wait_ms),
                       [&] { return answered; });
    }
    // Closing wakes a reader still waiting for its frame.
    session.Close();
    // The thread uses locals of this block by reference, so it has to end before they go away.
    reader.join();
    if (!ok) return "Received no response";
    return "";
  } catch (const std::exception& e) {
    return e.what();
  }
}

void RunNetSyncTest(std::string_view address, std::string_view access_key) {
  const std::string err = NetSyncTest(address, access_key);
  // Success prints nothing and returns to the caller; a failure does not return.
  if (err.empty()) return;
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof(stamp), "%Y/%m/%d %H:%M:%S", &tm);
  std::fprintf(stderr, "%s %s\n", stamp, err.c_str());
  std::exit(1);
}

}  // namespace vondle::net

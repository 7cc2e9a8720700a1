// A log-window request (AGENT_LOG_READ, 8000 bytes) from the test collection
// server through the receiver, the control loop, the data layer and a sender
// back to the server: the round trip as the server sees it, with its p99.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/agent/config/config.h"
#include "app/agent/control/control_handler.h"
#include "app/agent/data/data_layer.h"
#include "app/agent/data/net_lanes.h"
#include "app/agent/secure/security_master.h"
#include "app/lang/conf/conf.h"
#include "app/net/receiver.h"
#include "app/net/tcp_queue.h"
#include "app/net/tcp_session.h"
#include "app/util/logutil/logutil.h"
#include "tools/test_server/test_server.h"

namespace {

using namespace vondle;

// The agent's network and control parts wired to a test server in the same process. The parts hold
// plain pointers to one another, so the object must stay where it was built.
struct ControlLink {
  ControlLink() : server(Options()) {
    // The server is already constructed here, because the configuration needs its access key and
    // port.
    source = std::make_unique<agentconfig::StaticConfigSource>(agentconfig::ConfigFromText(
        "accesskey=" + server.AccessKey() + "\nvondle.server.host=127.0.0.1\nvondle.server.port=" +
        std::to_string(server.Port()) + "\ncypher_level=128\nobject_name=bench\n"));
    // The seams answer with fixed values, so the agent's identity does not depend on the machine
    // that runs the benchmark.
    secure::SecurityMasterOptions o;
    o.source = source.get();
    o.lookup = [](std::string_view) { return std::string(); };
    o.file_value = [](std::string_view) { return std::optional<std::string>(); };
    o.set_values = [](const std::map<std::string, std::string>&) {};
    o.hostname = [] { return std::string("bench"); };
    o.docker_id = [] { return std::string(); };
    o.local_ips = [] { return std::string("127.0.0.1"); };
    o.observers = &observers;
    o.register_observer = false;
    master = std::make_unique<secure::SecurityMaster>(o);
    net::TcpSessionOptions so;
    so.source = source.get();
    so.master = master.get();
    so.keys = &keys;
    so.counters = &counters;
    so.register_close_hook = [](std::function<void()>) {};
    so.start_keeper = false;
    session = std::make_unique<net::TcpSession>(so);
    // start_keeper is off, so the session is opened by this explicit call.
    session->open();
    queue = std::make_unique<net::TcpQueue>(source->Get()->NetSendQueue1Size,
                                            source->Get()->NetSendQueue2Size, counters);
    net::SenderOptions sn;
    sn.queue = queue.get();
    sn.session = session.get();
    senders = std::make_unique<net::Senders>(sn);
    net::ReceiverOptions ro;
    ro.session = session.get();
    ro.buffer = &recv;
    ro.set_delta = [](int64_t) {};
    receiver = std::make_unique<net::Receiver>(ro);
    lanes = std::make_unique<data::QueueLanes>(*queue, *session);
    data::DataLayerOptions d;
    d.lanes = lanes.get();
    d.config = source.get();
    d.identity = [this] { return master->Get(); };
    d.start_threads = false;
    layer = std::make_unique<data::DataLayer>(std::move(d));
    control::ControlSeams s;
    s.config = source.get();
    s.sink = layer.get();
    // Answers from a string held in memory, so no file access enters the round trip. Position 0
    // and length 8000 return the window 0 to 8000 with the whole text.
    s.log_read = [text = std::string(8000, 'l')](std::string_view, int64_t pos, int64_t len) {
      return std::optional<logutil::LogData>(
          logutil::LogData{pos, pos + len, text.substr(0, static_cast<size_t>(len))});
    };
    handler = std::make_unique<control::ControlHandler>(std::move(s));
    handler->Start(recv);
  }
  ~ControlLink() {
    // All running parts are stopped here, while every member still exists; only afterwards are the
    // members destroyed.
    handler->Stop();
    recv.Close();
    senders->Stop();
    session->Close();
    receiver->Stop();
  }
  static testserver::ServerOptions Options() {
    testserver::ServerOptions o;
    o.level = 128;
    return o;
  }

  // The declaration order matters: members are destroyed in reverse, so the handler and the data
  // layer go before the lanes, queue, session and configuration they point to, and the server goes
  // last.
  testserver::TestServer server;
  std::unique_ptr<agentconfig::StaticConfigSource> source;
  conf::ObserverRegistry observers;
  std::unique_ptr<secure::SecurityMaster> master;
  secure::SecuritySession keys;
  net::NetCounters counters;
  std::unique_ptr<net::TcpSession> session;
  std::unique_ptr<net::TcpQueue> queue;
  std::unique_ptr<net::Senders> senders;
  net::RecvChannel recv{net::kRecvBufferSize};
  std::unique_ptr<net::Receiver> receiver;
  std::unique_ptr<data::QueueLanes> lanes;
  std::unique_ptr<data::DataLayer> layer;
  std::unique_ptr<control::ControlHandler> handler;
};

void BM_ControlLogReadRoundTrip(benchmark::State& state) {
  logutil::SetLogInterval(0);
  ControlLink link;
  if (!link.server.WaitForHandshakes(1, 10000)) {
    state.SkipWithError("no session");
    return;
  }
  std::vector<double> ms;
  int64_t request = 1;
  for (auto _ : state) {
    // Read before the request is sent, so a fast answer cannot be missed: with 7 packs so far, the
    // wait is for the 8th.
    const size_t before = link.server.PackCount();
    auto p = pack::NewParamPack();
    p->Id = control::AGENT_LOG_READ;
    p->Request = request++;
    p->PutString("file", "boot.log");
    p->PutLong("pos", 0);
    p->PutLong("length", 8000);
    const auto t0 = std::chrono::steady_clock::now();
    if (!link.server.SendPack(*p, 2) || !link.server.WaitForPacks(before + 1, 10000)) {
      state.SkipWithError("no answer");
      return;
    }
    // The sample runs from just before the send until the wait returns. Building the request is
    // left out of it, though the framework's own loop time includes that.
    ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  if (!ms.empty()) {
    state.counters["p50_ms"] = ms[ms.size() / 2];
    // For the 2000 samples of a full run this is index 1980 of the sorted list, with 19 samples
    // after it; the median is index 1000.
    state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  }
}
// The framework's time is shown in microseconds, while the two percentile counters are in
// milliseconds.
BENCHMARK(BM_ControlLogReadRoundTrip)->Iterations(2000)->Unit(benchmark::kMicrosecond);

}  // namespace

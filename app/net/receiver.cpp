/*
 * Turns frames read from the session into clock corrections or packs for the control loop. Loop
 * waits for the master's initialisation, then reads while the session is open and gives each
 * result to Handle, which sorts it by code, security level and key. Handle reports the outcome as
 * a value, so one bad frame does not end the thread. InitReceiver joins the process session and
 * RecvBuffer to a single Receiver.
 */
#include "app/net/receiver.h"

#include <exception>

#include "app/util/logutil/logutil.h"
#include "commonlib/lang/pack/pack_util.h"
#include "commonlib/util/dateutil/dateutil.h"

namespace vondle::net {

Receiver::Receiver(ReceiverOptions options) : options_(std::move(options)), clock_(options_.clock) {
  static const dateutil::AgentClock agent_clock;
  if (clock_ == nullptr) clock_ = &agent_clock;
  if (!options_.set_delta) {
    // Adding the delta to the local time gives back the server's absolute time, which
    // SetServerTime takes.
    options_.set_delta = [](int64_t delta) {
      dateutil::SetServerTime(dateutil::SystemNow() + delta, 1);
    };
  }
  if (options_.start) {
    thread_ = std::jthread([this](std::stop_token stop) { Loop(stop); });
  }
}

Receiver::~Receiver() { Stop(); }

void Receiver::Stop() {
  // A second Stop, or a Receiver made with start off, has no thread to join and returns here.
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
}

Received Receiver::Handle(TcpReturn r, std::stop_token stop) {
  if (r.Code == 0 && r.Data.empty()) return Received::kNothing;
  try {
    if (r.Code == NET_TIME_SYNC) {
      const std::optional<int64_t> delta = TimeSyncDelta(r.Data, clock_->SystemNow());
      if (!delta) return Received::kTimeIgnored;
      options_.set_delta(*delta);
      return Received::kTimeSync;
    }
    const auto cfg = options_.session->Source().Get();
    if (cfg->CypherLevel > 0) {
      const secure::SessionKeysPtr keys = options_.session->Keys().Keys();
      if (r.TransferKey != keys->TRANSFER_KEY) return Received::kDropped;
      if (r.Code == NET_SECURE_HIDE) {
        // The same Hide call that Encode applies when sending is used here to restore the payload.
        if (keys->Cypher) keys->Cypher->Hide(r.Data);
      } else if (r.Code == NET_SECURE_CYPHER) {
        if (keys->Cypher && !keys->Cypher->DecryptInPlace(r.Data)) return Received::kDropped;
      } else {
        return Received::kDropped;
      }
    }
    // Reached with a non-zero code and no payload, which leaves nothing to decode as a pack.
    if (r.Data.empty()) return Received::kDropped;
    pack::PackPtr p = pack::ToPack(r.Data);
    if (!p) return Received::kFault;
    if (!options_.buffer->Send(std::move(p), stop)) return Received::kDropped;
    return Received::kPack;
  } catch (const std::exception& e) {
    logutil::Println("KX721", " Recover ", e.what());
    return Received::kFault;
  }
}

void Receiver::Loop(std::stop_token stop) {
  TcpSession& session = *options_.session;
  session.Master().WaitForInitFor(0);
  // Waiting in slices of one second lets the thread notice a stop or a shutdown while the master
  // is not ready.
  while (!stop.stop_requested() && !session.Master().WaitForInitFor(1.0)) {
    if (session.Source().Shutdown.load()) break;
  }
  while (!stop.stop_requested()) {
    if (session.Source().Shutdown.load()) {
      logutil::Infoln("KX211-15", "Shutdown net.Receiver");
      return;
    }
    if (!session.isOpen()) {
      session.WaitForConnectionFor(100);
      continue;
    }
    Handle(session.Read(), stop);
  }
}

namespace {
std::once_flag g_recv_once;
RecvChannel* g_recv = nullptr;
}  // namespace

RecvChannel& RecvBuffer() {
  // Allocated once and not deleted, so the reference stays valid for threads that still run at
  // exit.
  std::call_once(g_recv_once, [] { g_recv = new RecvChannel(kRecvBufferSize); });
  return *g_recv;
}

void InitReceiver() {
  static std::once_flag once;
  std::call_once(once, [] {
    ReceiverOptions o;
    o.session = &GetTcpSession();
    o.buffer = &RecvBuffer();
    static Receiver* receiver = new Receiver(o);
    (void)receiver;
  });
}

}  // namespace vondle::net

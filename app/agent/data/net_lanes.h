// The data layer over the server link: lanes that put send items on the
// link's two-lane send queue, and the process's data layer built on them.
//
// Thread safety: every operation may be called from any thread.
#pragma once

#include "app/agent/data/data_layer.h"
#include "app/agent/data/lanes.h"
#include "app/net/tcp_queue.h"
#include "app/net/tcp_session.h"

namespace vondle::data {

// The lanes of one queue and session (a link in miniature, for tests).
class QueueLanes final : public Lanes {
 public:
  QueueLanes(net::TcpQueue& queue, const net::TcpSession& session)
      : queue_(queue), session_(session) {}
  bool Send(uint8_t flag, pack::PackPtr p, bool flush) override;
  bool SendProfile(uint8_t flag, pack::PackPtr p, bool flush) override;
  int64_t LastConnectedTime() const noexcept override { return session_.LastConnectedTime(); }

 private:
  net::TcpQueue& queue_;
  const net::TcpSession& session_;
};

// The process's lanes: net::Send and net::SendProfile (which make the queue
// and its senders on first use) and the process session.
class ProcessLanes final : public Lanes {
 public:
  bool Send(uint8_t flag, pack::PackPtr p, bool flush) override;
  bool SendProfile(uint8_t flag, pack::PackPtr p, bool flush) override;
  int64_t LastConnectedTime() const noexcept override;
};

// The process's data layer (never destroyed): the process lanes,
// configuration, identity and agent clock; ZipPackThread's observer in the
// process registry.
DataLayer& GetInstanceDataLayer();
// Its batching thread, made and started on first use.
ZipPackThread& GetInstanceZipPackThread();

}  // namespace vondle::data

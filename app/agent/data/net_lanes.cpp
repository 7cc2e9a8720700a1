/*
 * Wraps a pack with its flag and flush wish into a send item and puts it on lane 1 (Send) or lane
 * 2 (SendProfile) of a given queue, or leaves that to the net functions for the process's lanes.
 * The accessors at the end build one shared data layer over those process lanes on first call.
 */
#include "app/agent/data/net_lanes.h"

#include <memory>
#include <utility>

namespace vondle::data {

namespace {

net::TcpSendPtr Item(uint8_t flag, pack::PackPtr p, bool flush) {
  auto item = std::make_shared<net::TcpSend>();
  item->flag = flag;
  item->pack = std::move(p);
  item->flush = flush;
  return item;
}

}  // namespace

bool QueueLanes::Send(uint8_t flag, pack::PackPtr p, bool flush) {
  return queue_.Put1(Item(flag, std::move(p), flush));
}

bool QueueLanes::SendProfile(uint8_t flag, pack::PackPtr p, bool flush) {
  return queue_.Put2(Item(flag, std::move(p), flush));
}

bool ProcessLanes::Send(uint8_t flag, pack::PackPtr p, bool flush) {
  return net::Send(flag, std::move(p), flush);
}

bool ProcessLanes::SendProfile(uint8_t flag, pack::PackPtr p, bool flush) {
  return net::SendProfile(flag, std::move(p), flush);
}

int64_t ProcessLanes::LastConnectedTime() const noexcept {
  return net::GetTcpSession().LastConnectedTime();
}

DataLayer& GetInstanceDataLayer() {
  // Initialised once even when threads race to the first call. The layer gets the lanes by plain
  // pointer, so both are left allocated until the process ends.
  static DataLayer* const layer = [] {
    static ProcessLanes* const lanes = new ProcessLanes();
    DataLayerOptions o;
    o.lanes = lanes;
    o.config = &agentconfig::GetConfigSource();
    o.identity = [] { return secure::GetSecurityMaster().Get(); };
    o.clock = &dateutil::DefaultClock();
    o.observers = &conf::DefaultObservers();
    return new DataLayer(std::move(o));
  }();
  return *layer;
}

ZipPackThread& GetInstanceZipPackThread() { return GetInstanceDataLayer().Zip(); }

}  // namespace vondle::data

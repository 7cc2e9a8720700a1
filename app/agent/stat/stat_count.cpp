/*
 * Counts transactions straight into the pack that will carry them, so a flush converts nothing: it
 * swaps in an empty pack and sends the full one. Both classes follow the same steps over their own
 * pack type and mutex.
 */
#include "app/agent/stat/stat_count.h"

#include <utility>

namespace vondle::stat {

StatRemoteIp::StatRemoteIp(data::Sink& sink) : sink_(sink), table_(pack::NewStatRemoteIpPack()) {}

void StatRemoteIp::IncRemoteIp(int32_t address) {
  if (address == 0) return;
  std::lock_guard<std::mutex> l(mu_);
  table_->IpTable->AddNoOver(address, 1);
}

void StatRemoteIp::Send(int64_t now) {
  // Size takes mu_ itself and the mutex is not recursive, so this check has to come before the
  // lock. An empty table sends no pack.
  if (Size() == 0) return;
  std::unique_ptr<pack::StatRemoteIpPack> p = pack::NewStatRemoteIpPack();
  {
    std::lock_guard<std::mutex> l(mu_);
    std::swap(table_, p);
  }
  p->Time = now;
  sink_.Send(std::move(p));
}

void StatRemoteIp::Clear() {
  // Declared before the lock, so the discarded pack is destroyed after mu_ is released.
  std::unique_ptr<pack::StatRemoteIpPack> p = pack::NewStatRemoteIpPack();
  std::lock_guard<std::mutex> l(mu_);
  std::swap(table_, p);
}

int64_t StatRemoteIp::Size() const {
  std::lock_guard<std::mutex> l(mu_);
  return table_->IpTable->Size();
}

StatUserAgent::StatUserAgent(data::Sink& sink)
    : sink_(sink), table_(pack::NewStatUserAgentPack()) {}

void StatUserAgent::IncUserAgent(int32_t hash) {
  if (hash == 0) return;
  std::lock_guard<std::mutex> l(mu_);
  table_->UserAgents->AddNoOver(hash, 1);
}

void StatUserAgent::Send(int64_t now) {
  if (Size() == 0) return;
  std::unique_ptr<pack::StatUserAgentPack> p = pack::NewStatUserAgentPack();
  {
    std::lock_guard<std::mutex> l(mu_);
    std::swap(table_, p);
  }
  p->Time = now;
  sink_.Send(std::move(p));
}

void StatUserAgent::Clear() {
  std::unique_ptr<pack::StatUserAgentPack> p = pack::NewStatUserAgentPack();
  std::lock_guard<std::mutex> l(mu_);
  std::swap(table_, p);
}

int64_t StatUserAgent::Size() const {
  std::lock_guard<std::mutex> l(mu_);
  return table_->UserAgents->Size();
}

}  // namespace vondle::stat

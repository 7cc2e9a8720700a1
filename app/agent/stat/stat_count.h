// The two count tables: StatRemoteIp (client IPv4 address -> transactions)
// and StatUserAgent (user-agent hash -> transactions). Each table is the
// pack it sends: a StatRemoteIpPack (bound 10000) or a StatUserAgentPack
// (bound 500) whose count map refuses new keys once full. A value of 0 is
// ignored.
//
// Thread safety: one mutex per table, held by each increment and by the
// swap of the pack in Send and Clear; the old pack is stamped and sent after
// the lock is released.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "app/agent/data/sink.h"
#include "commonlib/lang/pack/stat_remote_ip_pack.h"

namespace vondle::stat {

class StatRemoteIp {
 public:
  explicit StatRemoteIp(data::Sink& sink);
  StatRemoteIp(const StatRemoteIp&) = delete;
  StatRemoteIp& operator=(const StatRemoteIp&) = delete;

  void IncRemoteIp(int32_t address);
  // Faults propagate.
  void Send(int64_t now);
  void Clear();
  int64_t Size() const;

 private:
  data::Sink& sink_;
  mutable std::mutex mu_;
  std::unique_ptr<pack::StatRemoteIpPack> table_;  // guarded by mu_
};

class StatUserAgent {
 public:
  explicit StatUserAgent(data::Sink& sink);
  StatUserAgent(const StatUserAgent&) = delete;
  StatUserAgent& operator=(const StatUserAgent&) = delete;

  void IncUserAgent(int32_t hash);
  // Faults propagate.
  void Send(int64_t now);
  void Clear();
  int64_t Size() const;

 private:
  data::Sink& sink_;
  mutable std::mutex mu_;
  std::unique_ptr<pack::StatUserAgentPack> table_;  // guarded by mu_
};

}  // namespace vondle::stat

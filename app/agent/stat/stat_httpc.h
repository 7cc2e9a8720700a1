// StatHttpc: the per-period HTTP-call table, one HttpcRec per HTTPC key
// (URL hash, host hash, port), sent as a StatHttpcPack at each flush.
//
// Bound: refusing at stat_httpc_max_count (5000; 0 or less: unbounded), read
// when the table is made and again by Run. A URL hash of 0 is ignored.
//
// Thread safety: as StatTranx.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "app/agent/data/sink.h"
#include "app/agent/stat/keys.h"
#include "app/agent/trace/tracer_config.h"
#include "commonlib/lang/pack/httpc_rec.h"
#include "commonlib/util/hmap/linked_map.h"

namespace vondle::stat {

class StatHttpc {
 public:
  StatHttpc(data::Sink& sink, const trace::TracerConfigSource& config);
  StatHttpc(const StatHttpc&) = delete;
  StatHttpc& operator=(const StatHttpc&) = delete;

  // One call of `time` ms by the service: CountTotal, TimeSum, TimeStd,
  // TimeMax, TimeMin, CountError when `error`, Service = service.
  void AddHttpcTime(int32_t service, int32_t url, int32_t host, int32_t port, int32_t time,
                    bool error);

  // Configuration observer "StatHttpc": re-reads the bound.
  void Run();
  // Sends the period's records with Time = now and empties the table; a
  // fault is logged (KX522) and the period's records are dropped.
  void Send(int64_t now);
  void Clear();
  int64_t Size() const;

 private:
  using Store = hmap::LinkedMap<HTTPC, std::shared_ptr<pack::HttpcRec>>;
  static std::shared_ptr<Store> NewStore();
  // REQUIRES: mu_ held.
  pack::HttpcRec* InternLocked(const HTTPC& key);

  data::Sink& sink_;
  const trace::TracerConfigSource& config_;
  mutable std::mutex mu_;
  std::shared_ptr<Store> store_;  // guarded by mu_
  int64_t bound_ = 0;             // guarded by mu_
};

}  // namespace vondle::stat

// The gateway meter: calls through an API gateway in a counter interval
// (count, errors, total, gateway and API times). The gateway tag task drains
// it; nothing in the agent feeds it yet.
//
// Thread safety: all members may be called from any thread; one mutex guards
// the bucket.
#pragma once

#include <cstdint>
#include <mutex>

#include "app/agent/counter/meter/buckets.h"

namespace vondle::meter {

class MeterGateway {
 public:
  MeterGateway() = default;
  MeterGateway(const MeterGateway&) = delete;
  MeterGateway& operator=(const MeterGateway&) = delete;

  // `url_hash` names the gateway route; the bucket sums over all routes.
  void Add(int32_t url_hash, int64_t total, int64_t gw_time, int64_t api_time, int32_t error);

  GatewayBucket GetBucketReset();
  void Clear();

 private:
  std::mutex mu_;
  GatewayBucket bucket_;  // guarded by mu_
};

MeterGateway& GetInstanceMeterGateway();

}  // namespace vondle::meter

/*
 * Sums the calls of all routes into one bucket; draining copies the sums out and zeroes them under
 * the same lock, so no call is lost between two intervals or counted twice.
 */
#include "app/agent/counter/meter/meter_gateway.h"

#include <utility>

namespace vondle::meter {

void MeterGateway::Add(int32_t /*url_hash*/, int64_t total, int64_t gw_time, int64_t api_time,
                       int32_t error) {
  std::lock_guard<std::mutex> l(mu_);
  WrapInc(bucket_.Count);
  WrapAdd(bucket_.Time, total);
  WrapAdd(bucket_.GWTime, gw_time);
  WrapAdd(bucket_.APITime, api_time);
  // Zero and negative values leave ErrCount unchanged.
  if (error > 0) WrapInc(bucket_.ErrCount);
}

GatewayBucket MeterGateway::GetBucketReset() {
  std::lock_guard<std::mutex> l(mu_);
  return std::exchange(bucket_, GatewayBucket{});
}

void MeterGateway::Clear() { GetBucketReset(); }

MeterGateway& GetInstanceMeterGateway() {
  static MeterGateway* const m = new MeterGateway();
  return *m;
}

}  // namespace vondle::meter

#include "app/agent/countertag/tag_tasks.h"

#include <exception>
#include <string>
#include <utility>

#include "app/agent/counter/meter/meter_gateway.h"
#include "app/agent/counter/meter/meter_status.h"
#include "app/util/logutil/logutil.h"
#include "commonlib/lang/value/basic_values.h"
#include "commonlib/util/envutil/envutil.h"

namespace vondle::countertag {

namespace {

int64_t FloorTo(int64_t t, int64_t unit) noexcept {
  int64_t q = t / unit;
  if (t % unit != 0 && t < 0) --q;
  return q * unit;
}

// Runs `body`, logging what it raises under `code`.
template <typename F>
void Guarded(std::string_view code, F&& body) {
  try {
    body();
  } catch (const std::exception& e) {
    LogTaskFault(code, e.what());
  } catch (...) {
    LogTaskFault(code, "unknown fault");
  }
}

}  // namespace

void LogTaskFault(std::string_view code, std::string_view what) {
  logutil::Println(code, " Task Telegraf Process Recover ", std::string(what));
}

EnvLookup ProcessEnv() {
  return [](std::string_view name) { return envutil::Getenv(name); };
}

// ---- TagTaskMetering

TagTaskMetering::TagTaskMetering(Seams seams) : seams_(std::move(seams)) {
  if (!seams_.env) seams_.env = ProcessEnv();
}

void TagTaskMetering::process(const agentconfig::Config&, std::unique_ptr<pack::TagCountPack> p) {
  Guarded("KX140101", [&] { run(std::move(p)); });
}

void TagTaskMetering::run(std::unique_ptr<pack::TagCountPack> p) {
  if (!p) return;
  const int64_t t = p->Time;
  // A cycle in a period before the last pack's means the agent clock went
  // back (a new server delta): waiting for the old due time would stop
  // metering for the whole step, so such a cycle is due at once. A step
  // back into the period just before (a few seconds across a boundary)
  // costs no more than one period's wait: sending then metered that period
  // twice, and the boundary's own period again at its next cycle.
  const bool went_back =
      last_sent_ != 0 &&
      FloorTo(t, kMeteringPeriodMs) < FloorTo(last_sent_, kMeteringPeriodMs) - kMeteringPeriodMs;
  if (next_time_ != 0 && t < next_time_ && !went_back) return;

  p->Category = "metering";
  const std::string otype = seams_.env("vondle.otype");
  if (!otype.empty()) {
    p->PutTag("otype", otype);
    p->PutTag("subtype", seams_.env("vondle.osubtype"));
  } else {
    p->PutTag("otype", "1");
    p->PutTag("subtype", std::to_string(seams_.app_type));
  }
  const trace::AgentIdentityPtr id = seams_.identity->GetIdentity();
  p->Tags->Put("ip", std::make_shared<value::DecimalValue>(id->IP));
  p->PutTag("host_uuid", seams_.meter_ip ? seams_.meter_ip() : std::string());
  p->PutTag("csp", seams_.env("CLOUD_PLATFORM"));
  p->Put("mcore", static_cast<int32_t>(seams_.cpu_num ? seams_.cpu_num() : 0));

  seams_.sink->Send(std::move(p));
  last_sent_ = t;
  next_time_ = FloorTo(seams_.clock->Now(), kMeteringPeriodMs) + kMeteringPeriodMs;
}

// ---- TagTaskTxStatus

void TagTaskTxStatus::process(const agentconfig::Config& cfg,
                              std::unique_ptr<pack::TagCountPack> p) {
  Guarded("KX140301", [&] {
    if (!p || !cfg.ConfStat.TxStatusMeterEnabled) return;
    p->Category = "tx_status";
    // One take: an addition between two takes would be in this pack's
    // per-status counts and in the next pack's class totals.
    auto [b, stat] = status_.TakeAll();
    p->Put("200_total_count", b.Bucket200.Count);
    p->Put("200_total_time", b.Bucket200.Time);
    p->Put("400_total_count", b.Bucket400.Count);
    p->Put("400_total_time", b.Bucket400.Time);
    p->Put("500_total_count", b.Bucket500.Count);
    p->Put("500_total_time", b.Bucket500.Time);
    if (stat) {
      stat->ForEach([&p](int32_t status, const meter::StatusBucket& s) {
        const std::string k = std::to_string(status);
        p->Put(k + "_count", s.Count);
        p->Put(k + "_time", s.Time);
      });
    }
    sink_.Send(std::move(p));
  });
}

// ---- TagTaskTxGateway

void TagTaskTxGateway::process(const agentconfig::Config& cfg,
                               std::unique_ptr<pack::TagCountPack> p) {
  Guarded("KX140301", [&] {
    if (!p || !cfg.ConfStat.TxGatewayMeterEnabled) return;
    p->Category = "tx_gw";
    const meter::GatewayBucket b = gateway_.GetBucketReset();
    p->Put("count", b.Count);
    p->Put("error_count", b.ErrCount);
    p->Put("total_time", b.Time);
    p->Put("gw_time", b.GWTime);
    p->Put("api_time", b.APITime);
    sink_.Send(std::move(p));
  });
}

}  // namespace vondle::countertag

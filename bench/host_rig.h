// The host-metrics stack of the counter tasks over a synthetic root: the
// metrics (started, with the WMI layer on), the process facility and the
// facade, on a manual clock whose sleeps advance it.
#pragma once

#include <chrono>
#include <memory>
#include <utility>

#include "app/osinfo/osinfo.h"
#include "app/util/sys/sys.h"
#include "commonlib/util/dateutil/clock.h"

namespace vondle::benchsupport {

class HostRig {
 public:
  // `os` null: the host's own processor count and pages.
  HostRig(const procfs::Roots& roots, int64_t start_ms, std::shared_ptr<procfs::Os> os = nullptr)
      : clock_{start_ms},
        metrics_(MetricsOptions(roots, clock_, std::move(os))),
        started_(metrics_.Startup() == std::nullopt),
        facility_(FacilityOptions(roots, clock_)),
        facade_(FacadeOptions(metrics_, facility_)) {
    metrics_.InitializeWmi();
  }
  HostRig(const HostRig&) = delete;
  HostRig& operator=(const HostRig&) = delete;

  // False when the metrics' start-up failed.
  bool Started() const noexcept { return started_; }
  dateutil::ManualClock& clock() noexcept { return clock_; }
  osinfo::HostMetrics& metrics() noexcept { return metrics_; }
  procstat::Facility& facility() noexcept { return facility_; }
  sys::Facade& facade() noexcept { return facade_; }

 private:
  static osinfo::HostMetrics::Options MetricsOptions(const procfs::Roots& roots,
                                                     dateutil::ManualClock& clock,
                                                     std::shared_ptr<procfs::Os> os) {
    osinfo::HostMetrics::Options mo;
    mo.roots = roots;
    if (os) mo.os = std::move(os);
    mo.clock = &clock;
    mo.error_log = &osinfo::StderrErrorLog();
    mo.sleeper = [&clock](std::chrono::milliseconds d) { clock.Advance(d.count()); };
    return mo;
  }
  static procstat::Facility::Options FacilityOptions(const procfs::Roots& roots,
                                                     dateutil::ManualClock& clock) {
    procstat::Facility::Options fo;
    fo.roots = roots;
    fo.clock = &clock;
    return fo;
  }
  static sys::Facade::Options FacadeOptions(osinfo::HostMetrics& metrics,
                                            procstat::Facility& facility) {
    sys::Facade::Options o;
    o.metrics = &metrics;
    o.facility = &facility;
    o.app_type = [] { return 7; };
    return o;
  }

  dateutil::ManualClock clock_;
  osinfo::HostMetrics metrics_;
  bool started_;
  procstat::Facility facility_;
  sys::Facade facade_;
};

}  // namespace vondle::benchsupport

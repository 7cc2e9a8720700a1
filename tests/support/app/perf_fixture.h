// Two readings of one fixture host, one second apart, with figures chosen
// so that every counter's value over the interval is a round number the
// tests state directly.
#pragma once

#include <memory>
#include <string>

#include "platform/perfquery/perf_data.h"
#include "tests/support/app/host_fixture.h"

namespace vondle::perfquery {

class PerfFixture {
 public:
  PerfFixture();
  // Writes reading A or B (B is one second after A on the clock).
  void WriteA();
  void WriteB();

  testsupport::HostTree tree;
  std::shared_ptr<testsupport::FakeOs> os = std::make_shared<testsupport::FakeOs>();
  dateutil::ManualClock clock{1700000000000};
  std::unique_ptr<PerfData> pdh;

 private:
  void WriteCommon();
};

}  // namespace vondle::perfquery

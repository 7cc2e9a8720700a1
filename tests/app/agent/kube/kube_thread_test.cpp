#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app/agent/config/config.h"
#include "app/agent/kube/kube.h"
#include "commonlib/util/hash/hash.h"
#include "tests/support/app/scratch_dir.h"

namespace vondle::kube {
namespace {

// Waits (polling) up to 5 s for `done`.
template <class F>
bool Eventually(F done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

// The client picks up a file written after it started, while other threads
// read the identity; it ends on the shutdown flag, and Stop joins it.
TEST(KubeClientThreadTest, PicksUpALaterFileAndEndsOnShutdown) {
  const vondle::testing::ScratchDir dir;
  agentconfig::StaticConfigSource source(agentconfig::ConfigFromText(""));
  ContainerIdentity::Options o;
  o.config = &source;
  o.env = [&dir](std::string_view name) {
    return name == "VONDLE_CONTAINER_CONF_PATH" ? dir.path() : std::string();
  };
  o.cgroup_path = dir / "cgroup";
  o.mountinfo_path = dir / "mountinfo";
  o.interval = std::chrono::milliseconds(10);
  ContainerIdentity k(o);
  k.StartClient();
  EXPECT_EQ(k.ContainerKey(), 0);

  std::atomic<bool> reading{true};
  std::atomic<bool> torn{false};
  std::thread reader([&] {
    while (reading) {
      const int32_t key = k.ContainerKey();
      const std::string id = k.ContainerId();
      if (key != 0 && id != "web7runner42") torn = true;
    }
  });
  dir.Write("container.conf", "container_id=web7runner42\n");
  EXPECT_TRUE(Eventually([&] { return k.ContainerKey() != 0; }));
  EXPECT_EQ(k.ContainerKey(), hash::HashStr("web7runner42"));
  reading = false;
  reader.join();
  EXPECT_FALSE(torn);

  source.Shutdown = true;
  k.Stop();
  k.Stop();
}

}  // namespace
}  // namespace vondle::kube

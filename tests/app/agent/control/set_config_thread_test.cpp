// The text form of SET_CONFIG reads the configuration file, merges the
// server's text into it and writes it back. A rewrite of the store between
// the read and the write would be lost, so the handler holds the store's
// rewrite lock over all three.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "app/agent/config/config_store.h"
#include "app/agent/control/control_handler.h"
#include "commonlib/util/dateutil/clock.h"
#include "tests/app/agent/control/control_fixture.h"
#include "tests/support/app/config_env.h"

namespace vondle::control {
namespace {

using testing::ControlFixture;

TEST(SetConfigThreadTest, TheTextFormWaitsForTheStoresRewriteAndKeepsIt) {
  vondle::testing::ConfigEnv env;
  env.ClearKeyVariables();
  env.WriteConf("accesskey=old-key-0000\nobject_name=web\n");
  dateutil::ManualClock clock;
  agentconfig::ConfigStore store(env.Options({"vondle"}, &clock));

  ControlFixture f;
  ControlSeams s = f.Seams();
  s.conf_file = [&] { return store.GetConfFile(); };
  std::mutex mu;
  std::condition_variable cv;
  bool asked = false;
  s.rewrite_lock = [&] {
    {
      std::lock_guard<std::mutex> lock(mu);
      asked = true;
    }
    cv.notify_all();
    return store.RewriteLock();
  };
  ControlHandler h(std::move(s));

  // A rewrite of the store is under way: it holds the lock.
  std::unique_lock<std::mutex> rewrite = store.RewriteLock();
  std::thread control([&] {
    auto p = ControlFixture::Req(SET_CONFIG);
    p->PutString("config_type", "text");
    p->PutString("contents", "object_name=api\n");
    h.process(std::move(p));
  });
  bool waiting = false;
  {
    std::unique_lock<std::mutex> lock(mu);
    waiting = cv.wait_for(lock, std::chrono::seconds(10), [&] { return asked; });
  }
  // What the store's rewrite writes before it lets go of the lock: a key
  // the server may not set, which the merge keeps from the file.
  env.WriteConf("accesskey=new-key-1111\nobject_name=web\n");
  rewrite.unlock();
  control.join();
  EXPECT_TRUE(waiting) << "the text form did not take the store's rewrite lock";
  const std::string text = env.ReadConf();
  EXPECT_NE(text.find("object_name=api"), std::string::npos) << text;
  EXPECT_NE(text.find("accesskey=new-key-1111"), std::string::npos) << text;
  EXPECT_EQ(text.find("old-key"), std::string::npos) << text;
}

}  // namespace
}  // namespace vondle::control

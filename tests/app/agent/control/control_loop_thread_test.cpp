#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>

#include "app/agent/control/control_handler.h"
#include "commonlib/lang/pack/text_pack.h"
#include "tests/app/agent/control/control_fixture.h"

namespace vondle::control {
namespace {

using testing::ControlFixture;

// A fault ends one command, not the loop; packs of other kinds are skipped;
// the observer ends the loop once the shutdown flag is set.
TEST(ControlLoopThreadTest, FaultEndsOneCommandNotTheLoop) {
  ControlFixture f;
  std::atomic<int> calls{0};
  ControlSeams s = f.Seams();
  s.log_files = [&]() -> std::shared_ptr<value::MapValue> {
    if (calls.fetch_add(1) == 0) throw std::runtime_error("boom");
    auto m = std::make_shared<value::MapValue>();
    m->PutString("boot.log", "1");
    return m;
  };
  net::RecvChannel channel(100);
  ControlHandler h(std::move(s));
  h.Start(channel);
  ASSERT_TRUE(channel.Send(ControlFixture::Req(AGENT_LOG_LIST, 1)));
  ASSERT_TRUE(channel.Send(std::make_unique<pack::TextPack>()));
  ASSERT_TRUE(channel.Send(ControlFixture::Req(AGENT_LOG_LIST, 2)));
  ASSERT_TRUE(f.sink.WaitForPacks(1, std::chrono::seconds(10)));

  h.Run();  // no shutdown yet: keeps running
  ASSERT_TRUE(channel.Send(ControlFixture::Req(9, 3)));
  ASSERT_TRUE(f.sink.WaitForPacks(2, std::chrono::seconds(10)));
  std::vector<fake::SentPack> sent = f.sink.TakePacks();
  ASSERT_EQ(sent.size(), 2u);
  auto* a = static_cast<pack::ParamPack*>(sent[0].pack.get());
  EXPECT_EQ(a->Response, 2);
  EXPECT_EQ(a->GetMap("files")->GetString("boot.log"), "1");
  EXPECT_EQ(static_cast<pack::ParamPack*>(sent[1].pack.get())->Response, 3);

  f.config->Shutdown.store(true);
  h.Run();
  h.Stop();
  h.Stop();
}

}  // namespace
}  // namespace vondle::control

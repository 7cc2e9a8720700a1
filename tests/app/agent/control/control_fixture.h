// A control handler over a scratch configuration file, a recording sink and
// recording fakes of every seam.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "app/agent/control/control_handler.h"
#include "commonlib/lang/pack/param_pack.h"
#include "tests/support/app/recording_sink.h"
#include "tests/support/app/scratch_dir.h"

namespace vondle::control::testing {

struct ControlFixture {
  vondle::testing::ScratchDir dir;
  fake::RecordingSink sink;
  std::unique_ptr<agentconfig::StaticConfigSource> config;
  std::vector<std::map<std::string, std::string>> set_values;
  std::vector<std::string> commands;
  cmdutil::CommandResult command_result{"restarted", ""};
  std::vector<std::pair<std::string, std::string>> env;
  std::vector<std::tuple<std::string, int64_t, int64_t>> log_reads;
  struct Session {
    int32_t cmd;
    int64_t request;
    std::vector<int64_t> numbers;
  };
  std::vector<Session> sessions;
  bool with_session = true;

  // The record from `props`; "conf" is the scratch configuration file.
  void Configure(const std::string& props, int16_t app_type = 7) {
    config = std::make_unique<agentconfig::StaticConfigSource>(
        agentconfig::ConfigFromText(props, app_type));
    config->AppType.store(app_type);
  }

  std::string ConfPath() const { return dir / "vondle.conf"; }

  ControlSeams Seams() {
    if (!config) Configure("");
    ControlSeams s;
    s.config = config.get();
    s.sink = &sink;
    s.conf_file = [this] { return ConfPath(); };
    s.set_values = [this](const std::map<std::string, std::string>& v) { set_values.push_back(v); };
    s.run_command = [this](std::string_view c) {
      commands.emplace_back(c);
      return command_result;
    };
    s.environ = [this] { return env; };
    s.log_read = [this](std::string_view f, int64_t pos, int64_t len) {
      log_reads.emplace_back(std::string(f), pos, len);
      return std::optional<logutil::LogData>(logutil::LogData{pos, pos + len, "t"});
    };
    if (with_session) {
      s.send_session = [this](int32_t cmd, int64_t req, std::span<const int64_t> n) {
        sessions.push_back({cmd, req, std::vector<int64_t>(n.begin(), n.end())});
      };
    }
    return s;
  }

  static std::unique_ptr<pack::ParamPack> Req(int32_t id, int64_t request = 7) {
    auto p = pack::NewParamPack();
    p->Id = id;
    p->Request = request;
    return p;
  }

  // Runs one request through a fresh handler with the given seams; the
  // answer, or null when none was sent.
  std::unique_ptr<pack::ParamPack> Run(std::unique_ptr<pack::ParamPack> p, ControlSeams seams) {
    ControlHandler h(std::move(seams));
    h.process(std::move(p));
    std::vector<fake::SentPack> sent = sink.TakePacks();
    if (sent.empty()) return nullptr;
    EXPECT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].op, fake::SinkOp::SendSecureFlush);
    EXPECT_TRUE(sent[0].flush);
    return std::unique_ptr<pack::ParamPack>(static_cast<pack::ParamPack*>(sent[0].pack.release()));
  }
  std::unique_ptr<pack::ParamPack> Run(std::unique_ptr<pack::ParamPack> p) {
    return Run(std::move(p), Seams());
  }
};

}  // namespace vondle::control::testing

/*
 * Checks how a configuration record becomes the TracerConfig that the tracer reads. The first test
 * converts one record directly with ToTracerConfig and looks at the fields. The second goes
 * through AgentTracerConfig over a replaceable source, and checks when a new snapshot is made and
 * that an old one stays as it was.
 */
#include "app/agent/trace/agent_tracer_config.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "app/agent/config/config.h"

namespace vondle::trace {
namespace {

TEST(AgentTracerConfigTest, RecordFieldsReachTheTracer) {
  const std::string text =
      "profile_missing_txid_max_time=1234\n"
      "profile_missing_txid_log_enabled=true\n"
      "trace_active_callstack_depth=7\n"
      "biz_exceptions=app.BizError, app.Other\n"
      "ignore_exceptions=app.Ignored\n"
      "trace_sql_normalize_enabled=false\n"
      "stat_enabled=false\n"
      "trace_daemon_urls=/a,/b\n"
      "ignore_http_method=GET\n"
      "profile_step_max_count=77\n";
  auto rec = agentconfig::ConfigFromText(text);
  // The exception lists also go in as raw text, which the converter asks for by key through the
  // callback; an unlisted key gives an empty string.
  std::map<std::string, std::string> raw{{"biz_exceptions", "app.BizError, app.Other"},
                                         {"ignore_exceptions", "app.Ignored"}};
  TracerConfig t = ToTracerConfig(*rec, 4, true, [&](std::string_view k) {
    auto it = raw.find(std::string(k));
    return it == raw.end() ? std::string() : it->second;
  });
  t.Finish();
  EXPECT_EQ(t.AppType, 4);
  EXPECT_TRUE(t.Shutdown);
  EXPECT_EQ(t.ProfileMissingTxidMaxTime, 1234);
  EXPECT_TRUE(t.ProfileMissingTxidLogEnabled);
  EXPECT_EQ(t.ProfileMissingTxidInterval, 10000);  // default kept
  EXPECT_EQ(t.TraceActiveCallstackDepth, 7);
  // The record turns the key into the default of profile_sql_param_enabled.
  EXPECT_TRUE(t.ProfileSqlParamEnabled);
  EXPECT_FALSE(t.StatEnabled);
  EXPECT_EQ(t.ProfileStepMaxCount, 77);
  EXPECT_EQ(t.TraceDaemonUrls.size(), 2u);
  EXPECT_EQ(t.IgnoreHttpMethod, std::vector<std::string>{"GET"});
  EXPECT_TRUE(t.IsBizException("app.BizError"));
  // The list has a space after its comma, so this name matches only if the space is trimmed.
  EXPECT_TRUE(t.IsBizException("app.Other"));
  EXPECT_FALSE(t.IsBizException("app.Ignored"));
  EXPECT_TRUE(t.IsIgnoreException("app.Ignored"));
  EXPECT_EQ(t.BizExceptionNames.size(), 2u);
}

TEST(AgentTracerConfigTest, OneSnapshotPerRecordAndLiveField) {
  agentconfig::StaticConfigSource src(agentconfig::ConfigFromText("apdex_time=900\n"));
  AgentTracerConfig a(src, {});
  const TracerConfigPtr first = a.GetTracerConfig();
  EXPECT_EQ(first->ApdexTime, 900);
  EXPECT_EQ(a.GetTracerConfig(), first);  // unchanged record: the same snapshot

  src.Set(agentconfig::ConfigFromText("apdex_time=1500\n"));
  const TracerConfigPtr second = a.GetTracerConfig();
  EXPECT_NE(second, first);
  EXPECT_EQ(second->ApdexTime, 1500);
  EXPECT_EQ(first->ApdexTime, 900);  // a snapshot never changes

  // Shutdown and AppType sit on the source beside the record. No new record is set here, so a
  // snapshot cached by record alone would miss both changes.
  src.Shutdown.store(true);
  EXPECT_TRUE(a.GetTracerConfig()->Shutdown);
  src.AppType.store(21);
  EXPECT_EQ(a.GetTracerConfig()->AppType, 21);
}

}  // namespace
}  // namespace vondle::trace

/*
 * Runs StatusDetector with injected sources and checks the node it builds, so no result depends on
 * the machine. One test sends the node through ToBytes and ToObject before reading it, which
 * covers the wire form as well; another leaves the sources at their defaults. NodeType is checked
 * alone against a table of type numbers.
 */
#include "app/agent/topology/status_detector.h"

#include <gtest/gtest.h>

#include "commonlib/util/dateutil/clock.h"

namespace vondle::topology {
namespace {

TEST(StatusDetectorTest, TypeByApplication) {
  const std::pair<int32_t, const char*> cases[] = {
      {2, "nodejs"}, {4, "php"},     {21, "php"},   {7, "dotnet"}, {22, "dotnet"},
      {8, "golang"}, {23, "golang"}, {3, "python"}, {0, "python"}, {31, "python"},
  };
  for (const auto& [type, want] : cases) EXPECT_EQ(NodeType(type), want) << type;
}

TEST(StatusDetectorTest, NodeAttributesAndEmptyLinks) {
  dateutil::ManualClock clock(1000);
  // With a base of 1000, this delta makes the expected time attribute 1500, so a node stamped with
  // the unadjusted time fails.
  clock.SetDelta(500);
  struct Case {
    int32_t ip;
    const char* want_ip;
  };
  // 0xC0A80102 is negative once cast to int32_t; its bytes C0, A8, 01 and 02 must still print as
  // 192.168.1.2.
  for (const Case& c :
       {Case{0, "0.0.0.0"}, Case{static_cast<int32_t>(0xC0A80102), "192.168.1.2"}}) {
    SCOPED_TRACE(c.want_ip);
    DetectorSources src;
    src.clock = &clock;
    src.ip = [ip = c.ip] { return ip; };
    src.pid = 4321;
    src.program = "/usr/bin/vondle";
    auto conf = agentconfig::ConfigFromText("app_process_name=tomcat\n", 3);
    auto node = StatusDetector(src).Process(*conf, 3);
    NODE back;
    back.ToObject(node->ToBytes());
    // Whole vectors are compared, so a missing, extra or reordered key fails.
    const std::vector<std::string> keys = {"type", "was", "time", "ip", "pid", "pnam"};
    EXPECT_EQ(back.Attr->KeyArray(), keys);
    EXPECT_EQ(back.Attr->GetString("type"), "python");
    EXPECT_EQ(back.Attr->GetString("was"), "tomcat");
    EXPECT_EQ(back.Attr->GetLong("time"), 1500);
    EXPECT_EQ(back.Attr->GetString("ip"), c.want_ip);
    EXPECT_EQ(back.Attr->GetLong("pid"), 4321);
    EXPECT_EQ(back.Attr->GetString("pnam"), "/usr/bin/vondle");
    EXPECT_TRUE(NODE::Links(*back.listen).empty());
    EXPECT_TRUE(NODE::Links(*back.outter).empty());
  }
}

TEST(StatusDetectorTest, NoIpSourceIsZero) {
  auto conf = agentconfig::ConfigFromText("", 7);
  auto node = StatusDetector(DetectorSources{}).Process(*conf, 7);
  EXPECT_EQ(node->Attr->GetString("ip"), "0.0.0.0");
  EXPECT_EQ(node->Attr->GetString("type"), "dotnet");
  EXPECT_EQ(node->Attr->GetString("was"), "");
}

}  // namespace
}  // namespace vondle::topology

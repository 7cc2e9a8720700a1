/*
 * Checks the boot information pack that describes the agent, its process and its host.
 * BuildAgentInfo fills the pack from probe functions, the configuration and the environment;
 * SendAgentInfo also logs it, sends it and keeps it in a holder shared by the process. The tests
 * replace the probes with fixed answers and fix the environment, which is process-wide and
 * therefore saved and restored around each test. Two further tests read the host figures
 * themselves from a made-up proc tree.
 */
#include "app/agent/boot/boot_info.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "app/agent/boot/host_facts.h"
#include "app/agent/boot/version.h"
#include "app/util/sys/sys.h"
#include "commonlib/lang/value/value.h"
#include "commonlib/util/envutil/envutil.h"
#include "tests/support/app/process_fixture.h"
#include "tests/support/app/recording_sink.h"
#include "tests/support/app/scratch_dir.h"
#include "tests/support/app/stdout_capture.h"

namespace vondle::boot {
namespace {

using vondle::testing::ScratchDir;

// The keys after the version keys, in their order.
const std::vector<std::string> kCommonKeys = {
    "vondle.home",  "vondle.starttime", "vondle.oname",   "vondle.name",    "vondle.ip",
    "vondle.port",  "vondle.hostname",  "vondle.type",    "vondle.process", "vondle.pid",
    "os.arch",      "os.name",          "os.productname", "os.buildnumber", "os.cpucore",
    "os.cpuvendor", "os.memory"};

// Keys are compared as an ordered list, so the version keys must come first and the common ones
// follow in exactly their listed order.
std::vector<std::string> WithCommon(std::vector<std::string> head) {
  head.insert(head.end(), kCommonKeys.begin(), kCommonKeys.end());
  return head;
}

class BootInfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    AGENT_VERSION = "9.9.9";
    BUILDNO = "b42";
    for (const char* k : {"VONDLE_VERSION", "CLOUD_PLATFORM", "vondle.name", "vondle.ip",
                          "vondle.hostname", "VONDLE_HOME"}) {
      // The old value has to be read before the variable is removed. It is kept as an optional so
      // that TearDown can tell an unset variable, which it removes again, from one set to an empty
      // text.
      saved_.emplace_back(k, envutil::LookupEnv(k));
      envutil::Unsetenv(k);
    }
    envutil::Setenv("VONDLE_HOME", dir_.path());
    envutil::Setenv("vondle.hostname", "host-a");
  }
  void TearDown() override {
    for (auto& [k, v] : saved_) {
      if (v) {
        envutil::Setenv(k, *v);
      } else {
        envutil::Unsetenv(k);
      }
    }
  }

  AgentInfoSources Sources(agentconfig::ConfigSource& config) {
    AgentInfoSources s;
    s.clock = &clock_;
    // The sources keep bare pointers to the clock and the configuration, so the caller's config
    // must outlive the returned object.
    s.config = &config;
    s.identity = [] { return BootIdentity{77, 99, "host-a-1"}; };
    s.trace_version = [] { return std::string("5.2.1"); };
    s.dotnet_version = [] { return std::string("4.8"); };
    s.dotnet_runtime_version = [] { return std::string("8.0.1"); };
    s.os_product_name = [] { return std::string("Debian GNU/Linux 12"); };
    s.os_build_number = [] { return std::string("6.1.0"); };
    // The cast comes before the shift because 16 << 30 does not fit an int; the result,
    // 17179869184, is what the os.memory check expects as text.
    s.host_facts = [] { return HostFacts{8, "Test CPU @ 2GHz", int64_t{16} << 30}; };
    return s;
  }

  ScratchDir dir_;
  dateutil::ManualClock clock_{1700000000123};
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The type decides where vondle.version comes from. Types 7 and 22 take the tracer's version and
// add the framework and runtime keys. Types 4 and 8 use the agent's own version, even with
// VONDLE_VERSION set to 7.7. Types 2 and 3 take it from that variable, and it is empty when the
// variable is unset.
TEST_F(BootInfoTest, VersionKeysByApplicationType) {
  const struct {
    int16_t app_type;
    std::string vondle_version;  // env VONDLE_VERSION for the other types
    std::vector<std::string> head;
    std::vector<std::pair<std::string, std::string>> values;
  } cases[] = {
      {7,
       "",
       {"vondle.version", "framework.version", "runtime.version"},
       {{"vondle.version", "5.2.1"}, {"framework.version", "4.8"}, {"runtime.version", "8.0.1"}}},
      {22,
       "",
       {"vondle.version", "framework.version", "runtime.version"},
       {{"vondle.version", "5.2.1"}}},
      {4,
       "7.7",
       {"vondle.version", "vondle.agent_version", "vondle.agent_buildno"},
       {{"vondle.version", "9.9.9"},
        {"vondle.agent_version", "9.9.9"},
        {"vondle.agent_buildno", "b42"}}},
      {8,
       "",
       {"vondle.version", "vondle.agent_version", "vondle.agent_buildno"},
       {{"vondle.version", "9.9.9"}}},
      {3,
       "",
       {"vondle.version", "vondle.agent_version", "vondle.agent_buildno"},
       {{"vondle.version", ""}, {"vondle.agent_version", "9.9.9"}}},
      {2,
       "3.1.4",
       {"vondle.version", "vondle.agent_version", "vondle.agent_buildno"},
       {{"vondle.version", "3.1.4"}, {"vondle.agent_buildno", "b42"}}},
  };
  for (const auto& c : cases) {
    // The cases share one process, so a version set by an earlier case must be removed or it would
    // leak into the next.
    if (c.vondle_version.empty()) {
      envutil::Unsetenv("VONDLE_VERSION");
    } else {
      envutil::Setenv("VONDLE_VERSION", c.vondle_version);
    }
    agentconfig::StaticConfigSource config(agentconfig::ConfigFromText("", c.app_type));
    const std::unique_ptr<pack::ParamPack> p = BuildAgentInfo(Sources(config));
    EXPECT_EQ(p->Keys(), WithCommon(c.head)) << c.app_type;
    for (const auto& [k, v] : c.values) EXPECT_EQ(p->GetString(k), v) << c.app_type << " " << k;
    // Numbers such as the process id and the memory size are stored as texts too.
    for (const std::string& k : p->Keys()) {
      EXPECT_EQ(p->Get(k)->GetValueType(), value::VALUE_TEXT) << k;
    }
  }
}

TEST_F(BootInfoTest, HeaderIdentityProcessAndHostValues) {
  agentconfig::StaticConfigSource config(
      agentconfig::ConfigFromText("vondle.okind=web\nvondle.onode=node-1\n", 4));
  // Both ids must be nonzero first; otherwise the comparisons with the pack below could pass as 0
  // equals 0.
  ASSERT_NE(config.Get()->OKIND, 0);
  ASSERT_NE(config.Get()->ONODE, 0);
  const std::unique_ptr<pack::ParamPack> p = BuildAgentInfo(Sources(config));
  EXPECT_EQ(p->Id, 2);
  EXPECT_EQ(p->Pcode, 77);
  EXPECT_EQ(p->Oid, 99);
  EXPECT_EQ(p->Okind, config.Get()->OKIND);
  EXPECT_EQ(p->Onode, config.Get()->ONODE);
  EXPECT_EQ(p->Time, 1700000000123);
  EXPECT_EQ(p->GetString("vondle.starttime"), "1700000000123");
  // The start time is also published in the process environment, under the same name and with the
  // same text as in the pack.
  EXPECT_EQ(envutil::Getenv("vondle.starttime"), "1700000000123");
  EXPECT_EQ(p->GetString("vondle.home"), dir_.path());
  EXPECT_EQ(p->GetString("vondle.oname"), "host-a-1");
  EXPECT_EQ(p->GetString("vondle.hostname"), "host-a");
  EXPECT_EQ(p->GetString("vondle.name"), "");
  EXPECT_EQ(p->GetString("vondle.pid"), std::to_string(::getpid()));
  EXPECT_EQ(p->GetString("os.arch"), "amd64");
  EXPECT_EQ(p->GetString("os.name"), "windows");
  EXPECT_EQ(p->GetString("os.productname"), "Debian GNU/Linux 12");
  EXPECT_EQ(p->GetString("os.buildnumber"), "6.1.0");
  EXPECT_EQ(p->GetString("os.cpucore"), "8");
  EXPECT_EQ(p->GetString("os.cpuvendor"), "Test CPU @ 2GHz");
  EXPECT_EQ(p->GetString("os.memory"), "17179869184");
}

TEST_F(BootInfoTest, MissingProbesGiveEmptyTexts) {
  agentconfig::StaticConfigSource config(agentconfig::ConfigFromText("", 7));
  // Only the clock and the configuration are given. Calling an empty std::function throws, so the
  // builder has to check each probe before use; a missing one yields an empty text, or 0 for the
  // figures.
  AgentInfoSources s;
  s.clock = &clock_;
  s.config = &config;
  const std::unique_ptr<pack::ParamPack> p = BuildAgentInfo(s);
  EXPECT_EQ(p->GetString("vondle.version"), "");
  EXPECT_EQ(p->GetString("os.productname"), "");
  EXPECT_EQ(p->GetString("os.cpucore"), "0");
  EXPECT_EQ(p->GetString("os.memory"), "0");
  EXPECT_EQ(p->Pcode, 0);
}

TEST_F(BootInfoTest, SentFlushedKeptAndLoggedWithoutTheCloudKey) {
  const struct { bool kic; } cases[] = {{false}, {true}};
  for (const auto& c : cases) {
    // The pass with kic true leaves the variable set in the environment, so each pass starts by
    // removing it.
    envutil::Unsetenv("CLOUD_PLATFORM");
    agentconfig::StaticConfigSource config(agentconfig::ConfigFromText("", 4));
    AgentInfoSources s = Sources(config);
    s.is_kic = [&] { return c.kic; };
    fake::RecordingSink sink;
    std::string out;
    {
      testsupport::StdoutCapture capture;
      SendAgentInfo(s, sink);
      out = capture.Text();
    }
    EXPECT_NE(out.find("[KX002]  Agent boot info\n"), std::string::npos) << out;
    EXPECT_NE(out.find("vondle.agent_buildno=b42"), std::string::npos) << out;
    // The log leaves the cloud key out in both passes, although in the second one the sent pack
    // and the kept pack both carry it as their last key.
    EXPECT_EQ(out.find("CLOUD_PLATFORM"), std::string::npos) << out;

    std::vector<fake::SentPack> sent = sink.TakePacks();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].op, fake::SinkOp::SendSecureFlush);
    EXPECT_TRUE(sent[0].flush);
    auto* p = static_cast<pack::ParamPack*>(sent[0].pack.get());
    std::vector<std::string> keys =
        WithCommon({"vondle.version", "vondle.agent_version", "vondle.agent_buildno"});
    if (c.kic) keys.push_back("CLOUD_PLATFORM");
    EXPECT_EQ(p->Keys(), keys);
    EXPECT_EQ(p->GetString("CLOUD_PLATFORM"), c.kic ? "kic" : "");
    EXPECT_EQ(envutil::Getenv("CLOUD_PLATFORM"), c.kic ? "kic" : "");

    const std::shared_ptr<const pack::ParamPack> kept = AgentBootInfo().Get();
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->Keys(), keys);
    EXPECT_EQ(kept->GetString("vondle.agent_version"), "9.9.9");
    const std::unique_ptr<pack::ParamPack> copy = AgentBootInfo().NewCopy();
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->Keys(), keys);
    // Get hands out the kept pack as shared and read-only, while NewCopy gives the caller a
    // separate object with the same keys.
    EXPECT_NE(copy.get(), kept.get());
  }
}

TEST_F(BootInfoTest, AFailedSendStillKeepsThePack) {
  agentconfig::StaticConfigSource config(agentconfig::ConfigFromText("", 3));
  AgentInfoSources s = Sources(config);
  // The holder outlives the tests, so a pack from an earlier one may still be in it. The distinct
  // name proves that the pack found below comes from this failed send.
  s.identity = [] { return BootIdentity{1, 2, "failing-send"}; };
  fake::RecordingSink sink;
  // The first call on the sink throws. The exception passes out of SendAgentInfo, so the pack must
  // be kept whether or not the sending succeeds.
  sink.FailCall(1);
  testsupport::StdoutCapture capture;
  EXPECT_THROW(SendAgentInfo(s, sink), fake::SinkFailure);
  ASSERT_TRUE(AgentBootInfo().Get());
  EXPECT_EQ(AgentBootInfo().Get()->GetString("vondle.oname"), "failing-send");
}

TEST(HostFactsTest, ReadsProcessorsModelAndMemoryThroughTheFacade) {
  testsupport::ProcessFixture fx;
  fx.os->cpus = 3;
  fx.Start();  // MemTotal 8388608 kB
  // Two processors carry a model name and the third has none; the first name found is the one
  // reported.
  fx.tree.Write("proc/cpuinfo",
                "processor\t: 0\nvendor_id\t: GenuineX\nmodel name\t: First CPU @ 3.00GHz\n\n"
                "processor\t: 1\nmodel name\t: Second CPU\n\nprocessor\t: 2\n");
  sys::Facade::Options o;
  // The facade gets raw pointers into the fixture, which is declared earlier and so is destroyed
  // after it.
  o.metrics = fx.m.get();
  o.facility = fx.facility.get();
  sys::Facade facade(std::move(o));
  const HostFacts f = ReadHostFacts(facade);
  EXPECT_EQ(f.cpu_cores, 3);
  EXPECT_EQ(f.cpu_vendor, "First CPU @ 3.00GHz");
  // MemTotal is given in kB and reported in bytes: 8388608 * 1024 = 8589934592.
  EXPECT_EQ(f.memory, int64_t{8388608} * 1024);
}

TEST(HostFactsTest, MissingFilesGiveEmptyFigures) {
  // Unlike the test above, this one neither starts the fixture nor writes cpuinfo, so the reads
  // find no files and must come back empty rather than throw.
  testsupport::ProcessFixture fx;
  sys::Facade::Options o;
  o.metrics = fx.m.get();
  o.facility = fx.facility.get();
  sys::Facade facade(std::move(o));
  testsupport::StdoutCapture capture;
  const HostFacts f = ReadHostFacts(facade);
  EXPECT_EQ(f.cpu_vendor, "");
  EXPECT_EQ(f.memory, 0);
}

}  // namespace
}  // namespace vondle::boot

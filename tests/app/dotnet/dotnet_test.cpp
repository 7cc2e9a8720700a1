#include "app/dotnet/dotnet.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <optional>

#include "app/util/logutil/logutil.h"
#include "commonlib/util/envutil/envutil.h"
#include "tests/support/app/fake_child_runner.h"
#include "tests/support/app/scratch_dir.h"
#include "tests/support/app/stdout_capture.h"

namespace vondle::dotnet {
namespace {

using vondle::testing::ScratchDir;

class EnvVar {
 public:
  EnvVar(std::string name, const std::string& value)
      : name_(std::move(name)), old_(envutil::LookupEnv(name_)) {
    envutil::Setenv(name_, value);
  }
  ~EnvVar() {
    if (old_) {
      envutil::Setenv(name_, *old_);
    } else {
      envutil::Unsetenv(name_);
    }
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// How many lines of `out` carry `code` in brackets.
int Lines(const std::string& out, const std::string& code) {
  int n = 0;
  const std::string needle = "[" + code + "]";
  for (size_t at = out.find(needle); at != std::string::npos; at = out.find(needle, at + 1)) ++n;
  return n;
}

class DotnetTest : public ::testing::Test {
 protected:
  DotnetTest() { logutil::SetLogInterval(0); }
};

constexpr const char* kFull = "[SOFTWARE\\Microsoft\\NET Framework Setup\\NDP\\v4\\Full]\n";

TEST_F(DotnetTest, FrameworkThresholds) {
  struct Row {
    uint64_t release;
    const char* version;
  };
  // Each bound, and one below it, which falls to the row beneath.
  const Row rows[] = {
      {461808, "4.7.2"}, {461308, "4.7.1"}, {460798, "4.7"},   {394802, "4.6.2"}, {394254, "4.6.1"},
      {393295, "4.6"},   {379893, "4.5.2"}, {378675, "4.5.1"}, {378389, "4.5"},
  };
  const char* below[] = {
      "4.7.1", "4.7", "4.6.2", "4.6.1", "4.6", "4.5.2", "4.5.1", "4.5", "No 4.5 or later version"};
  for (size_t i = 0; i < std::size(rows); ++i) {
    for (int minus = 0; minus <= 1; ++minus) {
      const uint64_t release = rows[i].release - static_cast<uint64_t>(minus);
      SCOPED_TRACE(release);
      const registry::MapHive hive = registry::ParseHiveText(
          std::string(kFull) + "Release=int:" + std::to_string(release) + "\n");
      vondle::testsupport::StdoutCapture out;
      EXPECT_EQ(GetDotnetVersion(hive), minus == 0 ? rows[i].version : below[i]);
      EXPECT_EQ(Lines(out.Text(), "KX7200-07"), 0);  // a low release logs nothing
    }
  }
  // 528040: the key's Version, else the failure line; one below is 4.7.2.
  const registry::MapHive with_version =
      registry::ParseHiveText(std::string(kFull) + "Release=int:528040\nVersion=4.8.09032\n");
  EXPECT_EQ(GetDotnetVersion(with_version), "4.8.09032");
  const registry::MapHive above =
      registry::ParseHiveText(std::string(kFull) + "Release=int:533325\nVersion=4.8.1\n");
  EXPECT_EQ(GetDotnetVersion(above), "4.8.1");
  const registry::MapHive below_528040 =
      registry::ParseHiveText(std::string(kFull) + "Release=int:528039\nVersion=4.8.09032\n");
  EXPECT_EQ(GetDotnetVersion(below_528040), "4.7.2");
  for (const std::string& text :
       {std::string(kFull) + "Release=int:528040\n", std::string(kFull) + "Version=4.8\n",
        std::string(kFull) + "Release=528040\n", std::string()}) {
    SCOPED_TRACE(text);
    vondle::testsupport::StdoutCapture out;
    EXPECT_EQ(GetDotnetVersion(registry::ParseHiveText(text)), "No 4.5 or later version");
    EXPECT_NE(out.Text().find("[KX7200-07] error : GetDotnetVersion, No 4.5 or later version"),
              std::string::npos);
  }
}

TEST_F(DotnetTest, TextProbesEveryBranch) {
  using Fn = std::string (*)(const registry::Hive&);
  struct Case {
    const char* name;
    Fn fn;
    const char* key;
    const char* value;
    const char* no_key_code;
    const char* no_key;
    const char* no_value_code;
    const char* no_value;
  };
  const Case cases[] = {
      {"iis", GetIISVersion, "SOFTWARE\\Microsoft\\InetStp", "VersionString", "KX7200-01",
       "IIS Not Found.", "KX7200-02", "IIS Version Not Found."},
      {"product", GetOSProductName, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion",
       "ProductName", "KX7200-03", "CurrentVersion Not Found.", "KX7200-04",
       "ProductName Not Found."},
      {"build", GetOSCurrentBuildNumber, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion",
       "CurrentBuildNumber", "KX7200-05", "CurrentVersion Not Found.", "KX7200-06",
       "CurrentBuildNumber Not Found."},
      {"trace", GetTraceVersion,
       "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Vondle .NET_is1", "DisplayVersion",
       "KX7201-01", "0.0.0.0", "KX7201-02", "0.0.0.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = std::string("[") + c.key + "]\n";
    const registry::MapHive found = registry::ParseHiveText(key + c.value + "=v1.2\n");
    const registry::MapHive no_value = registry::ParseHiveText(key + "Other=x\n");
    const registry::MapHive no_key = registry::ParseHiveText("");
    vondle::testsupport::StdoutCapture out;
    EXPECT_EQ(c.fn(found), "v1.2");
    EXPECT_EQ(c.fn(no_value), c.no_value);
    EXPECT_EQ(c.fn(no_key), c.no_key);
    EXPECT_EQ(c.fn(no_key), c.no_key);
    const std::string log = out.Text();
    EXPECT_EQ(Lines(log, c.no_value_code), 1);
    EXPECT_EQ(Lines(log, c.no_key_code), 2);  // one per call, never dropped
  }
  vondle::testsupport::StdoutCapture out;
  GetIISVersion(registry::ParseHiveText(""));
  EXPECT_NE(out.Text().find("[KX7200-01] error : GetIISVersion, IIS Not Found\n"),
            std::string::npos);
}

TEST_F(DotnetTest, ProbesUseTheProcessHive) {
  const ScratchDir dir;
  const std::string file =
      dir.Write("hive.txt", "[SOFTWARE\\Microsoft\\InetStp]\nVersionString=10.0\n" +
                                std::string(kFull) + "Release=int:394254\n");
  {
    const EnvVar var("VONDLE_REGISTRY_FILE", file);
    EXPECT_EQ(GetIISVersion(), "10.0");
    EXPECT_EQ(GetDotnetVersion(), "4.6.1");
    EXPECT_EQ(GetOSProductName(), "CurrentVersion Not Found.");
  }
  const EnvVar none("VONDLE_REGISTRY_FILE", "");
  EXPECT_EQ(GetIISVersion(), "IIS Not Found.");
  EXPECT_EQ(GetTraceVersion(), "0.0.0.0");
  EXPECT_EQ(GetDotnetVersion(), "No 4.5 or later version");
  EXPECT_NE(GetOSCurrentBuildNumber(), "CurrentVersion Not Found.");
}

TEST_F(DotnetTest, RuntimeVersionFromInfoOutput) {
  struct Case {
    const char* name;
    const char* output;
    const char* want;
  };
  const Case cases[] = {
      {"host version",
       ".NET SDK:\n Version:   8.0.100\n Commit: abc\n\nHost:\n  Version:      8.0.0\n", "8.0.0"},
      {"first matching line", "Runtime Environment:\n  Version:    8.0.100\n  Version: 7.0.1\n",
       "8.0.100"},
      {"line without a version is passed over", "  Version: unknown\n  Version: 6.0.25\n",
       "6.0.25"},
      {"one blank is not enough", " Version: 8.0.100\n", "Not Found"},
      {"first match of the line", "  Version 10.20.300 and 1.2.3", "10.20.300"},
      {"digits capped", "  Version 123.4.5678\n", "23.4.567"},
      {"empty", "", "Not Found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseDotnetInfo(c.output), c.want);
  }
}

TEST_F(DotnetTest, RuntimeVersionRunsTheNamedProgram) {
  const ScratchDir dir;
  const std::string stub = dir.Write(
      "dotnet",
      "#!/bin/sh\n[ \"$1\" = --info ] || exit 7\n"
      "printf '.NET SDK:\\n Version:           8.0.100\\n\\nHost:\\n  Version:      8.0.0\\n'\n"
      "echo '  Version: 9.9.9' >&2\nexit 1\n");
  ::chmod(stub.c_str(), 0755);
  {
    const EnvVar bin("VONDLE_DOTNET_BIN", stub);
    EXPECT_EQ(GetDotnetRuntimeVersion(), "8.0.0");
  }
  {
    const EnvVar bin("VONDLE_DOTNET_BIN", dir / "absent");
    EXPECT_EQ(GetDotnetRuntimeVersion(), "Not Found");
  }
  const EnvVar unset("VONDLE_DOTNET_BIN", " ");
  vondle::testing::FakeChildRunner fake;
  fake.Answer("/usr/bin/dotnet --info", "Host:\n  Version: 8.0.1\n");
  EXPECT_EQ(GetDotnetRuntimeVersion(fake), "8.0.1");
  const std::vector<process::RunRequest> reqs = fake.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].time_limit, std::chrono::milliseconds(10000));
}

TEST_F(DotnetTest, ModuleLinesAndTheFullQueue) {
  ModuleDependencyQueue q(kModuleDependencyCapacity);
  SendModuleDependency({"System.Web 4.0.0.0", "Newtonsoft.Json 13.0.1 extra", "lonely"}, q);
  const ModuleDependencyPtr first = q.GetNoWait();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->Modules, (std::map<std::string, std::string>{{"System.Web", "4.0.0.0"},
                                                                {"Newtonsoft.Json", "13.0.1"}}));
  SendModuleDependency({"a 1", "a 2", "b  3"}, q);
  EXPECT_EQ(q.GetNoWait()->Modules, (std::map<std::string, std::string>{{"a", "2"}, {"b", ""}}));

  for (int i = 0; i < 101; ++i) SendModuleDependency({"m" + std::to_string(i) + " 1"}, q);
  EXPECT_EQ(q.Size(), 100);
  const std::map<std::string, std::string> all =
      CollectModuleDependencies(q, std::chrono::milliseconds(50));
  EXPECT_EQ(all.size(), 100u);
  EXPECT_EQ(all.count("m99"), 1u);
  EXPECT_EQ(all.count("m100"), 0u);  // the 101st was dropped
  EXPECT_EQ(ModuleDependencyChan().GetCapacity(), 100);
}

TEST_F(DotnetTest, CollectWaitsTheWholeDefaultWindow) {
  SendModuleDependency({"early 1.0"});
  const auto t0 = std::chrono::steady_clock::now();
  const std::map<std::string, std::string> got = CollectModuleDependencies();
  const auto took =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
          .count();
  EXPECT_EQ(got, (std::map<std::string, std::string>{{"early", "1.0"}}));
  EXPECT_GE(took, 2990);
  EXPECT_LT(took, 4000);
}

}  // namespace
}  // namespace vondle::dotnet

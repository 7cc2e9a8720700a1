/*
 * Checks how names are built from patterns such as {type}-{ip2}, and how the parameters behind the
 * placeholders are set, replaced and cleared. The parameters are shared state: SetParam, SetIp,
 * SetDocker and SetIps store them, and GetParam and MakeOname read them back. The fixture
 * therefore clears them and sets its own environment variable around each test, so that no test
 * depends on another. MeterIP is tested without the fixture, since its results here follow from
 * the argument alone.
 */
#include "app/util/oidutil/oidutil.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <string>

#include "commonlib/util/envutil/envutil.h"

namespace vondle::oidutil {
namespace {

// Base-32 CRC-32 texts, computed apart from the agent's hash code.
constexpr const char* kCrcNone = "x1vp006f";    // "none"
constexpr const char* kCrcNoneIp = "x13mm0qm";  // "noneIP"
constexpr const char* kCrcIps = "z4s0bpp";      // "10.0.0.5,10.0.0.6"
constexpr const char* kEnvName = "VONDLE_OIDUTIL_TEST_VALUE";

class OidutilTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ClearParams();
    envutil::Setenv(kEnvName, "envval");
  }
  void TearDown() override {
    ClearParams();
    envutil::Unsetenv(kEnvName);
  }
};

TEST_F(OidutilTest, BuildsNamesFromPatterns) {
  const std::string pid = std::to_string(::getpid());
  const struct {
    const char* what;
    const char* type;
    const char* process;  // null: not set
    const char* pattern;
    std::string want;
  } cases[] = {
      {"PHP default", "PHP", "P", "{type}-{ip2}-{ip3}-{process}-{docker}-{ips}",
       std::string("PHP-30-40-P-") + kCrcNone + "-" + kCrcIps},
      {".NET without a process name", ".Net", nullptr, "{type}-{ip2}-{ip3}-{process}",
       ".Net-30-40-{process}"},
      {"environment and pid", ".Net", nullptr, "{env.VONDLE_OIDUTIL_TEST_VALUE}-{pid}",
       "envval-" + pid},
      {"unknown placeholder stays", "PHP", "P", "{type}-{nosuch}-{ip0}", "PHP-{nosuch}-10"},
      {"unset variable stays", "PHP", "P", "{env.VONDLE_OIDUTIL_UNSET}",
       "{env.VONDLE_OIDUTIL_UNSET}"},
      {"env. alone is a parameter name", "PHP", "P", "{env.}", "{env.}"},
      {"repeats all replaced", "PHP", "P", "{ip0}.{ip0}/{type}", "10.10/PHP"},
      {"key trimmed, blanks kept when unresolved", "PHP", "P", "{ type }{ none }", "PHP{ none }"},
      {"unclosed brace is literal", "PHP", "P", "{type}-{ip1", "PHP-{ip1"},
      {"values are not scanned again", "PHP", "{pid}", "{process}", "{pid}"},
      {"no placeholders", "PHP", "P", "plain-name", "plain-name"},
      {"empty pattern", "PHP", "P", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // SetUp runs once for the whole table, so each case has to clear for itself: the .NET case
    // sets no process and would otherwise find the "P" of the case before it.
    ClearParams();
    SetIp("10.20.30.40");
    SetParam("type", c.type);
    if (c.process != nullptr) SetParam("process", c.process);
    SetDocker("");
    SetIps(" 10.0.0.5,10.0.0.6 ");
    EXPECT_EQ(MakeOname(c.pattern), c.want);
  }
}

TEST_F(OidutilTest, SetIpForgetsPartsOfALongerAddress) {
  SetIp("10.20.30.40");
  EXPECT_EQ(GetParam("ip3"), "40");
  // Two parts replace four: ip0 and ip1 are overwritten, while ip2 and ip3 must go, or 30 and 40
  // of the old address would turn up in the next name.
  SetIp("5.6");
  EXPECT_EQ(GetParam("ip0"), "5");
  EXPECT_EQ(GetParam("ip1"), "6");
  EXPECT_EQ(MakeOname("{ip0}-{ip2}-{ip3}"), "5-{ip2}-{ip3}");
  // Not dotted IPv4 at all: its "."-separated parts, empty ones included.
  SetIp("host..name");
  // The split gives "host", "" and "name"; the empty middle part counts as unresolved, so {ip1}
  // stays in the text.
  EXPECT_EQ(MakeOname("{ip0}|{ip1}|{ip2}"), "host|{ip1}|name");
}

TEST_F(OidutilTest, DockerAndIpsFallBackForBlankText) {
  SetDocker("   ");
  SetIps("");
  EXPECT_EQ(GetParam("docker"), kCrcNone);
  EXPECT_EQ(GetParam("ips"), kCrcNoneIp);
  SetIps("10.0.0.5,10.0.0.6\n");
  EXPECT_EQ(GetParam("ips"), kCrcIps);
}

TEST(MeterIPTest, EightLowerCaseHexDigitsOfTheUnsignedId) {
  // The sign bit is printed like the other bits, so -1 gives eight f's, and small values are
  // padded: 10 becomes seven zeros and an a.
  EXPECT_EQ(MeterIP(-1), "ffffffff");
  EXPECT_EQ(MeterIP(0), "00000000");
  EXPECT_EQ(MeterIP(10), "0000000a");
  EXPECT_EQ(MeterIP(INT_MIN), "80000000");
  EXPECT_EQ(MeterIP(0x7ABCDEF0), "7abcdef0");
}

}  // namespace
}  // namespace vondle::oidutil

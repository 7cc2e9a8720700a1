/*
 * Checks what SetValues does to the configuration file on disk: a test writes the text in a
 * scratch environment, builds a store on it, sets values and reads the text back. One table covers
 * local callers, with separators, escapes, line ends and key prefixes; another covers the server,
 * whose keys and values pass a narrower filter. The remaining tests deal with what surrounds the
 * text, such as the reload that follows, a file that is absent or does not parse, and the file's
 * mode, owner and links.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "app/agent/config/config_store.h"
#include "commonlib/util/dateutil/clock.h"
#include "tests/support/app/config_env.h"

namespace vondle::agentconfig {
namespace {

using Values = std::map<std::string, std::string>;

// before and after hold the complete file text, so a case also fails when a comment, separator or
// line end changes unexpectedly. type reaches the store as its -t argument and decides the key
// prefix.
struct RewriteCase {
  const char* name;
  int32_t type;
  std::string before;
  Values values;
  std::string after;
};

TEST(SetValuesTest, LocalRewrites) {
  // A real change also normalizes untouched lines: setting b to 3 in "a=1\r\nb=2\r\n" gives
  // "a=1\nb=3\n", while a blank value changes nothing and leaves "\r\n" alone. Refusal works per
  // key, so the last case drops six bad keys and still appends c=2. For type 4 the key looked up
  // is the prefixed one: accesskey=old does not match vondle.accesskey, so it stays and a new line
  // is appended, whereas extension is written without a prefix.
  const std::vector<RewriteCase> cases = {
      {"value in place, comment kept",
       7,
       "profile_basetime = 500\n# comment = x\n",
       {{"profile_basetime", "300"}},
       "profile_basetime=300\n# comment = x\n"},
      {"new key appended",
       7,
       "profile_basetime = 500\n",
       {{"new_key", "x"}},
       "profile_basetime = 500\nnew_key=x\n"},
      {"blank value keeps the line and its value",
       7,
       "profile_basetime = 500\n",
       {{"profile_basetime", ""}},
       "profile_basetime = 500\n"},
      {"blank value keeps a line with a second =", 7, "a = x=y\r\n", {{"a", "  "}}, "a = x=y\r\n"},
      {"blank value adds no key", 7, "a=1\n", {{"b", ""}}, "a=1\n"},
      {"line ends become line feeds", 7, "a=1\r\nb=2\r\n", {{"b", "3"}}, "a=1\nb=3\n"},
      {"continuation lines replaced", 7, "a=1,\\\n   2\nb=2\n", {{"a", "3"}}, "a=3\nb=2\n"},
      {"other separator replaced in place",
       7,
       "a : 1\nb 2\n",
       {{"a", "9"}, {"b", "8"}},
       "a=9\nb=8\n"},
      {"share path written with doubled backslashes",
       7,
       "",
       {{"p", "\\\\srv\\share"}},
       "p=\\\\\\\\srv\\\\share\n"},
      {"reference written as given", 7, "", {{"p", "${HOME}/x"}}, "p=${HOME}/x\n"},
      {"type 4 prefixes",
       4,
       "accesskey=old\n",
       {{"accesskey", "k4"}, {"extension", "e"}},
       "accesskey=old\nvondle.accesskey=k4\nextension=e\n"},
      {"type 4 key already prefixed",
       4,
       "vondle.name=a\n",
       {{"vondle.name", "b"}},
       "vondle.name=b\n"},
      {"type 21 prefixes", 21, "", {{"license", "l"}}, "ombrelvix.license=l\n"},
      {"line feed in a value refused", 7, "a=1\n", {{"a", "1\nshutdown=true"}}, "a=1\n"},
      {"carriage return in a value refused", 7, "a=1\n", {{"a", "2\rshutdown=true"}}, "a=1\n"},
      {"leading blank refused", 7, "a=1\n", {{"a", " 2"}}, "a=1\n"},
      {"control character refused", 7, "a=1\n", {{"a", "2\x01"}}, "a=1\n"},
      {"bad keys refused, good ones written",
       7,
       "a=1\n",
       {{"a b", "1"},
        {"a=b", "1"},
        {"a:b", "1"},
        {"#a", "1"},
        {"a!", "1"},
        {"a\nb", "1"},
        {"c", "2"}},
       "a=1\nc=2\n"},
  };
  for (const RewriteCase& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ConfigEnv env;
    env.WriteConf(c.before);
    // The file has to exist by now, since SetValues does not create one. Cases with an empty
    // before text still get their line because an empty file is enough.
    ConfigStore store(env.Options({"vondle", "-t", std::to_string(c.type)}));
    store.SetValues(c.values, Origin::kLocal);
    EXPECT_EQ(env.ReadConf(), c.after);
  }
}

// What the rewrite writes, the reload reads back.
TEST(SetValuesTest, WrittenValuesReadBack) {
  testing::ConfigEnv env;
  dateutil::ManualClock clock;
  env.WriteConf("object_name = old\n", 100);
  ConfigStore store(env.Options({"vondle"}, &clock));
  // Each backslash is doubled in the file and halved again by the loader, so \\srv\share is stored
  // as \\\\srv\\share and comes back unchanged. The ${P} reference goes into the file as plain
  // text.
  store.SetValues({{"object_name", "\\\\srv\\share"}, {"trace_ignore_url_prefix", "${P}/s"}},
                  Origin::kLocal);
  // P gets its value after the write and before the reload, so /env/s shows that the reference is
  // resolved at load time.
  env.Set("P", "/env");
  // The file is looked at again only 3000 ms after the last check; without this step the old
  // object_name would remain.
  clock.Advance(3000);
  store.Reload();
  EXPECT_EQ(store.Get()->ObjectName, "\\\\srv\\share");
  EXPECT_EQ(store.Get()->TraceIgnoreUrlPrefix, "/env/s");
}

TEST(SetValuesTest, MissingFileIsNotCreated) {
  testing::ConfigEnv env;
  ConfigStore store(env.Options({"vondle"}));
  store.SetValues({{"object_name", "x"}}, Origin::kLocal);
  EXPECT_TRUE(env.Files().empty());
}

TEST(SetValuesTest, UnparsableFileIsLeftAlone) {
  testing::ConfigEnv env;
  env.WriteConf("a=\\u12\n");
  ConfigStore store(env.Options({"vondle"}));
  store.SetValues({{"object_name", "x"}}, Origin::kLocal);
  EXPECT_EQ(env.ReadConf(), "a=\\u12\n");
}

// A newly created file takes its ids and mode from the process, so a rewrite by replacement has to
// carry over mode, owner and group. Losing 0600 could let other users read the access key.
TEST(SetValuesTest, ModeAndOwnerKeptNoTemporaryLeft) {
  testing::ConfigEnv env;
  env.WriteConf("accesskey=secret\n");
  ASSERT_EQ(::chmod(env.ConfPath().c_str(), 0600), 0);
  // Giving a file to another user needs root, so the ids 4242 and 4343 are tried only then;
  // otherwise the comparison with before covers the ids the file already had.
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(env.ConfPath().c_str(), 4242, 4343), 0);
  }
  struct stat before {};
  ASSERT_EQ(::stat(env.ConfPath().c_str(), &before), 0);
  ConfigStore store(env.Options({"vondle"}));
  store.SetValues({{"object_name", "x"}}, Origin::kLocal);
  struct stat after {};
  ASSERT_EQ(::stat(env.ConfPath().c_str(), &after), 0);
  EXPECT_EQ(env.ReadConf(), "accesskey=secret\nobject_name=x\n");
  EXPECT_EQ(after.st_mode & 07777, 0600u);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_gid, before.st_gid);
  if (root) {
    EXPECT_EQ(after.st_uid, 4242u);
    EXPECT_EQ(after.st_gid, 4343u);
  }
  // A rename puts the new inode under the name in one step, so a concurrent reader gets the old
  // text or the new, not a half-written one.
  EXPECT_NE(after.st_ino, before.st_ino) << "replaced by rename, not truncated in place";
  EXPECT_EQ(env.Files(), std::vector<std::string>{"vondle.conf"});
}

TEST(SetValuesTest, SymbolicLinkIsFollowed) {
  testing::ConfigEnv env;
  const std::string real_dir = env.Dir() + "/etc";
  ASSERT_EQ(::mkdir(real_dir.c_str(), 0755), 0);
  const std::string real = real_dir + "/real.conf";
  // The relative target is resolved from the folder holding the link, not from the working
  // directory. A rename onto the link's own name would replace the link and leave real.conf stale.
  ASSERT_EQ(::symlink("etc/real.conf", env.ConfPath().c_str()), 0);
  FILE* f = std::fopen(real.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs("a=1\n", f);
  std::fclose(f);
  ConfigStore store(env.Options({"vondle"}));
  store.SetValues({{"a", "2"}}, Origin::kLocal);
  struct stat st {};
  // lstat looks at the link itself; stat would follow it, and S_ISLNK would be false.
  ASSERT_EQ(::lstat(env.ConfPath().c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(env.ReadConf(), "a=2\n");
}

struct OriginCase {
  const char* name;
  int32_t type;
  std::string key;
  std::string value;
  std::string written;  // the appended line, empty when refused
};

// The server's values: only remote-settable record keys, in any of their
// forms, and never a value that reaches the environment.
TEST(SetValuesTest, ServerOrigin) {
  // The line written can differ from the key sent: OBJECT_NAME becomes object_name. Neither case
  // nor prefix gets round a refusal, so VONDLE.ACCESSKEY is turned down like accesskey, which a
  // local caller may set. ${...} is refused in object_name and log_keep_days alike, while {env.X}
  // is refused in the name keys, even with a blank such as U+3000 after the brace, yet passes in
  // trace_ignore_url_prefix.
  const std::vector<OriginCase> cases = {
      {"name", 7, "object_name", "web-1", "object_name=web-1"},
      {"upper case", 7, "OBJECT_NAME", "web-1", "object_name=web-1"},
      {"switch", 7, "transaction_enabled", "false", "transaction_enabled=false"},
      {"vondle.name for type 4", 4, "vondle.name", "n4", "vondle.name=n4"},
      {"vondle.name upper case for type 4", 4, "VONDLE.NAME", "n4", "vondle.name=n4"},
      {"prefixed form for type 4", 4, "vondle.object_name", "o4", "vondle.object_name=o4"},
      {"server address", 4, "vondle.server.host", "10.0.0.9", "vondle.server.host=10.0.0.9"},
      {"prefixed form for type 21", 21, "ombrelvix.object_name", "o21",
       "ombrelvix.object_name=o21"},
      {"braces elsewhere", 7, "trace_ignore_url_prefix", "{env.X}",
       "trace_ignore_url_prefix={env.X}"},
      {"access key", 7, "accesskey", "k", ""},
      {"license", 7, "license", "k", ""},
      {"access key upper case", 7, "ACCESSKEY", "k", ""},
      {"access key prefixed for type 4", 4, "vondle.accesskey", "k", ""},
      {"access key prefixed, upper case", 4, "VONDLE.ACCESSKEY", "k", ""},
      {"license prefixed for type 21", 21, "ombrelvix.license", "k", ""},
      {"cipher", 7, "cypher_level", "0", ""},
      {"socket", 7, "net_udp_port", "6601", ""},
      {"profiling address", 7, "pprof_http_address", "0.0.0.0:80", ""},
      {"command", 7, "oss_log_command_start", "sh -c id", ""},
      {"command, prefixed for type 4", 4, "vondle.oss_sbom_command_restart", "x", ""},
      {"config path", 7, "oss_log_config_path", "/etc/passwd", ""},
      {"process path", 7, "oss_log_process_path", "/bin/sh", ""},
      {"counter definition file", 7, "perfcounter_jason_path", "/tmp/x.json", ""},
      {"watched files", 7, "logsink.files", "/etc/shadow", ""},
      {"library path", 7, "logsink_zip_libpath", "/tmp/x.so", ""},
      {"llm credential", 7, "llm_license", "k", ""},
      {"llm credential upper case", 7, "LLM_ACCESSKEY", "k", ""},
      {"pack protection", 7, "encrypt_level", "0", ""},
      {"file command gate", 7, "oss_enabled", "true", ""},
      {"file read size", 7, "oss_config_file_read_max", "99999999", ""},
      {"profiling switch", 7, "pprof_http_enabled", "true", ""},
      {"socket file", 7, "unix_socket", "/tmp/s", ""},
      {"socket switch", 7, "unix_socket_enabled", "true", ""},
      {"listener host", 7, "net_udp_host", "0.0.0.0", ""},
      {"llm listener port", 7, "llm_net_udp_port", "1", ""},
      {"forwarder address", 7, "net_ipc_host", "0.0.0.0", ""},
      {"otel port", 7, "otel_http_server_port", "80", ""},
      {"telegraf port", 7, "telegraf_tcp_port", "80", ""},
      {"metadata address", 7, "cloud_metadata_url", "http://10.0.0.1/", ""},
      {"process name is not a path", 7, "oss_log_process", "fluent-bit",
       "oss_log_process=fluent-bit"},
      {"held-only key", 7, "web_static_content_extensions", "js",
       "web_static_content_extensions=js"},
      {"section key", 7, "stat_enabled", "false", "stat_enabled=false"},
      {"server list of type 20", 20, "ombrelvix.server.host", "h", "ombrelvix.server.host=h"},
      {"unknown key", 7, "no_such_key", "1", ""},
      {"extension", 4, "extension", "x", ""},
      {"other type's prefix", 4, "ombrelvix.object_name", "x", ""},
      {"reference", 7, "object_name", "${HOME}", ""},
      {"reference in any key", 7, "log_keep_days", "${DAYS}", ""},
      {"environment pattern in object_name", 7, "object_name", "a-{env.HOME}", ""},
      {"environment pattern in vondle.name", 4, "vondle.name", "{ENV.SECRET}", ""},
      {"environment pattern in auto_oname_prefix", 7, "auto_oname_prefix", "{env.X}", ""},
      {"environment pattern, prefixed name key", 4, "vondle.auto_oname_prefix", "{env.X}", ""},
      {"environment pattern, blank inside", 7, "auto_oname_prefix", "{ env.X}", ""},
      {"environment pattern, Unicode blank inside", 7, "object_name", "{\u3000env.X}", ""},
      {"braces without environment", 7, "auto_oname_prefix", "{ pid }",
       "auto_oname_prefix={ pid }"},
  };
  for (const OriginCase& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ConfigEnv env;
    // The start line makes a refusal visible as an unchanged file. The file must exist, or an
    // accepted value would not be written either.
    env.WriteConf("# start\n");
    ConfigStore store(env.Options({"vondle", "-t", std::to_string(c.type)}));
    store.SetValues({{c.key, c.value}}, Origin::kServer);
    EXPECT_EQ(env.ReadConf(), c.written.empty() ? "# start\n" : "# start\n" + c.written + "\n");
  }
}

}  // namespace
}  // namespace vondle::agentconfig

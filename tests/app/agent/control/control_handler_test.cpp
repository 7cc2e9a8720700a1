#include "app/agent/control/control_handler.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/agent/config/config_store.h"
#include "app/util/oidutil/oidutil.h"
#include "commonlib/config/properties.h"
#include "commonlib/lang/pack/pack_util.h"
#include "commonlib/lang/topology/node.h"
#include "commonlib/lang/value/basic_values.h"
#include "commonlib/util/envutil/envutil.h"
#include "platform/process/child_runner.h"
#include "tests/app/agent/control/control_fixture.h"
#include "tests/support/app/config_env.h"

namespace vondle::control {
namespace {

using testing::ControlFixture;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool Exists(const std::string& path) { return std::filesystem::exists(path); }

std::shared_ptr<value::MapValue> MapOf(const pack::ParamPack& p, std::string_view key) {
  return p.GetMap(key);
}

TEST(ControlAnswerTest, Ids) {
  struct Case {
    const char* name;
    int32_t id;
    int64_t request;
    int64_t response;
    int64_t want_request;
    int64_t want_response;
  };
  const Case cases[] = {
      {"request becomes response", 9, 7, 0, 0, 7},
      {"request 0 stays", 9, 0, 5, 0, 5},
      {"known command, request 7", AGENT_STAT, 7, 0, 0, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ControlFixture f;
    auto p = ControlFixture::Req(c.id, c.request);
    p->Response = c.response;
    p->Time = 1234;
    p->PutString("x", "y");
    auto a = f.Run(std::move(p));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->Id, c.id);
    EXPECT_EQ(a->Request, c.want_request);
    EXPECT_EQ(a->Response, c.want_response);
    EXPECT_EQ(a->GetString("x"), "y");
    EXPECT_EQ(a->Time, 1234);
  }
  // An unknown id is echoed with its own map, nothing added.
  ControlFixture f;
  auto p = ControlFixture::Req(9);
  p->PutString("a", "b");
  auto a = f.Run(std::move(p));
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->Keys(), std::vector<std::string>{"a"});
}

TEST(MaskTest, Values) {
  EXPECT_EQ(MaskValue(""), "****");
  EXPECT_EQ(MaskValue("12345678"), "****");
  EXPECT_EQ(MaskValue("123456789"), "1234****");
  for (const char* k : {"accesskey", "license", "llm_accesskey", "llm_license", "VONDLE.ACCESSKEY",
                        "db_password", "client_secret", "api_Token"}) {
    EXPECT_TRUE(IsSecretConfigKey(k)) << k;
  }
  for (const char* k : {"object_name", "access", "net_udp_port"}) {
    EXPECT_FALSE(IsSecretConfigKey(k)) << k;
  }
  for (const char* n : {"AWS_SECRET_ACCESS_KEY", "github_token", "PGPASSWORD", "MYSQL_PWD",
                        "aws_credential_file", "Vondle_License", "HTTP_AUTH", "api_key"}) {
    EXPECT_TRUE(IsSecretEnvName(n)) << n;
  }
  for (const char* n : {"PATH", "HOME", "LANG"}) EXPECT_FALSE(IsSecretEnvName(n)) << n;
}

TEST(ConfigureGetTest, KeyForm) {
  ControlFixture f;
  std::ofstream(f.ConfPath()) << "# comment=1\n"
                                 "OID=3\n"
                                 "my_OID_x=4\n"
                                 "path=a\\\\b\n"
                                 "accesskey=abcdefghijkl\n"
                                 "db_password=short\n"
                                 "app_process_name=web\n";
  auto a = f.Run(ControlFixture::Req(CONFIGURE_GET));
  ASSERT_NE(a, nullptr);
  const std::vector<std::string> want = {"path", "accesskey", "db_password", "app_process_name"};
  EXPECT_EQ(a->Keys(), want);
  EXPECT_EQ(a->GetString("path"), "a\\\\b");  // one backslash in the record, two sent
  EXPECT_EQ(a->GetString("accesskey"), "abcd****");
  EXPECT_EQ(a->GetString("db_password"), "****");
  EXPECT_EQ(a->GetString("app_process_name"), "web");
}

TEST(ConfigureGetTest, MissingFileIsNotAnswered) {
  ControlFixture f;
  EXPECT_EQ(f.Run(ControlFixture::Req(CONFIGURE_GET)), nullptr);
}

TEST(ConfigureGetTest, TextMasksLineByLine) {
  ControlFixture f;
  std::ofstream(f.ConfPath()) << "a = 1\r\n"
                                 "accesskey = abcdefghijkl\r\n"
                                 "# accesskey=commented\n"
                                 "llm_license=x\\\n"
                                 "   continued-secret-part\n"
                                 "tail : kept";
  auto p = ControlFixture::Req(CONFIGURE_GET);
  p->PutString("config_type", "text");
  auto a = f.Run(std::move(p));
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->GetString("contents"),
            "a = 1\r\n"
            "accesskey=abcd****\r\n"
            "# accesskey=comm****\n"
            "llm_license=xcon****\n"
            "tail : kept");
  EXPECT_FALSE(a->table.ContainsKey("error"));
}

// A commented-out secret leaks as surely as a live one: comments that read
// as a secret entry once their markers are taken away are masked the same
// way, markers kept; other comments pass as they are.
TEST(ConfigureGetTest, TextMasksCommentedSecrets) {
  struct Case {
    const char* line;
    const char* want;
  };
  const Case cases[] = {
      {"#license=abcdefghijk", "#license=abcd****"},
      {"# accesskey=commented", "# accesskey=comm****"},
      {"  ! vondle.accesskey : ABCDEFGHIJKL", "  ! vondle.accesskey=ABCD****"},
      {"## db_password short", "## db_password=****"},
      {"#\tllm_accesskey=\\u12zz-and-more", "#\t****"},
      {"#api_Token=", "#api_Token=****"},
      {"# the license key goes below", "# the license key goes below"},
      {"# object_name=web-1", "# object_name=web-1"},
      {"#", "#"},
      {"#!", "#!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    ControlFixture f;
    std::ofstream(f.ConfPath()) << "a=1\r\n" << c.line << "\r\nb=2\n";
    auto p = ControlFixture::Req(CONFIGURE_GET);
    p->PutString("config_type", "text");
    auto a = f.Run(std::move(p));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->GetString("contents"), std::string("a=1\r\n") + c.want + "\r\nb=2\n");
  }
}

TEST(SetConfigTest, MapRefusals) {
  const char* refused[] = {
      "oss_log_command_restart",
      "oss_log_config_path",
      "accesskey",
      "pprof_http_address",
      "unix_socket",
      "net_udp_host",
      "no_such_key",
      "OSS_LOG_COMMAND_RESTART",
      "vondle.accesskey",
      "ACCESSKEY",
      "extension",
  };
  ControlFixture f;
  auto p = ControlFixture::Req(SET_CONFIG);
  auto m = std::make_shared<value::MapValue>();
  for (const char* k : refused) m->PutString(k, "x");
  m->PutString("app_process_name", "${HOME}");
  m->PutString("object_name", "{env.VONDLE_ACCESSKEY}");
  m->PutString("OBJECT_NAME", "pre{ENV.VONDLE_ACCESSKEY}");
  m->PutString("profile_basetime", "300");
  m->PutLong("profile_step_max_count", 5);  // not a text: written as empty
  p->Put("config", m);
  auto a = f.Run(std::move(p));
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(f.set_values.size(), 1u);
  const std::map<std::string, std::string> want = {{"profile_basetime", "300"},
                                                   {"profile_step_max_count", ""}};
  EXPECT_EQ(f.set_values[0], want);
  const std::string err = a->GetString("error");
  for (const char* k : refused) EXPECT_NE(err.find(k), std::string::npos) << k;
  for (const char* k : {"app_process_name", "object_name", "OBJECT_NAME"}) {
    EXPECT_NE(err.find(k), std::string::npos) << k;
  }
}

// The object-name patterns trim blanks, Unicode ones too, inside the
// braces: each of these reads the environment and must be refused.
TEST(SetConfigTest, NamePatternsReachingTheEnvironmentAreRefused) {
  ::setenv("VONDLE_CONTROL_TEST_SECRET", "s3cr3t", 1);
  const char* disguised[] = {
      "{ env.VONDLE_CONTROL_TEST_SECRET}",
      "{\tenv.VONDLE_CONTROL_TEST_SECRET }",
      "a{\xC2\xA0"
      "env.VONDLE_CONTROL_TEST_SECRET}b",
      "{\xE3\x80\x80"
      "env.VONDLE_CONTROL_TEST_SECRET}",
  };
  for (const char* v : disguised) {
    SCOPED_TRACE(v);
    ASSERT_NE(oidutil::MakeOname(v).find("s3cr3t"), std::string::npos);
    for (const char* key : {"auto_oname_prefix", "object_name", "vondle.name"}) {
      EXPECT_NE(ServerRefusal(key, v, 7), nullptr) << key;
    }
  }
  for (const char* v : {"{pid}-{ip2}", "agent", "{ en v.X}"}) {
    EXPECT_EQ(ServerRefusal("auto_oname_prefix", v, 7), nullptr) << v;
  }
  ::unsetenv("VONDLE_CONTROL_TEST_SECRET");
}

TEST(SetConfigTest, MapNotAMapWritesNothing) {
  ControlFixture f;
  auto p = ControlFixture::Req(SET_CONFIG);
  p->PutString("config", "profile_basetime=1");
  auto a = f.Run(std::move(p));
  ASSERT_NE(a, nullptr);
  EXPECT_TRUE(f.set_values.empty());
}

// Through the store: a blank value keeps its line, refused keys never reach
// the file.
TEST(SetConfigTest, MapThroughStore) {
  vondle::testing::ConfigEnv env;
  env.WriteConf("app_process_name=old\naccesskey=mine\n");
  agentconfig::ConfigStore store(env.Options({"vondle"}));
  ControlFixture f;
  ControlSeams s = f.Seams();
  s.conf_file = [&] { return store.GetConfFile(); };
  s.set_values = [&](const std::map<std::string, std::string>& v) {
    store.SetValues(v, agentconfig::Origin::kServer);
  };
  auto p = ControlFixture::Req(SET_CONFIG);
  auto m = std::make_shared<value::MapValue>();
  m->PutString("app_process_name", "");
  m->PutString("accesskey", "theirs");
  m->PutString("profile_basetime", "300");
  p->Put("config", m);
  ASSERT_NE(f.Run(std::move(p), std::move(s)), nullptr);
  EXPECT_EQ(env.ReadConf(), "app_process_name=old\naccesskey=mine\nprofile_basetime=300\n");
}

TEST(SetConfigTest, TextKeepsTheFilesLines) {
  ControlFixture f;
  const std::string before =
      "accesskey=SECRET-ORIGINAL\n"
      "oss_log_command_restart=safe\n"
      "net_udp_host = 127.0.0.1\n"
      "app_process_name=old\n";
  std::ofstream(f.ConfPath()) << before;
  auto p = ControlFixture::Req(SET_CONFIG);
  p->PutString("config_type", "text");
  p->PutString("contents",
               "# from the server\n"
               "\n"
               "oss_log_command_re\\u0073tart=rm -rf /\n"
               "app_process_name=new,\\\n"
               "    continued\n"
               "extension=evil\n"
               "accesskey=SECR****\n"
               "unix_socket=/tmp/a\\\n"
               "  b\n"
               "profile_basetime=${HOME}\n");
  auto a = f.Run(std::move(p));
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(ReadAll(f.ConfPath()),
            "# from the server\n"
            "\n"
            "oss_log_command_restart=safe\n"
            "app_process_name=new,\\\n"
            "    continued\n"
            "accesskey=SECRET-ORIGINAL\n"
            "net_udp_host = 127.0.0.1\n");
  const std::string err = a->GetString("error");
  for (const char* k :
       {"oss_log_command_restart", "extension", "unix_socket", "profile_basetime"}) {
    EXPECT_NE(err.find(k), std::string::npos) << k;
  }
  // A masked value sent back is kept, not refused.
  EXPECT_EQ(err.find("accesskey"), std::string::npos);
}

// A server entry whose last line ends in a continuation must not swallow
// the file's kept lines after it: that would drop a line the server cannot
// change and expose a secret in the value of a key the answer shows.
TEST(SetConfigTest, TextDanglingContinuationKeepsTheFilesLines) {
  const char* cases[] = {
      "app_process_name=x\\",
      "app_process_name=x\\\n",
      "app_process_name=x\\\r\n",
      "accesskey=y\napp_process_name=x\\",
  };
  for (const char* contents : cases) {
    SCOPED_TRACE(contents);
    ControlFixture f;
    std::ofstream(f.ConfPath()) << "accesskey=SECRET-ORIGINAL\noss_log_command_restart=safe\n";
    auto p = ControlFixture::Req(SET_CONFIG);
    p->PutString("config_type", "text");
    p->PutString("contents", contents);
    ASSERT_NE(f.Run(std::move(p)), nullptr);
    const config::Properties props = config::Properties::Parse(ReadAll(f.ConfPath()));
    EXPECT_EQ(props.GetRaw("app_process_name").value_or("?"), "x");
    EXPECT_EQ(props.GetRaw("accesskey").value_or("?"), "SECRET-ORIGINAL");
    EXPECT_EQ(props.GetRaw("oss_log_command_restart").value_or("?"), "safe");
  }
}

TEST(SetConfigTest, TextThatDoesNotParseWritesNothing) {
  ControlFixture f;
  std::ofstream(f.ConfPath()) << "a=1\n";
  auto p = ControlFixture::Req(SET_CONFIG);
  p->PutString("config_type", "text");
  p->PutString("contents", "a=\\u12\n");
  auto a = f.Run(std::move(p));
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(ReadAll(f.ConfPath()), "a=1\n");
  EXPECT_FALSE(a->GetString("error").empty());
}

// The log-collector and inventory files.
struct OssCase {
  const char* name;
  const char* type;
  bool gate;
};

std::string OssProps(const ControlFixture& f, const char* type, bool gate) {
  const std::string t = type;
  return std::string("oss_enabled=") + (gate ? "true" : "false") + "\noss_" + t +
         "_enabled=true\noss_" + t + "_config_path=" + f.dir.path() + "\noss_" + t +
         "_config=" + t + ".conf\noss_" + t + "_command_restart=restart-" + t + "\n";
}

TEST(OssFileTest, GatesReadWriteAndRestart) {
  const OssCase cases[] = {
      {"log on", "log", true},
      {"log off", "log", false},
      {"sbom on", "sbom", true},
      {"sbom off", "sbom", false},
  };
  for (const OssCase& c : cases) {
    SCOPED_TRACE(c.name);
    ControlFixture f;
    f.Configure(OssProps(f, c.type, c.gate));
    const std::string file = f.dir / (std::string(c.type) + ".conf");
    auto set = ControlFixture::Req(SET_CONFIG);
    set->PutString("config_type", c.type);
    set->PutString("contents", "new contents");
    auto a = f.Run(std::move(set));
    ASSERT_NE(a, nullptr);
    if (!c.gate) {
      EXPECT_EQ(a->GetString("error"), "disabled");
      EXPECT_FALSE(Exists(file));
      EXPECT_TRUE(f.commands.empty());
    } else {
      EXPECT_FALSE(a->table.ContainsKey("error"));
      EXPECT_EQ(ReadAll(file), "new contents");
      EXPECT_EQ(f.commands, std::vector<std::string>{std::string("restart-") + c.type});
    }
    auto get = ControlFixture::Req(CONFIGURE_GET);
    get->PutString("config_type", c.type);
    a = f.Run(std::move(get));
    ASSERT_NE(a, nullptr);
    if (!c.gate) {
      EXPECT_EQ(a->Get("contents")->GetValueType(), value::VALUE_NULL);
      EXPECT_EQ(a->GetString("error"), "disabled");
    } else {
      EXPECT_EQ(a->GetString("contents"), "new contents");
    }
  }
}

TEST(OssFileTest, ReadIsCappedAndFailuresAnswered) {
  ControlFixture f;
  f.Configure(OssProps(f, "log", true) + "oss_config_file_read_max=4\n");
  std::ofstream(f.dir / "log.conf") << "0123456789";
  auto get = ControlFixture::Req(CONFIGURE_GET);
  get->PutString("config_type", "log");
  auto a = f.Run(std::move(get));
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->GetString("contents"), "0123");
  // Sent back whole, a cut text would drop the rest of the file: said so.
  EXPECT_EQ(a->GetString("error"), "file cut at 4 bytes");

  f.command_result = {"out", "command failed: exit 3"};
  auto set = ControlFixture::Req(SET_CONFIG);
  set->PutString("config_type", "log");
  set->PutString("contents", "x");
  a = f.Run(std::move(set));
  ASSERT_NE(a, nullptr);
  EXPECT_NE(a->GetString("error").find("exit 3"), std::string::npos);
}

TEST(OssFileTest, FifoIsRefusedWithoutBlocking) {
  ControlFixture f;
  f.Configure(OssProps(f, "log", true));
  const std::string fifo = f.dir / "log.conf";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto get = ControlFixture::Req(CONFIGURE_GET);
  get->PutString("config_type", "log");
  auto a = f.Run(std::move(get));
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->Get("contents")->GetValueType(), value::VALUE_NULL);
  EXPECT_FALSE(a->GetString("error").empty());

  auto set = ControlFixture::Req(SET_CONFIG);
  set->PutString("config_type", "log");
  set->PutString("contents", "x");
  a = f.Run(std::move(set));
  ASSERT_NE(a, nullptr);
  EXPECT_FALSE(a->GetString("error").empty());
  struct stat st {};
  ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_TRUE(f.commands.empty());
}

// A runner whose children get a short time limit.
class ShortRunner final : public process::ChildRunner {
 public:
  process::RunResult Run(const process::RunRequest& r) const override {
    process::RunRequest q = r;
    q.time_limit = std::chrono::milliseconds(200);
    return real_.Run(q);
  }

 private:
  process::LinuxChildRunner real_;
};

TEST(OssFileTest, HangingRestartIsKilledAndAnswered) {
  ControlFixture f;
  std::string props = OssProps(f, "log", true);
  props += "oss_log_command_restart=sleep 30\n";
  f.Configure(props);
  ShortRunner runner;
  ControlSeams s = f.Seams();
  s.run_command = [&](std::string_view c) { return cmdutil::ExecuteShellCommand(c, runner); };
  auto set = ControlFixture::Req(SET_CONFIG);
  set->PutString("config_type", "log");
  set->PutString("contents", "x");
  auto a = f.Run(std::move(set), std::move(s));
  ASSERT_NE(a, nullptr);
  EXPECT_FALSE(a->GetString("error").empty());
}

TEST(LogReadTest, LengthCapAndNames) {
  ControlFixture f;
  auto p = ControlFixture::Req(AGENT_LOG_READ);
  p->PutString("file", "boot.log");
  p->PutLong("pos", 10);
  p->PutLong("length", 100000);
  auto a = f.Run(std::move(p));
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(f.log_reads.size(), 1u);
  EXPECT_EQ(std::get<2>(f.log_reads[0]), 8000);
  EXPECT_EQ(a->GetLong("before"), 10);
  EXPECT_EQ(a->GetLong("next"), 8010);
  EXPECT_EQ(a->GetString("text"), "t");

  // The agent log's own Read refuses names that leave its folder.
  for (const char* name : {"../x", "a/b", "a\\b", ".."}) {
    SCOPED_TRACE(name);
    ControlSeams s = f.Seams();
    s.log_read = nullptr;
    auto q = ControlFixture::Req(AGENT_LOG_READ);
    q->PutString("file", name);
    q->PutLong("length", 100);
    auto b = f.Run(std::move(q), std::move(s));
    ASSERT_NE(b, nullptr);
    EXPECT_FALSE(b->table.ContainsKey("text"));
    EXPECT_FALSE(b->table.ContainsKey("next"));
  }
}

TEST(GetEnvTest, MasksAndWholeValues) {
  ControlFixture f;
  f.env = {
      {"PATH", "/bin"}, {"X", "a=b=c"}, {"MY_API_KEY", "abcdefghijk"}, {"db_pwd", "pw"}, {"Z", ""}};
  auto a = f.Run(ControlFixture::Req(GET_ENV));
  ASSERT_NE(a, nullptr);
  auto env = MapOf(*a, "env");
  ASSERT_NE(env, nullptr);
  const std::vector<std::string> keys = {
      "PATH", "X", "MY_API_KEY", "db_pwd", "Z", "framework.version", "iis.version"};
  EXPECT_EQ(env->KeyArray(), keys);
  EXPECT_EQ(env->GetString("X"), "a=b=c");
  EXPECT_EQ(env->GetString("MY_API_KEY"), "abcd****");
  EXPECT_EQ(env->GetString("db_pwd"), "****");
  EXPECT_EQ(env->GetString("PATH"), "/bin");
}

TEST(GetEnvTest, BootVersions) {
  ControlFixture f;
  f.Configure("", 3);
  auto boot = std::make_shared<pack::ParamPack>();
  boot->PutString("vondle.agent_version", "1.2.3");
  boot->PutString("vondle.agent_buildno", "42");
  ControlSeams s = f.Seams();
  s.boot_info = [boot] { return std::shared_ptr<const pack::ParamPack>(boot); };
  auto a = f.Run(ControlFixture::Req(GET_ENV), std::move(s));
  ASSERT_NE(a, nullptr);
  auto env = MapOf(*a, "env");
  EXPECT_EQ(env->GetString("vondle.agent_version"), "1.2.3");
  EXPECT_EQ(env->GetString("vondle.agent_buildno"), "42");
  EXPECT_FALSE(env->ContainsKey("framework.version"));
}

class FakeActive final : public active::ActiveStacks {
 public:
  void SendActiveStack1(const udp::UdpPackPtr&) override {}
  void SendActiveStack(int64_t, std::string_view) override {}
  std::shared_ptr<value::MapValue> GetActiveTxList() override {
    auto m = std::make_shared<value::MapValue>();
    m->PutString("seen", "1");
    return m;
  }
  std::shared_ptr<value::MapValue> GetCurrentStackDetail(int64_t, std::string_view) override {
    return nullptr;
  }
};

class FakeSelf final : public meter::SelfStatSource {
 public:
  std::shared_ptr<value::MapValue> GetMeterSelfStat() override {
    auto m = std::make_shared<value::MapValue>();
    m->PutString("self", "1");
    return m;
  }
};

TEST(SeamCommandsTest, EmptyWhileUnsetAndFilledWhenSet) {
  for (bool filled : {false, true}) {
    SCOPED_TRACE(filled);
    ControlFixture f;
    FakeActive active;
    FakeSelf self;
    ControlSeams s = f.Seams();
    if (filled) {
      s.active = &active;
      s.self_stat = &self;
    }
    ControlSeams s2 = s;
    auto a = f.Run(ControlFixture::Req(GET_ACTIVE_TRANSACTION_LIST), std::move(s));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(MapOf(*a, "active")->Size(), filled ? 1 : 0);
    a = f.Run(ControlFixture::Req(AGENT_STAT), std::move(s2));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(MapOf(*a, "stat")->Size(), filled ? 1 : 0);
  }
}

TEST(SeamCommandsTest, BackChannel) {
  ControlFixture f;
  auto p = ControlFixture::Req(GET_ACTIVE_TRANSACTION_DETAIL, 77);
  p->PutLong("thread_id", 5);
  p->PutLong("profile", 6);
  EXPECT_EQ(f.Run(std::move(p)), nullptr);
  ASSERT_EQ(f.sessions.size(), 1u);
  EXPECT_EQ(f.sessions[0].cmd, 26);
  EXPECT_EQ(f.sessions[0].request, 77);
  EXPECT_EQ(f.sessions[0].numbers, (std::vector<int64_t>{5, 6}));

  // Module dependencies by application type: answered or left to the
  // profilers.
  struct Case {
    int16_t type;
    bool answered;
    bool forwarded;
  };
  for (const Case& c :
       {Case{4, true, false}, Case{8, true, false}, Case{7, true, true}, Case{2, false, true}}) {
    SCOPED_TRACE(c.type);
    ControlFixture g;
    g.Configure("", c.type);
    auto a = g.Run(ControlFixture::Req(MODULE_DEPENDENCY, 3));
    EXPECT_EQ(a != nullptr, c.answered);
    EXPECT_EQ(g.sessions.size(), c.forwarded ? 1u : 0u);
  }
  // No back channel yet: the detail command still sends nothing.
  ControlFixture h;
  h.with_session = false;
  EXPECT_EQ(h.Run(ControlFixture::Req(GET_ACTIVE_TRANSACTION_DETAIL)), nullptr);
}

// The PHP module answer quotes the runtime's configuration: the values of
// secret directives are masked as the other answers mask them.
TEST(ModuleDependencyTest, PhpDetailsMaskSecretDirectives) {
  struct Case {
    const char* details;
    const char* want;
  };
  const Case cases[] = {
      {"MysqlI Support => enabled, Directive => Local Value => Master Value, "
       "mysqli.default_pw => s3cr3tpassword => s3cr3tpassword, mysqli.default_user => root => root",
       "MysqlI Support => enabled, Directive => Local Value => Master Value, "
       "mysqli.default_pw => s3cr**** => s3cr****, mysqli.default_user => root => root"},
      {"redis.session.password => a, b, c, d, e => no value",
       "redis.session.password => a, b**** => ****"},
      {"newrelic.license => 0123456789abcdef", "newrelic.license => 0123****"},
      {"session.save_handler => files => files", "session.save_handler => files => files"},
      {"", ""},
      {"no arrows, here", "no arrows, here"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.details);
    ControlFixture f;
    f.Configure("", 4);
    ControlSeams s = f.Seams();
    s.php_module_info = [&] { return std::map<std::string, std::string>{{"mod", c.details}}; };
    auto a = f.Run(ControlFixture::Req(MODULE_DEPENDENCY, 3), std::move(s));
    ASSERT_NE(a, nullptr);
    auto m = MapOf(*a, "module");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->GetString("mod"), c.want);
  }
}

// The environment answer's PHP entries follow the same rule.
TEST(GetEnvTest, PhpEntriesOfSecretDirectivesAreMasked) {
  ControlFixture f;
  f.Configure("", 4);
  ControlSeams s = f.Seams();
  s.php_info = [] {
    return std::map<std::string, std::string>{
        {"mysqli.default_pw", "s3cr3tpassword => s3cr3tpassword"},
        {"memory_limit", "128M => 128M"}};
  };
  auto a = f.Run(ControlFixture::Req(GET_ENV), std::move(s));
  ASSERT_NE(a, nullptr);
  auto env = MapOf(*a, "env");
  ASSERT_NE(env, nullptr);
  EXPECT_EQ(env->GetString("mysqli.default_pw"), "s3cr**** => s3cr****");
  EXPECT_EQ(env->GetString("memory_limit"), "128M => 128M");
}

TEST(TopologyCommandTest, NodeBlob) {
  ControlFixture f;
  f.Configure("app_process_name=web\n", 7);
  ControlSeams s = f.Seams();
  s.detector = [] {
    topology::DetectorSources d;
    d.pid = 42;
    d.program = "/opt/agent";
    d.ip = [] { return int32_t{0x7f000001}; };
    return d;
  };
  auto a = f.Run(ControlFixture::Req(GET_TOPOLOGY), std::move(s));
  ASSERT_NE(a, nullptr);
  auto v = a->Get("node");
  ASSERT_EQ(v->GetValueType(), value::VALUE_BLOB);
  topology::NODE node;
  node.ToObject(static_cast<const value::BlobValue*>(v.get())->Val);
  EXPECT_EQ(node.Attr->GetString("type"), "dotnet");
  EXPECT_EQ(node.Attr->GetString("was"), "web");
  EXPECT_EQ(node.Attr->GetString("ip"), "127.0.0.1");
  EXPECT_EQ(node.Attr->GetLong("pid"), 42);
}

TEST(BoundTest, OversizedAnswer) {
  ControlFixture f;
  auto p = ControlFixture::Req(SET_CONFIG);
  p->PutString("config_type", "none");
  p->PutString("contents", std::string(6u << 20, 'x'));
  auto a = f.Run(std::move(p));
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->Keys(), std::vector<std::string>{"error"});
  EXPECT_EQ(a->GetString("error"), "answer too large");
  EXPECT_EQ(a->Response, 7);
  EXPECT_LE(pack::ToBytesPack(*a).size(), kMaxAnswerBytes);
}

TEST(BoundTest, OversizedKeyFormIsNotSent) {
  ControlFixture f;
  f.Configure("oss_config_file_read_max=16777216\n");
  std::ofstream(f.ConfPath()) << "big=" << std::string(5u << 20, 'v') << "\nsmall=1\n";
  EXPECT_EQ(f.Run(ControlFixture::Req(CONFIGURE_GET)), nullptr);
  // The same file as text is answered with the error alone.
  auto p = ControlFixture::Req(CONFIGURE_GET);
  p->PutString("config_type", "text");
  auto a = f.Run(std::move(p));
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->GetString("error"), "answer too large");
}

TEST(FaultTest, FaultSendsNoAnswer) {
  ControlFixture f;
  ControlSeams s = f.Seams();
  s.log_files = []() -> std::shared_ptr<value::MapValue> { throw std::runtime_error("boom"); };
  EXPECT_EQ(f.Run(ControlFixture::Req(AGENT_LOG_LIST), std::move(s)), nullptr);
}

}  // namespace
}  // namespace vondle::control

namespace vondle::control {
namespace {

// Writes the fuzz seeds (run by hand with --gtest_also_run_disabled_tests
// and VONDLE_SEED_DIR set): one request of each command.
TEST(ControlSeedsTest, DISABLED_WriteSeeds) {
  const std::string dir = envutil::Getenv("VONDLE_SEED_DIR");
  ASSERT_FALSE(dir.empty());
  auto write = [&](const std::string& name, pack::ParamPack& p) {
    const io::Bytes b = pack::ToBytesPack(p);
    std::ofstream(dir + "/" + name, std::ios::binary)
        .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  };
  for (int32_t id :
       {CONFIGURE_GET, GET_ENV, AGENT_LOG_LIST, GET_ACTIVE_TRANSACTION_LIST,
        GET_ACTIVE_TRANSACTION_DETAIL, GET_TOPOLOGY, AGENT_STAT, MODULE_DEPENDENCY, 9}) {
    auto p = ControlFixture::Req(id);
    write("id" + std::to_string(id), *p);
  }
  for (const char* type : {"text", "log", "sbom"}) {
    auto g = ControlFixture::Req(CONFIGURE_GET);
    g->PutString("config_type", type);
    write(std::string("get_") + type, *g);
    auto s = ControlFixture::Req(SET_CONFIG);
    s->PutString("config_type", type);
    s->PutString("contents", "accesskey=abcd****\napp_process_name=a\\\n b\n# c\n");
    write(std::string("set_") + type, *s);
  }
  auto m = ControlFixture::Req(SET_CONFIG);
  auto cfg = std::make_shared<value::MapValue>();
  cfg->PutString("profile_basetime", "300");
  cfg->PutString("object_name", "{env.X}");
  m->Put("config", cfg);
  write("set_map", *m);
  auto r = ControlFixture::Req(AGENT_LOG_READ);
  r->PutString("file", "../x");
  r->PutLong("pos", 5);
  r->PutLong("length", 100000);
  write("log_read", *r);
}

}  // namespace
}  // namespace vondle::control

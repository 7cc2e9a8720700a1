/*
 * Feeds short configuration texts through ConfigFromText, or files through a ConfigStore, and
 * compares the resulting record with literal expectations: clamps, values derived from other keys,
 * defaults per agent type and values taken from the environment. Many of the tests are tables, one
 * text in and one fresh record out, read either straight from a member or as text through the key
 * table. The environment is state shared by the whole process, so the fixture clears the key
 * variables before each test body. Tests about what survives from one apply to the next keep a
 * single store, rewrite its file, advance a manual clock and reload, in that order.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "app/agent/config/config_store.h"
#include "app/agent/config/key_table.h"
#include "commonlib/util/dateutil/clock.h"
#include "commonlib/util/envutil/envutil.h"
#include "tests/support/app/config_env.h"

namespace vondle::agentconfig {
namespace {

// CRC-32 (IEEE, reflected 0xEDB88320) as a signed number, worked bit by bit
// here so that the expected hashes do not come from the code under test.
int32_t Crc32(std::string_view s) {
  // Starts from all ones and inverts at the end. For an empty string the loop never runs, so
  // ~0xFFFFFFFF gives 0, the same value the record tests expect for a blank name.
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char b : s) {
    crc ^= b;
    // 0u - (crc & 1u) is a mask: all ones when the bit about to be shifted out is 1, zero
    // otherwise. The polynomial is thus XORed in only for a 1 bit, without a branch. The
    // arithmetic must stay unsigned, where the wrap-around is well defined.
    for (int i = 0; i < 8; ++i) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return static_cast<int32_t>(~crc);
}

// The field text of a key's (first) field in a record.
std::string Field(const Config& c, std::string_view key) {
  // An unknown key is recorded as a failure but doesn't stop the test, so the remaining rows of a
  // table still run. The failure matters because the empty text returned here could otherwise
  // satisfy a row that expects an empty value.
  const KeyRow* k = FindKey(key);
  if (k == nullptr) {
    ADD_FAILURE() << "no key " << key;
    return {};
  }
  // The text form lets one table compare fields of different types: switches read "true" or
  // "false", and a host list reads as its items joined by commas.
  return k->field_text(c);
}

// The leading :: makes sure that the base class comes from GoogleTest's own testing namespace,
// since this code sits inside another namespace that may be searched first.
class RecordTest : public ::testing::Test {
 protected:
  // Runs before each test body, so that key variables inherited from the shell that starts the
  // tests do not decide an expected default.
  void SetUp() override { env_.ClearKeyVariables(); }
  testing::ConfigEnv env_;
};

// One row of the identity table: two variables that can carry the pod name, then the kind given by
// variable and by configuration key, then the expected kind name. The expected hash is worked out
// from want.
struct PodCase {
  const char* pod;
  const char* podname;
  const char* okind_env;
  const char* okind_key;
  const char* want;
};

TEST_F(RecordTest, ContainerIdentity) {
  // The kind falls back in steps: the key, then OKIND with its blanks trimmed, then the pod name,
  // where POD_NAME goes before PODNAME. A pod name loses its last dash and what follows, so
  // "web-7d9f-x2k" gives "web-7d9f". With no dash, or only a leading one, nothing is left and the
  // kind is empty.
  const std::vector<PodCase> cases = {
      {"web-7d9f-x2k", "", "", "", "web-7d9f"},
      {"web", "", "", "", ""},
      {"-web", "", "", "", ""},
      {"", "", "", "", ""},
      {"", "api-5-z", "", "", "api-5"},
      {"web-7d9f-x2k", "other-1", "", "", "web-7d9f"},
      {"web-7d9f-x2k", "", "  shop  ", "", "shop"},
      {"web-7d9f-x2k", "", "shop", "billing", "billing"},
  };
  for (const PodCase& c : cases) {
    SCOPED_TRACE(c.pod + std::string("/") + c.podname);
    // All three variables are written for each row, blanks included, so that no value from the row
    // before leaks into this one.
    env_.Set("POD_NAME", c.pod);
    env_.Set("PODNAME", c.podname);
    env_.Set("OKIND", c.okind_env);
    // The key is written even when the row leaves it blank, so these rows also show that an empty
    // vondle.okind falls through to the next source.
    auto r = ConfigFromText(std::string("vondle.okind=") + c.okind_key + "\n");
    EXPECT_EQ(r->OKIND_NAME, c.want);
    EXPECT_EQ(r->OKIND, *c.want == 0 ? 0 : Crc32(c.want));
    // This switch follows the presence of a pod name, not of a derived kind: the row "web" expects
    // an empty OKIND_NAME and still expects true here.
    EXPECT_EQ(r->VondleMicroEnabled, *c.pod != 0 || *c.podname != 0);
  }
  // NODE_IP stays set while NODE_NAME is added, and both stay set while the key is tried. Each
  // step therefore proves precedence over the weaker source, not just that the stronger one works
  // alone.
  env_.Set("NODE_IP", "10.1.1.1");
  EXPECT_EQ(ConfigFromText("")->ONODE_NAME, "10.1.1.1");
  env_.Set("NODE_NAME", "node-a");
  auto r = ConfigFromText("");
  EXPECT_EQ(r->ONODE_NAME, "node-a");
  EXPECT_EQ(r->ONODE, Crc32("node-a"));
  EXPECT_EQ(ConfigFromText("vondle.onode=n9\n")->ONODE_NAME, "n9");
  env_.Set("NODE_NAME", "");
  env_.Set("NODE_IP", "");
  EXPECT_EQ(ConfigFromText("")->ONODE, 0);
}

// One row: a configuration text, the agent type it is read under, and the fields to compare
// afterwards. Fields that a row does not list are not checked.
struct TextCase {
  const char* name;
  std::string text;
  int16_t type;
  std::vector<std::pair<std::string, std::string>> want;  // key -> field text
};

// Builds a new record for each row, so rows can't influence each other and their order has no
// meaning. The llm flag holds for the whole table, which is why LLM rows need a call of their own.
void Check(const std::vector<TextCase>& cases, bool llm = false) {
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ConfigFromText(c.text, c.type, llm);
    for (const auto& [key, want] : c.want) EXPECT_EQ(Field(*r, key), want) << key;
  }
}

TEST_F(RecordTest, Derivations) {
  // Several rows depend on the order in which limits are applied. The step maximum bounds the
  // heavy count, and the heavy count then bounds the normal one: a maximum of 500 brings both to
  // 500, while heavy 600 with normal 700 gives 600 and 600. counter_version keeps its low byte, so
  // 258 (0x102) becomes 2 and -1 becomes 255. The HTTP listener port is the UDP port plus one,
  // 6611 to 6612.
  Check({
      {"step max lowers heavy, then normal",
       "profile_step_max_count=500\n",
       7,
       {{"profile_step_heavy_count", "500"}, {"profile_step_normal_count", "500"}}},
      {"heavy lowers normal",
       "profile_step_heavy_count=600\nprofile_step_normal_count=700\n",
       7,
       {{"profile_step_heavy_count", "600"}, {"profile_step_normal_count", "600"}}},
      {"hit-map percentages",
       "hitmap_ver_event_warn_percent=-5\nhitmap_ver_event_fatal_percent=250\n",
       7,
       {{"hitmap_ver_event_warn_percent", "0"}, {"hitmap_ver_event_fatal_percent", "100"}}},
      {"two server addresses",
       "vondle.server.host=10.0.0.1/10.0.0.2\n",
       7,
       {{"vondle.server.host", "10.0.0.1,10.0.0.2"}}},
      {"a colon separates too",
       "vondle.server.host=host:6601\nvondle.server.port=7000\n",
       7,
       {{"vondle.server.host", "host,6601"}, {"vondle.server.port", "7000"}}},
      {"sql normalisation stays on, parameters follow the key",
       "trace_sql_normalize_enabled=false\n",
       7,
       {{"trace_sql_normalize_enabled", "true"}, {"profile_sql_param_enabled", "true"}}},
      {"parameters off by default", "", 7, {{"profile_sql_param_enabled", "false"}}},
      {"parameters set explicitly",
       "trace_sql_normalize_enabled=false\nprofile_sql_param_enabled=0\n",
       7,
       {{"profile_sql_param_enabled", "false"}}},
      {"counter_version low byte", "counter_version=258\n", 7, {{"counter_version", "2"}}},
      {"counter_version -1", "counter_version=-1\n", 7, {{"counter_version", "255"}}},
      {"error text length 0",
       "txtext_error_length=0\ntxtext_error_enabled=true\n",
       7,
       {{"txtext_error_enabled", "false"}}},
      {"error text length negative",
       "txtext_error_length=-3\n",
       7,
       {{"txtext_error_enabled", "false"}}},
      {"error text length 1", "txtext_error_length=1\n", 7, {{"txtext_error_enabled", "true"}}},
      {"mtrace list", "mtrace_spec=a,b,c\n", 7, {{"mtrace_spec", "a_b_c"}}},
      {"self-meter buffer raised to its least",
       "meter_self_buffer_max=50\n",
       7,
       {{"meter_self_buffer_max", "100"}}},
      {"self-meter buffer raised to a configured least",
       "meter_self_buffer_max=150\nmeter_self_buffer_min=200\n",
       7,
       {{"meter_self_buffer_max", "200"}}},
      {"watchlog read count", "watchlog_read_count=0\n", 7, {{"watchlog_read_count", "1"}}},
      {"watchlog follows logsink",
       "logsink_enabled=true\n",
       7,
       {{"watchlog_enabled", "true"}, {"logsink_zip_enabled", "true"}}},
      {"forwarder address follows the listener",
       "net_udp_host=10.9.9.9\nnet_udp_port=6611\n",
       7,
       {{"net_ipc_host", "10.9.9.9"},
        {"net_ipc_port", "6611"},
        {"otel_grpc_server_port", "6611"},
        {"otel_http_server_port", "6612"}}},
      {"gc percent clamped", "debug_gc_percent=5000\n", 7, {{"debug_gc_percent", "1000"}}},
      {"gc percent kept", "debug_gc_percent=150\n", 7, {{"debug_gc_percent", "150"}}},
  });
  // These members are derived and checked directly. The hash is taken after commas have become
  // underscores, so it covers "a_b" and not "a,b". ApdexTime4T is four times apdex_time, 4 * 300 =
  // 1200.
  auto r = ConfigFromText("mtrace_spec=a,b\napdex_time=300\ngo.counter_interval=7000\n");
  EXPECT_EQ(r->MtraceSpecHash, Crc32("a_b"));
  EXPECT_EQ(r->ApdexTime4T, 1200);
  EXPECT_EQ(r->ConfGo.GoCounterTimeout, 7000);
  EXPECT_EQ(r->DebugGCPercentLast, 200);
  EXPECT_EQ(ConfigFromText("")->MtraceSpecHash, 0);
  // Two ways to supply a position hash: for SQL it is computed from the text, while the underscore
  // key for httpc hands over the number itself, which is stored as given.
  r = ConfigFromText("profile_position_sql=SELECT 1\n_profile_position_httpc_hash=77\n");
  EXPECT_EQ(r->ProfilePositionSqlHash, Crc32("SELECT 1"));
  EXPECT_EQ(r->ProfilePositionHttpcHash, 77);
  // The trace section's copies of the step counts get the same clamps.
  r = ConfigFromText("profile_step_heavy_count=600\nprofile_step_normal_count=700\n");
  EXPECT_EQ(r->ConfTrace.TraceStepNormalCount, 600);
  EXPECT_EQ(r->ConfTrace.TraceStepHeavyCount, 600);
  // biz_exceptions unset: an empty set and the test off.
  r = ConfigFromText("ignore_exceptions=java.io.IOException\n");
  EXPECT_TRUE(r->BizExceptions.empty());
  EXPECT_FALSE(r->EnableBizExceptions);
  EXPECT_TRUE(r->EnableIgnoreExceptions);
  EXPECT_TRUE(ConfigFromText("trace_ignore_url_prefix=/s\n")->IsTraceIgnoreUrlPrefix);
  // Turning user tracing off gives 0, choosing the IP address gives 1, and with neither key set
  // the result is 2.
  EXPECT_EQ(ConfigFromText("trace_user_enabled=false\n")->TraceUserUsingType, 0);
  EXPECT_EQ(ConfigFromText("trace_user_using_ip=true\n")->TraceUserUsingType, 1);
  EXPECT_EQ(ConfigFromText("")->TraceUserUsingType, 2);
  EXPECT_TRUE(ConfigFromText("trace_user_header_ticket=X-T\n")->TraceUserHeaderTicketEnabled);
  // The word is given in capitals here and still disables the lookup; with the key absent the
  // lookup is on.
  EXPECT_FALSE(ConfigFromText("cloud_metadata_url=OFF\n")->CloudMetadataEnabled);
  EXPECT_TRUE(ConfigFromText("")->CloudMetadataEnabled);
  EXPECT_EQ(ConfigFromText("")->QueueUdpMaxBytes, int64_t{256} << 20);
}

TEST_F(RecordTest, AppNameCutAtFiftyBytes) {
  // The limit counts bytes, but the cut must fall between characters. Two-byte characters fill it
  // exactly, 25 * 2 = 50. With three-byte ones, 16 take 48 bytes and a 17th would end at 51, so
  // the result is 48 bytes long; cutting at 50 would leave a broken UTF-8 sequence.
  const std::string ascii(60, 'a');
  EXPECT_EQ(ConfigFromText("app_name=" + ascii + "\n")->AppName, std::string(50, 'a'));
  std::string two;  // 30 two-byte characters
  for (int i = 0; i < 30; ++i) two += "\xC3\xA9";
  std::string want2;
  for (int i = 0; i < 25; ++i) want2 += "\xC3\xA9";
  EXPECT_EQ(ConfigFromText("app_name=" + two + "\n")->AppName, want2);
  std::string three;  // 20 three-byte characters: 16 whole ones fit
  for (int i = 0; i < 20; ++i) three += "\xEA\xB0\x80";
  EXPECT_EQ(ConfigFromText("app_name=" + three + "\n")->AppName.size(), 48u);
}

struct CounterTimeoutCase {
  const char* value;
  int32_t want;
};

TEST_F(RecordTest, CounterTimeout) {
  // Not a plain clamp to 1000..4000: zero and negative values become 0 and are not raised to 1000.
  // From 1 upwards the range applies, so 1 gives 1000, 2500 stays and 9000 gives 4000.
  for (const CounterTimeoutCase& c : std::vector<CounterTimeoutCase>{{"500", 1000},
                                                                     {"1", 1000},
                                                                     {"999", 1000},
                                                                     {"1000", 1000},
                                                                     {"2500", 2500},
                                                                     {"4000", 4000},
                                                                     {"9000", 4000},
                                                                     {"0", 0},
                                                                     {"-1", 0}}) {
    EXPECT_EQ(ConfigFromText(std::string("counter_timeout=") + c.value + "\n")
                  ->ConfCounter.CounterTimeout,
              c.want)
        << c.value;
  }
}

TEST_F(RecordTest, CollectingModes) {
  struct Case {
    const char* text;
    int32_t mode;
  };
  // The rows with two switches fix the precedence: split goes before large and before circular,
  // and large goes before circular. With none of them set the mode is 1.
  for (const Case& c : std::vector<Case>{
           {"", 1},
           {"circular_profile_enabled=true\n", 2},
           {"large_profile_enabled=true\ncircular_profile_enabled=true\n", 3},
           {"split_profile_enabled=true\ncircular_profile_enabled=true\n", 4},
           {"split_profile_enabled=true\nlarge_profile_enabled=true\n", 4},
       }) {
    EXPECT_EQ(ConfigFromText(c.text)->ConfTrace.InternalTraceCollectingMode, c.mode) << c.text;
  }
}

TEST_F(RecordTest, LlmKeys) {
  // The ordinary keys are present in each table row, so the rows show whether LLM values replace
  // them or leave them alone. In LLM mode the LLM access key, filled from the LLM license when
  // blank, is written over both accesskey and license; the server list is replaced only when an
  // LLM list is given.
  const std::string base = "license=L0\naccesskey=A0\nvondle.server.host=main\n";
  Check(
      {
          {"llm license stands in for a blank llm access key",
           base + "llm_license=LL\n",
           3,
           {{"accesskey", "LL"}, {"license", "LL"}, {"vondle.server.host", "main"}}},
          {"llm access key first",
           base + "llm_license=LL\nllm_accesskey=LA\n",
           3,
           {{"accesskey", "LA"}, {"license", "LA"}}},
          {"nothing set keeps the agent's",
           base,
           3,
           {{"accesskey", "A0"}, {"license", "L0"}, {"vondle.server.host", "main"}}},
          {"llm server list replaces",
           base + "llm.vondle.server.host=l1/l2\n",
           3,
           {{"vondle.server.host", "l1,l2"}}},
      },
      true);
  // Outside LLM mode the LLM keys are held and change nothing else.
  auto r = ConfigFromText(base + "llm_license=LL\nllm.vondle.server.host=l1\n", 3, false);
  EXPECT_EQ(r->AccessKey, "A0");
  // The blank LLM access key is filled from the LLM license outside LLM mode too; it just isn't
  // carried over to AccessKey.
  EXPECT_EQ(r->ConfLLM.LLMAccessKey, "LL");
  EXPECT_EQ(r->VondleHost, std::vector<std::string>{"main"});
  EXPECT_FALSE(r->ConfLLM.LLMMode);
  // A blank access key comes from the license.
  EXPECT_EQ(ConfigFromText("license=L0\n")->AccessKey, "L0");
  // With an empty text, the variable supplies the LLM license, which then travels the same path as
  // the key: license to LLM access key to AccessKey.
  env_.Set("VONDLE_LLM_LICENSE", "from-env");
  EXPECT_EQ(ConfigFromText("", 3, true)->AccessKey, "from-env");
}

TEST_F(RecordTest, F2oForcesTheSwitches) {
  // Five of the nine switches checked below are explicitly false in this text, so "true" for them
  // can only come from the forcing. The other four are not mentioned in the text at all.
  const std::string text =
      "otel_f2o_enabled=true\ntx_status_meter_enabled=false\n"
      "stat_txstatus_enabled=false\nstat_txgw_enabled=false\n"
      "transaction_status_error_enable=false\notel_gateway_enabled=false\n";
  auto on = ConfigFromText(text);
  for (const char* key :
       {"tx_status_meter_enabled", "stat_txstatus_enabled", "stat_txgw_enabled",
        "transaction_status_error_enable", "otel_tx_path_setby_name_enabled",
        "otel_mtrace_stepid_setby_trace_spanid_enabled", "otel_virtual_httpc_enabled",
        "otel_replace_tx_resp_time_enabled", "otel_gateway_enabled"}) {
    EXPECT_EQ(Field(*on, key), "true") << key;
  }
  // Without the forcing key an explicit false stands, and the gateway is off by default.
  auto off = ConfigFromText("tx_status_meter_enabled=false\n");
  EXPECT_FALSE(off->ConfStat.TxStatusMeterEnabled);
  EXPECT_FALSE(off->ConfOtel.OtelGatewayEnabled);
}

// The master switch turns the gated keys off whatever they say; the log
// agent reads oss_enabled again without it.
TEST_F(RecordTest, EnabledGatesAndPerInstance) {
  // Each of these keys is set to true in the text below, so a false result can't be mistaken for a
  // default that happens to be off.
  const std::vector<std::string> gated = {"transaction_enabled",
                                          "realtime_user_enabled",
                                          "active_stack_enabled",
                                          "tag_counter_enabled",
                                          "stat_enabled",
                                          "stat_zip_enabled",
                                          "stat_domain_enabled",
                                          "counter_enabled",
                                          "_counter_enabled_tranx",
                                          "_counter_enabled_db_pool",
                                          "go.sql_profile_enabled",
                                          "go.grpc_profile_enabled",
                                          "go.grpc_profile_stream_client_enabled",
                                          "oss_enabled",
                                          "otel_grpc_server_enabled"};
  std::string text = "enabled=false\n";
  for (const std::string& k : gated) text += k + "=true\n";
  auto r = ConfigFromText(text);
  for (const std::string& k : gated) EXPECT_EQ(Field(*r, k), "false") << k;
  EXPECT_TRUE(ConfigFromText("enabled=false\n", 31)->ConfOSS.OSSEnabled);
  EXPECT_TRUE(ConfigFromText("enabled=false\n", 31)->ConfOSS.OSSLogEnabled);
  // For type 31 the key itself still decides: the log agent escapes the master switch, not an
  // explicit oss_enabled=false.
  EXPECT_FALSE(ConfigFromText("oss_enabled=false\n", 31)->ConfOSS.OSSEnabled);

  // Per-instance agent: type 2 only, and only with a parent process id.
  env_.Set("NODEJS_PARENT_APP_PID", "321");
  r = ConfigFromText("agent_per_instance_enabled=true\n", 2);
  EXPECT_TRUE(r->AgentPerInstanceEnabled);
  EXPECT_EQ(r->ParentAppPid, 321);
  EXPECT_FALSE(ConfigFromText("agent_per_instance_enabled=true\n", 7)->AgentPerInstanceEnabled);
  // The variable is still set to 321 here, yet the process id reads 0: under type 7 it isn't taken
  // over into the record.
  EXPECT_EQ(ConfigFromText("agent_per_instance_enabled=true\n", 7)->ParentAppPid, 0);
  // Empty, non-numeric and zero all count as having no parent, so the requested switch falls back
  // to false and the id to 0.
  for (const char* bad : {"", "abc", "0"}) {
    env_.Set("NODEJS_PARENT_APP_PID", bad);
    r = ConfigFromText("agent_per_instance_enabled=true\n", 2);
    EXPECT_FALSE(r->AgentPerInstanceEnabled) << bad;
    EXPECT_EQ(r->ParentAppPid, 0);
  }
}

// One row: the text without its final newline, which the loop adds, the key to read back and the
// expected field text. The text may hold two lines where one key changes how another is limited.
struct ClampCase {
  std::string text;
  std::string key;
  std::string want;
};

TEST_F(RecordTest, Clamps) {
  // Bad values are handled in different ways. Counts and intervals move to the nearest bound,
  // while a load factor out of range goes to the default 0.75 and not to a bound. Queue sizes of
  // zero or less become 65536, but queue_udp_size does so only when that queue is enabled and is
  // otherwise 0. The nan row matters because comparisons with NaN are false, so a test for "too
  // small or too large" alone would let it through.
  const std::vector<ClampCase> cases = {
      {"tx_default_capacity=0", "tx_default_capacity", "1"},
      {"tx_default_capacity=-5", "tx_default_capacity", "1"},
      {"tx_default_capacity=2000000", "tx_default_capacity", "1000000"},
      {"tx_load_factor=0", "tx_load_factor", "0.75"},
      {"tx_load_factor=nan", "tx_load_factor", "0.75"},
      {"tx_load_factor=-inf", "tx_load_factor", "0.75"},
      {"tx_load_factor=0.05", "tx_load_factor", "0.75"},
      {"tx_load_factor=20", "tx_load_factor", "0.75"},
      {"tx_load_factor=2.5", "tx_load_factor", "2.5"},
      {"tx_load_factor=abc", "tx_load_factor", "0.75"},
      {"queue_tcp_sender_thread_count=0", "queue_tcp_sender_thread_count", "1"},
      {"queue_udp_read_thread_count=-3", "queue_udp_read_thread_count", "1"},
      {"queue_udp_process_thread_count=100", "queue_udp_process_thread_count", "64"},
      {"queue_profile_process_thread_count=0", "queue_profile_process_thread_count", "1"},
      {"ext.active_stack_shm_time_interval=0", "ext.active_stack_shm_time_interval", "10"},
      {"profile_zip_max_wait_time=5", "profile_zip_max_wait_time", "100"},
      {"profile_zip_max_wait2_time=-1", "profile_zip_max_wait2_time", "100"},
      {"meter_self_interval=0", "meter_self_interval", "1000"},
      {"pprof_interval=10", "pprof_interval", "1000"},
      {"hitmap_ver_event_interval=0", "hitmap_ver_event_interval", "1000"},
      {"hitmap_horiz_event_interval=-1", "hitmap_horiz_event_interval", "1000"},
      {"time_sync_interval_ms=-5", "time_sync_interval_ms", "0"},
      {"time_sync_interval_ms=0", "time_sync_interval_ms", "0"},
      {"net_write_buffer_size=2147483647", "net_write_buffer_size", "67108864"},
      {"net_udp_read_bytes=100000000", "net_udp_read_bytes", "67108864"},
      {"net_udp_read_bytes=-1", "net_udp_read_bytes", "0"},
      {"oss_config_file_read_max=1000000000000", "oss_config_file_read_max", "16777216"},
      {"queue_profile_size=0", "queue_profile_size", "65536"},
      {"queue_text_size=-1", "queue_text_size", "65536"},
      {"queue_udp_overflowed_size=0", "queue_udp_overflowed_size", "65536"},
      {"net_send_queue1_size=0", "net_send_queue1_size", "65536"},
      {"net_send_queue2_size=-9", "net_send_queue2_size", "65536"},
      {"tx_max_count=0", "tx_max_count", "65536"},
      {"profile_zip_queue_size=0", "profile_zip_queue_size", "65536"},
      {"trace_txsplit_queue_size=0", "trace_txsplit_queue_size", "65536"},
      {"stat_tx_max_count=0", "stat_tx_max_count", "65536"},
      {"stat_txstatus_max_count=-1", "stat_txstatus_max_count", "65536"},
      {"queue_udp_size=0", "queue_udp_size", "0"},
      {"queue_udp_size=-1", "queue_udp_size", "0"},
      {"queue_udp_enabled=true\nqueue_udp_size=0", "queue_udp_size", "65536"},
      {"queue_udp_enabled=true\nqueue_udp_size=-7", "queue_udp_size", "65536"},
      {"queue_udp_enabled=true\nqueue_udp_size=100", "queue_udp_size", "100"},
      {"cypher_level=100", "cypher_level", "128"},
      {"cypher_level=0", "cypher_level", "0"},
      {"cypher_level=-1", "cypher_level", "-1"},
      {"cypher_level=256", "cypher_level", "256"},
      {"mtrace_rate=101", "mtrace_rate", "100"},
  };
  // A fresh record has no earlier value to keep, so a bad load factor gives 0.75 here. The same
  // input through a store that already holds a good value behaves differently, as
  // KeptAcrossApplies shows.
  for (const ClampCase& c : cases) {
    EXPECT_EQ(Field(*ConfigFromText(c.text + "\n"), c.key), c.want) << c.text;
  }
}

// The keys that keep their earlier value on a bad one, through a store.
TEST_F(RecordTest, KeptAcrossApplies) {
  dateutil::ManualClock clock;
  env_.WriteConf("tx_load_factor=2.5\ncypher_level=192\n", 100);
  ConfigStore store(env_.Options({"vondle"}, &clock));
  // Stops the test if the first good value did not arrive, since the checks that it is kept would
  // then mean nothing.
  ASSERT_FLOAT_EQ(store.Get()->TxDefaultLoadFactor, 2.5f);
  env_.WriteConf("tx_load_factor=abc\ncypher_level=100\n", 101);
  clock.Advance(3000);
  store.Reload();
  // The inputs "abc" and 100 would give 0.75 and 128 in a fresh record. With good values already
  // applied, 2.5 and 192 stay.
  EXPECT_FLOAT_EQ(store.Get()->TxDefaultLoadFactor, 2.5f);
  EXPECT_EQ(store.Get()->CypherLevel, 192);
  // Empty and 0 are not bad values: the first asks for the default and the second is a valid
  // level, so both replace what was kept.
  env_.WriteConf("tx_load_factor=\ncypher_level=0\n", 102);
  clock.Advance(3000);
  store.Reload();
  EXPECT_FLOAT_EQ(store.Get()->TxDefaultLoadFactor, 0.75f) << "empty means the default";
  EXPECT_EQ(store.Get()->CypherLevel, 0);
  env_.WriteConf("cypher_level=300\n", 103);
  clock.Advance(3000);
  store.Reload();
  // What is kept is the value of the latest apply, 0, and not the 192 from further back.
  EXPECT_EQ(store.Get()->CypherLevel, 0) << "off stays off";
}

// One row of defaults for an agent type. The single otel flag is compared with three separate
// server switches, which are expected to move together.
struct TypeCase {
  int16_t type;
  const char* object_name;
  const char* app_name;
  bool active_stack;
  bool oss, oss_log, oss_sbom, fowarder, otel;
};

TEST_F(RecordTest, TypeDependentDefaults) {
  // The names are compared with their braces still in place, so the record is expected to hold the
  // template and not a resolved object name.
  const char* plain = "{type}-{ip2}-{ip3}-{process}";
  const std::vector<TypeCase> cases = {
      {2, plain, "NODE", true, false, false, false, false, false},
      {3, plain, "Python", true, false, false, false, false, false},
      {4, "{type}-{ip2}-{ip3}-{process}-{docker}-{ips}", "PHP", false, false, false, false, false,
       false},
      {7, plain, ".Net", true, false, false, false, false, false},
      {8, "{type}-{ip2}-{ip3}-{cmd}-{cmd_full}", "GO", false, false, false, false, true, false},
      {10, "{type}-{hostname}-{ip2}-{ip3}", "OTEL", true, false, false, false, false, true},
      {20, plain, "APP", true, false, false, false, false, false},
      {21, "QVR-{type}-{ip2}-{ip3}-{process}-{docker}", "APP", false, false, false, false, false,
       false},
      {23, plain, "APP", false, false, false, false, false, false},
      {30, plain, "OSS", true, true, false, false, false, false},
      {31, plain, "LOG", true, true, true, false, false, false},
      {32, plain, "APP", true, true, false, true, false, false},
  };
  for (const TypeCase& c : cases) {
    SCOPED_TRACE(c.type);
    auto r = ConfigFromText("", c.type);
    EXPECT_EQ(r->ObjectName, c.object_name);
    EXPECT_EQ(r->AppName, c.app_name);
    EXPECT_EQ(r->ActiveStackEnabled, c.active_stack);
    EXPECT_EQ(r->ConfOSS.OSSEnabled, c.oss);
    EXPECT_EQ(r->ConfOSS.OSSLogEnabled, c.oss_log);
    EXPECT_EQ(r->ConfOSS.OSSSbomEnabled, c.oss_sbom);
    EXPECT_EQ(r->ConfFowarder.FowarderEnabled, c.fowarder);
    EXPECT_EQ(r->ConfOtel.OtelGrpcServerEnabled, c.otel);
    EXPECT_EQ(r->ConfOtel.OtelHttpServerEnabled, c.otel);
    EXPECT_EQ(r->ConfOtel.OtelTraceServerEnabled, c.otel);
    // The five switches of the sibling runtimes.
    const bool off = c.type >= 20 && c.type <= 22;
    auto on = ConfigFromText(
        "realtime_user_enabled=true\ntx_caller_meter_enabled=true\nsql_dbc_meter_enabled=true\n"
        "httpc_host_meter_enabled=true\nactx_meter_enabled=true\n",
        c.type);
    EXPECT_EQ(on->RealtimeUserEnabled, !off);
    EXPECT_EQ(on->TxCallerMeterEnabled, !off);
    EXPECT_EQ(on->SqlDbcMeterEnabled, !off);
    EXPECT_EQ(on->HttpcHostMeterEnabled, !off);
    EXPECT_EQ(on->ActxMeterEnabled, !off);
    // Not part of the refused group: it is expected to be true for types 20 and 21 as well.
    EXPECT_TRUE(on->TxCallerMeterPKindEnabled);
  }
}

// The entry point's type: one more apply under the new type, the home and
// the file of that type at once, the log id settled again, LLM mode kept.
TEST_F(RecordTest, SetAppType) {
  // The clock, the observers and, further down, ids are declared before the store that uses them,
  // so they are destroyed after it. Keep that order, because the callbacks hold references to
  // these locals.
  dateutil::ManualClock clock;
  conf::ObserverRegistry observers;
  int notified = 0;
  observers.Add("Counter", [&] { ++notified; });
  const std::string php = env_.Dir() + "/php";
  ASSERT_EQ(::mkdir(php.c_str(), 0755), 0);
  env_.Set("VONDLE_PHP_HOME", php);
  {
    // Closing the file flushes the buffered text to disk, and this has to happen before
    // SetAppType(4) reads it. The file gives the name both with and without the prefix, so the
    // expected "php-name" shows that the prefixed line wins.
    FILE* f = std::fopen((php + "/vondle.conf").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("vondle.object_name=php-name\nobject_name=bare\n", f);
    std::fclose(f);
  }
  env_.WriteConf("object_name=dotnet-name\n", 100);
  std::vector<std::string> ids;
  StoreOptions o = env_.Options({"vondle", "--llm"}, &clock, &observers);
  // The view is copied into a string because its text need not outlive the callback.
  o.log.set_log_id = [&](std::string_view id) { ids.emplace_back(id); };
  ConfigStore store(std::move(o));
  ASSERT_EQ(store.Get()->AppType, 3);
  ASSERT_TRUE(store.LLMMode());
  EXPECT_EQ(store.Get()->ObjectName, "dotnet-name");
  EXPECT_EQ(store.Get()->NetUdpPort, 6700);
  // Building the store may already have notified the observer, so only the difference from here on
  // is checked: exactly one call for the switch to type 4.
  const int before = notified;

  store.SetAppType(4);
  auto c = store.Get();
  EXPECT_EQ(c->AppType, 4);
  EXPECT_EQ(store.AppType.load(), 4);
  EXPECT_EQ(c->ObjectName, "php-name") << "the file of the new type, read with its prefix";
  EXPECT_EQ(c->AppName, "PHP");
  EXPECT_FALSE(c->ActiveStackEnabled);
  EXPECT_TRUE(c->ConfLLM.LLMMode) << "LLM mode keeps its first value";
  EXPECT_EQ(envutil::Getenv("vondle.home"), php);
  EXPECT_EQ(store.GetConfFile(), php + "/vondle.conf");
  EXPECT_EQ(notified, before + 1);

  // Going back shows that nothing of the previous type lingers: the home, the file and the object
  // name are those of the fixture's directory again.
  store.SetAppType(7);  // the flag's default when -t is absent
  c = store.Get();
  EXPECT_EQ(c->ObjectName, "dotnet-name");
  EXPECT_EQ(c->AppName, ".Net");
  EXPECT_TRUE(c->ConfLLM.LLMMode);
  EXPECT_EQ(envutil::Getenv("vondle.home"), env_.Dir());
  store.SetAppType(21);
  // Four entries: one from building the store, then one for each of the three SetAppType calls.
  // The last differs although the store started in LLM mode, so type 21 takes precedence over it
  // for the log id.
  EXPECT_EQ(ids, (std::vector<std::string>{"vondle-llm", "vondle-llm", "vondle-llm", "ombrelvix"}));
}

// The close hook runs once per change of debug_close_tcp, never before the
// server link has registered it, and outside the store's locks.
TEST_F(RecordTest, DebugCloseTcp) {
  dateutil::ManualClock clock;
  ConfigStore store(env_.Options({"vondle"}, &clock));
  int64_t sec = 100;
  // The rising number gives each rewrite a stamp of its own, starting at 101, and the clock moves
  // on before the reload.
  auto apply = [&](const std::string& text) {
    env_.ReplaceConf(text, ++sec);
    clock.Advance(3000);
    store.Reload();
  };
  apply("debug_close_tcp=1\n");  // before any session: stored, nothing called
  EXPECT_EQ(store.Get()->ConfDebugTest.DebugCloseTcp, 1);
  int calls = 0;
  // The hook calls Get itself, so running it under a lock that Get also needs would hang the test.
  // Seeing 2 proves that the new record is published before the call. The plain counter is read
  // right after Reload, so the hook must have finished by then.
  store.SetDebugCloseTcpFunc([&] {
    ++calls;
    EXPECT_EQ(store.Get()->ConfDebugTest.DebugCloseTcp, 2) << "sees the new record";
  });
  // The object name changes so that the text differs while the switch keeps its value. The hook
  // was registered after 1 had been stored, and this also shows that it isn't called late for that
  // earlier change.
  apply("debug_close_tcp=1\nobject_name=x\n");
  EXPECT_EQ(calls, 0) << "same value, no call";
  apply("debug_close_tcp=2\n");
  EXPECT_EQ(calls, 1);
  apply("debug_close_tcp=2\nobject_name=y\n");
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace vondle::agentconfig

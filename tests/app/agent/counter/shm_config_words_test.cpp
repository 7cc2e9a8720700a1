/*
 * Turns configuration texts into the two 64-bit switch words and compares them with expected
 * values. kRows ties each key to its default, its word and its bit; one test flips the keys one at
 * a time against the default words, another turns them all on together to find the bits that must
 * stay zero. A default or bit that changes has to be changed both in kRows and in the two default
 * words, since neither is derived from the other.
 */
#include "app/agent/counter/shm_config_words.h"

#include <gtest/gtest.h>

#include <string>

#include "app/agent/config/config.h"
#include "tests/support/app/config_env.h"

namespace vondle::counter {
namespace {

// The words with every key at its default for application type 4, worked
// out by hand from the bit tables.
constexpr uint64_t kDefaultConfig = 0x107DF7FFFFFEC09FULL;
// The set bits are 0 and 1 (0x03), 9 to 13 (0x3E00) and 19 to 23 (0xF80000). Bit 0 is set in both
// default words and has no row in kRows, so no key tested here turns it off.
constexpr uint64_t kDefaultConfig1 = 0xF83E03ULL;

// One switch. The stored default decides which value the flip test writes, so a wrong default
// makes that test write what is already in force, and the expected flip does not appear.
struct Row {
  const char* key;  // as the file of type 4 writes it, without "vondle."
  bool on;          // its default
  int word;         // 0: Config, 1: Config1
  int bit;
};

// clang-format off
constexpr Row kRows[] = {
    {"enabled", true, 0, 1},
    {"ext.error_enabled", true, 0, 2},
    {"ext.exception_enabled", true, 0, 3},
    {"trace_user_enabled", true, 0, 4},
    {"trace_user_using_ip", false, 0, 5},
    {"trace_user_set_cookie", false, 0, 6},
    {"profile_method_enabled", true, 0, 7},
    {"profile_method_stack_enabled", false, 0, 8},
    {"profile_internal_method_enabled", false, 0, 9},
    {"profile_internal_method_param_enabled", false, 0, 10},
    {"profile_http_parameter_enabled", false, 0, 11},
    {"profile_http_header_enabled", false, 0, 12},
    {"profile_compile_file_enabled", false, 0, 13},
    {"profile_session_enabled", true, 0, 14},
    {"active_stat_enabled", true, 0, 15},
    {"mtrace_enabled", false, 0, 16},
    {"profile_curl_return_enabled", true, 0, 17},
    {"profile_curl_error_info_enabled", true, 0, 18},
    {"profile_curl_error_ignore_empty", true, 0, 19},
    {"profile_mysql_return_enabled", true, 0, 20},
    {"profile_mysql_error_info_enabled", true, 0, 21},
    {"profile_mysql_error_ignore_empty", true, 0, 22},
    {"profile_mysqli_return_enabled", true, 0, 23},
    {"profile_mysqli_error_info_enabled", true, 0, 24},
    {"profile_mysqli_error_ignore_empty", true, 0, 25},
    {"profile_pdo_return_enabled", true, 0, 26},
    {"profile_pdo_error_info_enabled", true, 0, 27},
    {"profile_pdo_error_ignore_empty", true, 0, 28},
    {"profile_pgsql_return_enabled", true, 0, 29},
    {"profile_pgsql_error_info_enabled", true, 0, 30},
    {"profile_pgsql_error_ignore_empty", true, 0, 31},
    {"profile_oci8_return_enabled", true, 0, 32},
    {"profile_oci8_error_info_enabled", true, 0, 33},
    {"profile_oci8_error_ignore_empty", true, 0, 34},
    {"profile_mssql_return_enabled", true, 0, 35},
    {"profile_mssql_error_info_enabled", true, 0, 36},
    {"profile_mssql_error_ignore_empty", true, 0, 37},
    {"profile_sqlsrv_return_enabled", true, 0, 38},
    {"profile_sqlsrv_error_info_enabled", true, 0, 39},
    {"profile_sqlsrv_error_ignore_empty", true, 0, 40},
    {"profile_redis_return_enabled", true, 0, 41},
    {"profile_redis_error_info_enabled", true, 0, 42},
    {"profile_redis_error_ignore_empty", false, 0, 43},
    {"profile_cubrid_return_enabled", true, 0, 44},
    {"profile_cubrid_error_info_enabled", true, 0, 45},
    {"profile_cubrid_error_ignore_empty", true, 0, 46},
    {"trace_http_client_ip_header_key_enabled", true, 0, 47},
    {"profile_sql_fetch_enabled", true, 0, 48},
    {"profile_odbc_return_enabled", true, 0, 50},
    {"profile_odbc_error_info_enabled", true, 0, 51},
    {"profile_odbc_error_ignore_empty", true, 0, 52},
    {"net_udp_flush_start", true, 0, 53},
    {"net_udp_flush_end", true, 0, 54},
    {"net_udp_flush_error", false, 0, 55},
    {"trace_useragent_enabled", false, 0, 56},
    {"trace_referer_enabled", false, 0, 57},
    {"net_udp_profile_basetime_enabled", false, 0, 58},
    {"net_udp_trace_ignoretime_enabled", false, 0, 59},
    {"mtrace_auto_inject_enabled", true, 0, 60},
    {"profile_file_enabled", true, 1, 1},
    {"profile_file_return_enabled", false, 1, 2},
    {"profile_file_write_enabled", false, 1, 3},
    {"profile_file_write_return_enabled", false, 1, 4},
    {"profile_file_write_repeat_check_enabled", false, 1, 5},
    {"profile_file_read_enabled", false, 1, 6},
    {"profile_file_read_return_enabled", false, 1, 7},
    {"profile_file_read_repeat_check_enabled", false, 1, 8},
    {"ext.trace_enabled", true, 1, 9},
    {"ext.profile_enabled", true, 1, 10},
    {"ext.profile_sql_enabled", true, 1, 11},
    {"ext.profile_httpc_enabled", true, 1, 12},
    {"ext.profile_socket_enabled", true, 1, 13},
    {"profile_sql_param_enabled", false, 1, 14},
    {"profile_sql_resource_enabled", false, 1, 15},
    {"profile_method_resource_enabled", false, 1, 16},
    {"profile_httpc_resource_enabled", false, 1, 17},
    {"active_stack_enabled", false, 1, 18},
    {"ext.active_stack_resp_time_enabled", true, 1, 19},
    {"ext.active_stack_clock_enabled", true, 1, 20},
    {"ext.active_stack_shm_time_enabled", true, 1, 21},
    {"ext.active_stack_external_enabled", true, 1, 22},
    {"ext.active_stack_internal_enabled", true, 1, 23},
};
// clang-format on

class ShmConfigWordsTest : public ::testing::Test {
 protected:
  // The words are compared with fixed defaults, so key variables from the calling environment are
  // cleared before each test.
  void SetUp() override { env_.ClearKeyVariables(); }
  vondle::testing::ConfigEnv env_;
};

TEST_F(ShmConfigWordsTest, Defaults) {
  // An empty text sets no key, so both words come from the defaults of type 4 alone.
  const auto c = agentconfig::ConfigFromText("", 4);
  EXPECT_EQ(BuildShmConfig(*c), kDefaultConfig);
  EXPECT_EQ(BuildShmConfig1(*c), kDefaultConfig1);
}

TEST_F(ShmConfigWordsTest, EachKeyFlipsItsBit) {
  for (const Row& r : kRows) {
    // Writes the opposite of the default: the row for "enabled" gives "vondle.enabled=false" and a
    // line end. Each round starts from a fresh configuration, so flips do not pile up.
    const std::string text =
        std::string("vondle.") + r.key + "=" + (r.on ? "false" : "true") + "\n";
    const auto c = agentconfig::ConfigFromText(text, 4);
    // The 1 must be 64 bits wide before the shift: bit numbers go up to 60, and shifting a 32-bit
    // int that far is undefined.
    const uint64_t bit = uint64_t{1} << r.bit;
    // XOR serves both directions, clearing a bit that is on by default and setting one that is
    // off. Bit 8, off by default, turns the low digits C09F into C19F. The word the row does not
    // name must keep its default, which catches a key wired into the wrong word or into both.
    EXPECT_EQ(BuildShmConfig(*c), r.word == 0 ? kDefaultConfig ^ bit : kDefaultConfig) << r.key;
    EXPECT_EQ(BuildShmConfig1(*c), r.word == 1 ? kDefaultConfig1 ^ bit : kDefaultConfig1) << r.key;
  }
}

TEST_F(ShmConfigWordsTest, SqlParamFollowsNormalizeByDefault) {
  const auto c = agentconfig::ConfigFromText("vondle.trace_sql_normalize_enabled=false\n", 4);
  // Without normalising, the parameter switch comes on by itself although no line names it: bit 14
  // is 0x4000, so 0xF83E03 becomes 0xF87E03. The first word has no part in this and stays as it
  // was.
  EXPECT_EQ(BuildShmConfig1(*c), kDefaultConfig1 | (uint64_t{1} << 14));
  EXPECT_EQ(BuildShmConfig(*c), kDefaultConfig);
  // An explicit setting wins over the normaliser's default.
  const auto off = agentconfig::ConfigFromText(
      "vondle.trace_sql_normalize_enabled=false\nvondle.profile_sql_param_enabled=false\n", 4);
  // Normalising is off here as well, yet the explicit false keeps bit 14 clear and the word is the
  // plain default again.
  EXPECT_EQ(BuildShmConfig1(*off), kDefaultConfig1);
}

TEST_F(ShmConfigWordsTest, ReservedBitsStayZero) {
  // Every switch on: only the reserved bits and bit 63 (Config) and bits 24
  // and up (Config1) are left.
  std::string text;
  // All rows go into one text, so this also shows that no switch forces another one off.
  for (const Row& r : kRows) text += std::string("vondle.") + r.key + "=true\n";
  const auto c = agentconfig::ConfigFromText(text, 4);
  // These four bits have no row in kRows. A new switch placed on one of them needs a row there and
  // has to leave this mask.
  const uint64_t reserved =
      (uint64_t{1} << 49) | (uint64_t{1} << 61) | (uint64_t{1} << 62) | (uint64_t{1} << 63);
  // ~reserved is 0x1FFDFFFFFFFFFFFF. It includes bit 0, which is set without any key asking for
  // it.
  EXPECT_EQ(BuildShmConfig(*c), ~reserved);
  // (1 << 24) - 1 is 0xFFFFFF, that is bits 0 to 23, so the second word has no gap below bit 24.
  EXPECT_EQ(BuildShmConfig1(*c), (uint64_t{1} << 24) - 1);
}

}  // namespace
}  // namespace vondle::counter

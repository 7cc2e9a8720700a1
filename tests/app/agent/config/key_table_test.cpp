/*
 * Holds a hand-written list of configuration keys against the program's key table, then proves
 * that each key reaches its config field. For a key, a sample text is chosen by type, replaced or
 * surrounded by special settings where needed, and fed to ConfigFromText through the file, a
 * variable or a prefixed file line; the table row's field_text turns the resulting field back into
 * text for comparison. A second test compares the table's remote flag with a list of local-only
 * keys. Variables belong to the whole process, so they are cleared first and each sample variable
 * is removed after use.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "app/agent/config/config.h"
#include "app/agent/config/key_table.h"
#include "commonlib/util/envutil/envutil.h"
#include "tests/support/app/config_env.h"

namespace vondle::agentconfig {
namespace {

// Every key of the record with its type and its default for application
// type 7 with an empty environment, as the tables of the record and of
// its sections give them (lists joined by ",", sets sorted, "$HOME" the
// agent home). Written apart from the key table it checks.
struct Golden {
  // Must be unique, since the test indexes the list by key and reports a second entry. Alias names
  // such as llm_net_udp_port do not belong here; they stand in a small array of their own inside
  // the test.
  const char* key;
  // Used twice: it must equal the type text of the table row, and it selects the sample in
  // SampleFor. A new type name therefore needs a branch there too, or the test fails with "type
  // ...". For lists, the characters after "list" are the separators, so "list/:," splits at slash,
  // colon and comma.
  const char* type;
  // Written in the form field_text prints, not the form a user would type. A file mode is
  // therefore decimal: 0666 is 6 * 64 + 6 * 8 + 6 = 438. For bool keys this text also decides the
  // sample, which is the opposite value.
  const char* def;
};

// clang-format off
constexpr Golden kGolden[] = {
    {"use_env_first", "bool", "false"},
    {"license", "text", ""},
    {"vondle.server.host", "list/:,", ""},
    {"vondle.server.port", "int32", "6600"},
    {"object_name", "text", "{type}-{ip2}-{ip3}-{process}"},
    {"vondle.name", "text", ""},
    {"vondle.oname", "text", ""},
    {"auto_oname_enabled", "bool", "false"},
    {"auto_oname_prefix", "text", "agent"},
    {"auto_oname_reset", "int32", "0"},
    {"vondle_name_reset", "int32", "0"},
    {"app_name", "text", ".Net"},
    {"app_process_name", "text", ""},
    {"shutdown", "bool", "false"},
    {"agent_per_instance_enabled", "bool", "false"},
    {"enabled", "bool", "true"},
    {"transaction_enabled", "bool", "true"},
    {"queue_log_enabled", "bool", "false"},
    {"queue_tcp_sender_thread_count", "int32", "2"},
    {"queue_udp_enabled", "bool", "false"},
    {"queue_udp_size", "int32", "2048"},
    {"queue_udp_overflowed_size", "int32", "4096"},
    {"queue_udp_read_thread_count", "int32", "3"},
    {"queue_udp_process_thread_count", "int32", "1"},
    {"queue_profile_size", "int32", "512"},
    {"queue_profile_process_thread_count", "int32", "1"},
    {"queue_text_size", "int32", "512"},
    {"realtime_user_enabled", "bool", "true"},
    {"active_stack_enabled", "bool", "true"},
    {"cypher_level", "int32", "128"},
    {"encrypt_level", "int32", "2"},
    {"tcp_so_timeout", "int32", "120000"},
    {"tcp_so_send_timeout", "int32", "20000"},
    {"tcp_connection_timeout", "int32", "5000"},
    {"auto_oname_so_timeout", "int32", "8000"},
    {"net_send_max_bytes", "int32", "5242880"},
    {"net_write_buffer_size", "int32", "8388608"},
    {"net_send_queue1_size", "int32", "512"},
    {"net_send_queue2_size", "int32", "1024"},
    {"net_write_lock_enabled", "bool", "true"},
    {"net_udp_host", "text", "127.0.0.1"},
    {"net_udp_port", "int32", "6600"},
    {"net_udp_read_bytes", "int32", "2097152"},
    {"net_udp_flush_start", "bool", "true"},
    {"net_udp_flush_end", "bool", "true"},
    {"net_udp_flush_error", "bool", "false"},
    {"net_udp_profile_basetime_enabled", "bool", "false"},
    {"net_udp_trace_ignoretime_enabled", "bool", "false"},
    {"tx_max_count", "int32", "5000"},
    {"tx_default_capacity", "int32", "101"},
    {"tx_load_factor", "float32", "0.75"},
    {"profile_http_header_enabled", "bool", "false"},
    {"profile_http_header_ignore_keys", "textset", "accept,accept_language,connection,host,referer,user_agent"},
    {"profile_http_parameter_enabled", "bool", "false"},
    {"profile_http_parameter_url_prefix", "text", "/"},
    {"profile_step_normal_count", "int32", "800"},
    {"profile_step_heavy_count", "int32", "1000"},
    {"profile_step_max_count", "int32", "1024"},
    {"profile_step_heavy_time", "int32", "100"},
    {"profile_basetime", "int32", "500"},
    {"trace_sql_normalize_enabled", "bool", "true"},
    {"profile_sql_param_enabled", "bool", "false"},
    {"profile_sql_resource_enabled", "bool", "false"},
    {"profile_sql_comment_enabled", "bool", "false"},
    {"profile_method_resource_enabled", "bool", "false"},
    {"profile_httpc_resource_enabled", "bool", "false"},
    {"profile_http_host_enabled", "bool", "false"},
    {"trace_user_enabled", "bool", "true"},
    {"trace_user_using_ip", "bool", "false"},
    {"trace_user_set_cookie", "bool", "false"},
    {"trace_http_client_ip_header_key_enabled", "bool", "true"},
    {"trace_error_callstack_depth", "int32", "50"},
    {"trace_active_callstack_depth", "int32", "50"},
    {"trace_active_transaction_slow_time", "int64", "3000"},
    {"trace_active_transaction_very_slow_time", "int64", "8000"},
    {"trace_active_transaction_lost_time", "int64", "300000"},
    {"trace_normalize_enabled", "bool", "true"},
    {"trace_normalize_urls", "text", ""},
    {"trace_auto_normalize_enabled", "bool", "true"},
    {"step_origin_url_enabled", "bool", "false"},
    {"trace_httpc_normalize_enabled", "bool", "true"},
    {"trace_httpc_normalize_urls", "text", ""},
    {"trace_useragent_enabled", "bool", "false"},
    {"trace_referer_enabled", "bool", "false"},
    {"query_string_enabled", "bool", "false"},
    {"query_string_urls", "list,", ""},
    {"query_string_keys", "list,", ""},
    {"origin_url_querystring_enabled", "bool", "false"},
    {"error_snap_enabled", "bool", "true"},
    {"mtrace_enabled", "bool", "false"},
    {"mtrace_auto_inject_enabled", "bool", "true"},
    {"mtrace_spec", "text", ""},
    {"biz_exceptions", "hash31set", ""},
    {"ignore_exceptions", "hash31set", ""},
    {"trace_ignore_url_set", "crcset", ""},
    {"trace_ignore_url_prefix", "text", ""},
    {"ignore_http_method", "list,", "PATCH,OPTIONS,HEAD,TRACE"},
    {"apdex_time", "int32", "1200"},
    {"log_rotation_enabled", "bool", "true"},
    {"log_keep_days", "int32", "7"},
    {"_log_interval", "int32", "10"},
    {"log_stdout_enabled", "bool", "false"},
    {"time_sync_interval_ms", "int64", "30000"},
    {"text_reset", "int32", "0"},
    {"active_stack_second", "int32", "10"},
    {"active_stack_count", "int32", "50"},
    {"realtime_user_thinktime_max", "int32", "300000"},
    {"meter_self_enabled", "bool", "true"},
    {"meter_self_interval", "int32", "300000"},
    {"meter_self_buffer_max", "int32", "300"},
    {"tx_caller_meter_enabled", "bool", "true"},
    {"tx_caller_meter_pkind_enabled", "bool", "true"},
    {"sql_dbc_meter_enabled", "bool", "true"},
    {"httpc_host_meter_enabled", "bool", "true"},
    {"actx_meter_enabled", "bool", "true"},
    {"service_metrics_spike_enabled", "bool", "false"},
    {"tag_counter_enabled", "bool", "true"},
    {"tag_counter_interval", "int32", "5000"},
    {"hitmap_ver_event_enabled", "bool", "false"},
    {"hitmap_ver_event_error_only", "bool", "false"},
    {"hitmap_ver_event_duration", "int32", "30000"},
    {"hitmap_ver_event_warn_percent", "int32", "70"},
    {"hitmap_ver_event_fatal_percent", "int32", "90"},
    {"hitmap_ver_event_interval", "int32", "300000"},
    {"hitmap_horiz_event_enabled", "bool", "false"},
    {"hitmap_horiz_event_error_only", "bool", "false"},
    {"hitmap_hoirz_event_basetime", "int32", "10000"},
    {"hitmap_horiz_event_duration", "int32", "30000"},
    {"hitmap_horiz_event_interval", "int32", "300000"},
    {"pprof_enabled", "bool", "false"},
    {"pprof_cpu_enabled", "bool", "false"},
    {"pprof_http_enabled", "bool", "false"},
    {"pprof_http_address", "text", "localhost:6600"},
    {"pprof_interval", "int32", "30000"},
    {"wmi.enabled", "bool", "true"},
    {"native_api.enabled", "bool", "false"},
    {"processfallback", "bool", "false"},
    {"active_stat_enabled", "bool", "true"},
    {"active_stat_log_enabled", "bool", "false"},
    {"active_stat_reset_interval", "int32", "3600"},
    {"active_stat_reset_interval_atc", "int32", "1800"},
    {"active_stat_reset_rate_atc", "int32", "150"},
    {"shm_enabled", "bool", "true"},
    {"shm_key", "int64", "6600"},
    {"shm_send_metrics_enabled", "bool", "false"},
    {"shm_tx_counter_enabled", "bool", "false"},
    {"perfcounter.enabled", "bool", "false"},
    {"perfcounter_jason_path", "text", "$HOME/perfcounter.json"},
    {"unix_socket_enabled", "bool", "false"},
    {"unix_socket", "text", "vondle.sock"},
    {"metering_use_linux_uuid_enabled", "bool", "false"},
    {"debug_tcpsend_enabled", "bool", "false"},
    {"debug_tcpsend_timesync_enabled", "bool", "false"},
    {"debug_tcpsend_packs", "textset", "CounterPack1"},
    {"debug_tcpread_enabled", "bool", "false"},
    {"debug_counter_enabled", "bool", "false"},
    {"debug_control_enabled", "bool", "false"},
    {"debug_tx_counter_enabled", "bool", "false"},
    {"debug_gc_percent", "int32", "200"},
    {"debug_container_conf_detect_enabled", "bool", "false"},
    {"app_context_enabled", "bool", "false"},
    {"app_context_parser", "text", "default"},
    {"app_context_parser_reset", "int32", "0"},
    {"app_context_path_depth", "int32", "1"},
    {"app_context_path_set", "text", ""},
    {"llm_license", "text", ""},
    {"llm.vondle.server.host", "list/:,", ""},
    {"stat_enabled", "bool", "true"},
    {"stat_zip_enabled", "bool", "true"},
    {"stat_1m_enabled", "bool", "false"},
    {"stat_ipurl_enabled", "bool", "false"},
    {"stat_ipurl_max_count", "int32", "10000"},
    {"stat_domain_enabled", "bool", "true"},
    {"stat_domain_max_count", "int32", "7000"},
    {"stat_mtrace_enabled", "bool", "true"},
    {"stat_mtrace_max_count", "int32", "7000"},
    {"stat_login_enabled", "bool", "false"},
    {"stat_login_max_count", "int32", "7000"},
    {"stat_referer_enabled", "bool", "false"},
    {"stat_referer_max_count", "int32", "7000"},
    {"stat_referer_format", "int32", "0"},
    {"stat_tx_max_count", "int32", "5000"},
    {"stat_sql_max_count", "int32", "5000"},
    {"stat_httpc_max_count", "int32", "5000"},
    {"tx_status_meter_enabled", "bool", "true"},
    {"stat_txstatus_enabled", "bool", "true"},
    {"stat_txstatus_max_count", "int32", "10000"},
    {"tx_gw_meter_enabled", "bool", "false"},
    {"stat_txgw_max_count", "int32", "10000"},
    {"ext.error_enabled", "bool", "true"},
    {"ext.exception_enabled", "bool", "true"},
    {"profile_method_enabled", "bool", "true"},
    {"profile_method_stack_enabled", "bool", "false"},
    {"profile_internal_method_enabled", "bool", "false"},
    {"profile_internal_method_param_enabled", "bool", "false"},
    {"profile_compile_file_enabled", "bool", "false"},
    {"profile_session_enabled", "bool", "true"},
    {"trace_daemon_enabled", "bool", "false"},
    {"trace_daemon_urls", "textset", ""},
    {"trace_cli_enabled", "bool", "true"},
    {"profile_curl_return_enabled", "bool", "true"},
    {"profile_curl_error_info_enabled", "bool", "true"},
    {"profile_curl_error_ignore_empty", "bool", "true"},
    {"profile_mysql_return_enabled", "bool", "true"},
    {"profile_mysql_error_info_enabled", "bool", "true"},
    {"profile_mysql_error_ignore_empty", "bool", "true"},
    {"profile_mysqli_return_enabled", "bool", "true"},
    {"profile_mysqli_error_info_enabled", "bool", "true"},
    {"profile_mysqli_error_ignore_empty", "bool", "true"},
    {"profile_pdo_return_enabled", "bool", "true"},
    {"profile_pdo_error_info_enabled", "bool", "true"},
    {"profile_pdo_error_ignore_empty", "bool", "true"},
    {"profile_pgsql_return_enabled", "bool", "true"},
    {"profile_pgsql_error_info_enabled", "bool", "true"},
    {"profile_pgsql_error_ignore_empty", "bool", "true"},
    {"profile_oci8_return_enabled", "bool", "true"},
    {"profile_oci8_error_info_enabled", "bool", "true"},
    {"profile_oci8_error_ignore_empty", "bool", "true"},
    {"profile_mssql_return_enabled", "bool", "true"},
    {"profile_mssql_error_info_enabled", "bool", "true"},
    {"profile_mssql_error_ignore_empty", "bool", "true"},
    {"profile_sqlsrv_return_enabled", "bool", "true"},
    {"profile_sqlsrv_error_info_enabled", "bool", "true"},
    {"profile_sqlsrv_error_ignore_empty", "bool", "true"},
    {"profile_redis_return_enabled", "bool", "true"},
    {"profile_redis_error_info_enabled", "bool", "true"},
    {"profile_redis_error_ignore_empty", "bool", "false"},
    {"profile_cubrid_return_enabled", "bool", "true"},
    {"profile_cubrid_error_info_enabled", "bool", "true"},
    {"profile_cubrid_error_ignore_empty", "bool", "true"},
    {"profile_odbc_return_enabled", "bool", "true"},
    {"profile_odbc_error_info_enabled", "bool", "true"},
    {"profile_odbc_error_ignore_empty", "bool", "true"},
    {"profile_sql_fetch_enabled", "bool", "true"},
    {"profile_file_enabled", "bool", "true"},
    {"ext.trace_enabled", "bool", "true"},
    {"ext.profile_enabled", "bool", "true"},
    {"ext.profile_sql_enabled", "bool", "true"},
    {"ext.profile_httpc_enabled", "bool", "true"},
    {"ext.profile_socket_enabled", "bool", "true"},
    {"ext.active_stack_resp_time_enabled", "bool", "true"},
    {"ext.active_stack_clock_enabled", "bool", "true"},
    {"ext.active_stack_shm_time_enabled", "bool", "true"},
    {"ext.active_stack_shm_time_interval", "int32", "200"},
    {"ext.active_stack_external_enabled", "bool", "true"},
    {"ext.active_stack_internal_enabled", "bool", "true"},
    {"counter_enabled", "bool", "true"},
    {"counter_version", "int32", "2"},
    {"counter_timeout", "int32", "0"},
    {"_counter_log_enabled", "bool", "false"},
    {"_counter_enabled_tranx", "bool", "true"},
    {"_counter_enabled_act", "bool", "true"},
    {"_counter_enabled_user", "bool", "true"},
    {"_counter_enabled_httpc", "bool", "true"},
    {"_counter_enabled_sql", "bool", "true"},
    {"_counter_enabled_agentinfo", "bool", "true"},
    {"_counter_enabled_heap", "bool", "true"},
    {"_counter_enabled_proc", "bool", "true"},
    {"_counter_enabled_sys_perf_kube", "bool", "true"},
    {"_counter_enabled_sys_perf", "bool", "true"},
    {"_counter_enabled_act_stat", "bool", "true"},
    {"_counter_enabled_db_pool", "bool", "true"},
    {"_counter_interval", "int32", "5000"},
    {"counter_procfd_enabled", "bool", "false"},
    {"counter_netstat_enabled", "bool", "false"},
    {"process_psutil_enabled", "bool", "false"},
    {"process_cache_reset", "int32", "0"},
    {"cpu_psutil_enabled", "bool", "true"},
    {"metering_container_enabled", "bool", "false"},
    {"profile_missing_txid_enabled", "bool", "true"},
    {"profile_missing_txid_max_time", "int64", "30000"},
    {"profile_missing_txid_interval", "int64", "10000"},
    {"profile_missing_txid_log_enabled", "bool", "false"},
    {"debug_profile_missing_txid_enabled", "bool", "false"},
    {"profile_zip_enabled", "bool", "true"},
    {"profile_zip_queue_size", "int32", "1000"},
    {"profile_zip_max_wait_time", "int32", "1000"},
    {"profile_zip_max_wait2_time", "int32", "5000"},
    {"profile_zip_max_buffer_size", "int32", "1048576"},
    {"profile_zip_min_size", "int32", "100"},
    {"trace_txsplit_queue_size", "int32", "1000"},
    {"debug_profile_zip_enabled", "bool", "false"},
    {"debug_profile_zip_interval", "int32", "5000"},
    {"split_profile_enabled", "bool", "false"},
    {"large_profile_enabled", "bool", "false"},
    {"circular_profile_enabled", "bool", "false"},
    {"txtext_txname_enabled", "bool", "true"},
    {"txtext_error_enabled", "bool", "true"},
    {"txtext_error_length", "int32", "128"},
    {"oss_enabled", "bool", "false"},
    {"oss_config_file_read_max", "int64", "2097152"},
    {"oss_log_enabled", "bool", "false"},
    {"oss_log_process", "text", ""},
    {"oss_log_process_path", "text", ""},
    {"oss_log_process_retry_max", "int32", "3"},
    {"oss_log_config", "text", ""},
    {"oss_log_config_path", "text", ""},
    {"oss_log_command_start", "text", ""},
    {"oss_log_command_restart", "text", ""},
    {"oss_log_command_info", "text", ""},
    {"oss_sbom_enabled", "bool", "false"},
    {"oss_sbom_config", "text", ""},
    {"oss_sbom_config_path", "text", ""},
    {"oss_sbom_command_restart", "text", ""},
    {"exit_with_parent_process_enabled", "bool", "false"},
    {"queue_yield_enabled", "bool", "false"},
    {"queue_tcp_enabled", "bool", "true"},
    {"queue_profile_enabled", "bool", "false"},
    {"queue_text_enabled", "bool", "false"},
    {"queue_text_process_thread_count", "int32", "1"},
    {"queue_control_enabled", "bool", "false"},
    {"queue_control_size", "int32", "100"},
    {"queue_control_process_thread_count", "int32", "1"},
    {"net_send_buffer_size", "int32", "1024"},
    {"net_udp_profile_basetime", "int32", "200"},
    {"net_udp_trace_ignoretime", "int32", "50"},
    {"profile_http_header_url_prefix", "text", "/"},
    {"profile_connection_open_enabled", "bool", "true"},
    {"profile_dbc_close", "bool", "false"},
    {"_profile_position_sql_hash", "int32", "0"},
    {"_profile_position_httpc_hash", "int32", "0"},
    {"_profile_position_method_hash", "int32", "0"},
    {"profile_position_sql", "text", ""},
    {"profile_position_httpc", "text", ""},
    {"profile_position_method", "text", ""},
    {"profile_position_depth", "int32", "50"},
    {"profile_error_sql_fetch_max", "int32", "10000"},
    {"profile_error_sql_time_max", "int32", "30000"},
    {"trace_user_header_ticket", "text", ""},
    {"trace_user_cookie_limit", "int32", "2048"},
    {"trace_user_cookie_keys", "list,", ""},
    {"trace_http_client_ip_header_key", "text", ""},
    {"trace_auto_transaction_enabled", "bool", "false"},
    {"trace_auto_transaction_backstack_enabled", "bool", "true"},
    {"trace_background_socket_enabled", "bool", "false"},
    {"trace_transaction_name_header_key", "text", ""},
    {"trace_transaction_name_key", "text", ""},
    {"trace_dbc_leak_enabled", "bool", "false"},
    {"trace_dbc_leak_fullstack_enabled", "bool", "false"},
    {"debug_dbc_stack_enabled", "bool", "false"},
    {"trace_gtx_rate", "int32", "0"},
    {"_trace_gtx_caller_key", "text", ""},
    {"web_static_content_extensions", "text", "js, htm, html, gif, png, jpg, css, swf, ico"},
    {"hook_signature", "int32", "1"},
    {"detect_deadlock_enabled", "bool", "false"},
    {"mtrace_rate", "int32", "10"},
    {"mtrace_caller_key", "text", "x-vndl-mst"},
    {"mtrace_callee_key", "text", "x-vndl-tx"},
    {"mtrace_info_key", "text", "x-vndl-inf"},
    {"mtrace_poid_key", "text", "x-vndl-po"},
    {"mtrace_spec_key", "text", "x-vndl-sp"},
    {"mtrace_spec_key1", "text", "x-vndl-sp1"},
    {"mtrace_traceparent_key", "text", "traceparent"},
    {"mtrace_send_url_length", "int32", "80"},
    {"mtrace_callee_txid_enabled", "bool", "false"},
    {"meter_self_buffer_min", "int32", "100"},
    {"telegraf_enabled", "bool", "false"},
    {"telegraf_prefix", "text", "Telegraf."},
    {"telegraf_max_size", "int32", "500"},
    {"telegraf_tcp_port", "int32", "6600"},
    {"telegraf_tcp_so_timeout", "int32", "60000"},
    {"active_stat_reset_duration", "int32", "100"},
    {"master_agent_host", "text", ""},
    {"master_agent_port", "int64", "6600"},
    {"shm_mode", "mode", "438"},  // 0666
    {"shm_group", "text", ""},
    {"correction_factor_cpu", "float32", "1"},
    {"correction_factor_pcpu", "float32", "1"},
    {"log.cooltime", "int32", "180"},
    {"perfcounter.interval", "int32", "10"},
    {"perfcounter_max_instances", "int32", "200"},
    {"process.fdcheck", "bool", "false"},
    {"debug_udp_enabled", "bool", "false"},
    {"debug_shm_enabled", "bool", "false"},
    {"nvidiasmi_enabled", "bool", "false"},
    {"pidlock_enabled", "bool", "false"},
    {"accesskey", "text", ""},
    {"llm_accesskey", "text", ""},
    {"cloud_metadata_url", "text", "http://169.254.169.254/latest/meta-data/placement/availability-zone"},
    {"vondle.okind", "text", ""},
    {"vondle.onode", "text", ""},
    {"stat_ip_enabled", "bool", "true"},
    {"stat_error_max_count", "int32", "1000"},
    {"stat_useragent_max_count", "int32", "500"},
    {"stat_txgw_enabled", "bool", "false"},
    {"profile_method_time", "int32", "1000"},
    {"profile_internal_method_time", "int32", "1000"},
    {"profile_compile_file_basetime", "int32", "200"},
    {"profile_file_return_enabled", "bool", "false"},
    {"profile_file_write_enabled", "bool", "false"},
    {"profile_file_write_return_enabled", "bool", "false"},
    {"profile_file_write_repeat_check_enabled", "bool", "false"},
    {"profile_file_read_enabled", "bool", "false"},
    {"profile_file_read_return_enabled", "bool", "false"},
    {"profile_file_read_repeat_check_enabled", "bool", "false"},
    {"ext.active_stack_start_resp_time", "int32", "1000"},
    {"ext.active_stack_interval", "int32", "10000"},
    {"ext.active_stack_max_count", "int32", "10000"},
    {"_counter_enabled_pack_ver", "bool", "true"},
    {"transaction_status_error_enable", "bool", "false"},
    {"status_ignore", "intset", ""},
    {"oss_sbom_process", "text", ""},
    {"oss_sbom_process_path", "text", ""},
    {"oss_sbom_command_start", "text", ""},
    {"net_failover_retry_send_data_enabled", "bool", "false"},
    {"debug_tcp_failover_enabled", "bool", "false"},
    {"debug_close_tcp", "int32", "0"},
    {"logsink.files", "list,", ""},
    {"logsink_interval", "int32", "1000"},
    {"watchlog_check_interval", "int64", "2000"},
    {"watchlog_read_count", "int32", "4"},
    {"watchlog_send_count", "int32", "0"},
    {"watchlog_buffer_size", "int32", "131072"},
    {"watchlog_line_size", "int32", "512"},
    {"logsink_enabled", "bool", "false"},
    {"watchlog_enabled", "bool", "false"},
    {"logsink_queue_size", "int32", "1000"},
    {"logsink_line_size", "int32", "512"},
    {"debug_logsink_enabled", "bool", "false"},
    {"debug_logsink_line_limit", "int32", "0"},
    {"logsink_zip_enabled", "bool", "false"},
    {"max_buffer_size", "int32", "65536"},
    {"max_wait_time", "int32", "2000"},
    {"logsink_zip_min_size", "int32", "100"},
    {"debug_logsink_zip_enabled", "bool", "false"},
    {"logsink_zip_libpath", "text", ""},
    {"logsink_txidtag", "text", ""},
    {"logsink_applogcategory", "text", ""},
    {"logsink_applogpattern", "text", ""},
    {"logsink_sendthreshold", "int32", "500"},
    {"logsink_stop_interval", "int64", "1800000"},
    {"go.sql_profile_enabled", "bool", "true"},
    {"go.counter_enabled", "bool", "true"},
    {"go.counter_interval", "int32", "5000"},
    {"go.grpc_profile_enabled", "bool", "true"},
    {"go.grpc_profile_stream_client_enabled", "bool", "true"},
    {"go.grpc_profile_stream_server_enabled", "bool", "true"},
    {"go.grpc_profile_ignore_method", "list,", ""},
    {"go.grpc_profile_stream_method", "list,", ""},
    {"go.grpc_profile_stream_identify", "bool", "false"},
    {"fowarder_enabled", "bool", "false"},
    {"net_ipc_host", "text", "127.0.0.1"},
    {"net_ipc_port", "int32", "6600"},
    {"debug_fowarder_enabled", "bool", "false"},
    {"otel_grpc_server_enabled", "bool", "false"},
    {"otel_grpc_server_port", "int32", "6600"},
    {"otel_grpc_server_gzip_enabled", "bool", "true"},
    {"otel_http_server_enabled", "bool", "false"},
    {"otel_http_server_port", "int32", "6601"},
    {"otel_http_server_gzip_enabled", "bool", "true"},
    {"otel_trace_server_enabled", "bool", "false"},
    {"otel_metric_server_enabled", "bool", "false"},
    {"otel_log_server_enabled", "bool", "false"},
    {"otel_trace_queue_size", "int32", "10000"},
    {"otel_metric_queue_size", "int32", "10000"},
    {"otel_log_queue_size", "int32", "10000"},
    {"otel_span_collector_max", "int32", "100000"},
    {"otel_attr_dbcon_keys", "list,", "sql.system,db.connection_string,db.system"},
    {"otel_attr_sql_keys", "list,", "db.statement,sql.query"},
    {"otel_attr_httpc_keys", "list,", "url.full,http.url,http.target,dns.record.domain,net.peer.name"},
    {"otel_attr_httpc_port_keys", "list,", "net.peer.port,dns.record.port"},
    {"otel_attr_tx_url_keys", "list,", "http.url,url.path"},
    {"otel_attr_tx_path_keys", "list,", "http.route,http.target,tyk.api.path"},
    {"otel_attr_tx_host_keys", "list,", "http.host"},
    {"otel_attr_tx_method_keys", "list,", "http.method,http.request.method"},
    {"otel_attr_tx_status_keys", "list,", "http.status_code,http.response.status_code"},
    {"otel_attr_tx_useragent_keys", "list,", "http.user_agent"},
    {"otel_attr_tx_clientip_keys", "list,", "net.peer.ip,net.socket.peer.addr"},
    {"otel_attr_tx_referer_keys", "list,", ""},
    {"otel_attr_error_keys", "list,", "error,error.type"},
    {"otel_events_exception_keys", "list,", "exception.type"},
    {"otel_events_error_message_keys", "list,", "exception.message"},
    {"otel_events_error_stack_keys", "list,", "exception.stacktrace"},
    {"otel_events_error_esc_keys", "list,", "exception.escaped"},
    {"otel_attr_replace_tx_resp_time_keys", "list,", "duration.kong"},
    {"otel_attr_tx_gw_time_keys", "list,", "duration.kong"},
    {"otel_attr_tx_api_time_keys", "list,", "duration.proxy"},
    {"otel_tx_path_setby_name_enabled", "bool", "false"},
    {"otel_tx_root_span_enabled", "bool", "true"},
    {"otel_tx_process_server_span_in_order_enabled", "bool", "false"},
    {"otel_mtrace_stepid_setby_trace_spanid_enabled", "bool", "false"},
    {"otel_virtual_httpc_enabled", "bool", "false"},
    {"otel_virtual_httpc_name", "text", "external http call"},
    {"otel_replace_tx_resp_time_enabled", "bool", "false"},
    {"otel_gateway_enabled", "bool", "false"},
    {"otel_f2o_enabled", "bool", "false"},
    {"otel_metric_openmx_enabled", "bool", "true"},
    {"otel_attr_to_message_max_length", "int32", "1048576"},
    {"otel_attr_value_max_length", "int32", "16384"},
    {"otel_print_spanid_to_name_enabled", "bool", "false"},
    {"debug_otel_grpc_server_enabled", "bool", "false"},
    {"debug_otel_request_log_enabled", "bool", "false"},
    {"debug_otel_request_log_interval", "int32", "300000"},
};
// clang-format on

// Keys the collection server must not set: commands, paths and files,
// credentials, the cipher and pack protection levels, the gates of the
// file commands, the profiling address, sockets and listening addresses,
// the metadata address; and the per-instance switch (it binds a port range
// and writes a port file) and the shared-memory key (an address too).
const std::set<std::string> kLocalOnly = {
    "oss_log_command_start",
    "oss_log_command_restart",
    "oss_log_command_info",
    "oss_sbom_command_start",
    "oss_sbom_command_restart",
    "oss_log_config",
    "oss_log_config_path",
    "oss_sbom_config",
    "oss_sbom_config_path",
    "oss_log_process_path",
    "oss_sbom_process_path",
    "perfcounter_jason_path",
    "perfcounter_max_instances",
    "logsink.files",
    "logsink_zip_libpath",
    "accesskey",
    "license",
    "llm_accesskey",
    "llm_license",
    "cypher_level",
    "encrypt_level",
    "oss_enabled",
    "oss_log_enabled",
    "oss_sbom_enabled",
    "oss_config_file_read_max",
    "pprof_http_enabled",
    "pprof_http_address",
    "net_udp_host",
    "net_udp_port",
    "llm_net_udp_port",
    "unix_socket",
    "unix_socket_enabled",
    "net_ipc_host",
    "net_ipc_port",
    "otel_grpc_server_port",
    "otel_http_server_port",
    "telegraf_tcp_port",
    "cloud_metadata_url",
    "agent_per_instance_enabled",
    "shm_key",
    "shm_mode",
    "shm_group",
};

// A value on its way in and on its way out. The two differ where reading normalizes the text, as
// with lists, sets and modes, or where the config overrules what was written.
struct Sample {
  // Serves both as the part after "=" in a file line and as the content of the variable, so one
  // sample has to suit both routes.
  std::string text;  // what the file or the variable says
  // Lists and sets are joined by "," and number sets run in numeric order, which is why 98 stands
  // before 3105. Hashes appear as signed 32-bit numbers: 0xE8B7BE43 is 3904355907 unsigned, and
  // subtracting 4294967296 gives -390611389.
  std::string want;  // the field afterwards
};

// Chooses a sample by the type name alone. The values differ from the defaults in the golden list,
// so a key that is never read leaves its default in the field and fails the comparison. Keys whose
// field cannot take the general sample are replaced by the caller from kSampleOverrides.
Sample SampleFor(const Golden& g) {
  const std::string t = g.type;
  // The opposite of the default is the one bool value that shows the key was read; a fixed "true"
  // would prove nothing for a key that is already true.
  if (t == "bool")
    return std::string(g.def) == "true" ? Sample{"false", "false"} : Sample{"true", "true"};
  if (t == "int32") return {"1234", "1234"};
  // Above the 32-bit maximum of 2147483647 on purpose, so a field or parser of 32 bits anywhere
  // along the way would show up.
  if (t == "int64") return {"12345678901", "12345678901"};
  // 1.5 has an exact binary form, so it prints back as the same text without rounding digits.
  if (t == "float32") return {"1.5", "1.5"};
  // The space inside must survive: trimming applies to the ends of a value, not to its middle.
  if (t == "text") return {"golden value", "golden value"};
  // Uses all three separators in one value. The result shows commas because field_text joins with
  // ",", whatever separated the pieces before.
  if (t == "list/:,") return {"h1/h2:h3,h4", "h1,h2,h3,h4"};
  // The spaces around a1 and b2 are trimmed and the empty pieces after the last commas are
  // dropped, which leaves two entries.
  if (t == "list,") return {" a1, b2 ,,", "a1,b2"};
  // Given out of order and with t2 twice, so the expected text shows both the sorting and the
  // removal of duplicates.
  if (t == "textset") return {"t2, t1,t2", "t1,t2"};
  // 31-hashes worked out by hand: "ab" = 97 * 31 + 98, "b" = 98.
  if (t == "hash31set") return {"ab, b", "98,3105"};
  // CRC-32 (IEEE) of "a" is 0xE8B7BE43.
  if (t == "crcset") return {"a", "-390611389"};
  // The piece "x" is not a number and is skipped; -3 comes before 5 because the set is ordered by
  // value.
  if (t == "intset") return {"5, x, -3", "-3,5"};
  // The text is read as octal: 6 * 64 + 4 * 8 + 0 = 416. Read as decimal it would give 640.
  if (t == "mode") return {"0640", "416"};
  // ADD_FAILURE marks the test as failed but does not stop it, so a value must still be returned.
  // The empty Sample lets the run go on to the remaining keys, though this key may then report
  // further mismatches.
  ADD_FAILURE() << "type " << t;
  return {};
}

// Samples that a clamp or a derivation would otherwise change.
const std::map<std::string, Sample> kSampleOverrides = {
    {"profile_step_normal_count", {"500", "500"}},
    {"profile_step_heavy_count", {"900", "900"}},
    {"profile_step_max_count", {"2000", "2000"}},
    {"counter_version", {"258", "2"}},
    {"cypher_level", {"192", "192"}},
    {"mtrace_rate", {"37", "37"}},
    {"hitmap_ver_event_warn_percent", {"37", "37"}},
    {"hitmap_ver_event_fatal_percent", {"37", "37"}},
    {"queue_tcp_sender_thread_count", {"37", "37"}},
    {"queue_udp_read_thread_count", {"37", "37"}},
    {"queue_udp_process_thread_count", {"37", "37"}},
    {"queue_profile_process_thread_count", {"37", "37"}},
    {"queue_text_process_thread_count", {"37", "37"}},
    {"queue_control_process_thread_count", {"37", "37"}},
    {"debug_gc_percent", {"345", "345"}},
    {"oss_config_file_read_max", {"1234", "1234"}},
    {"trace_sql_normalize_enabled", {"false", "true"}},  // always on
    {"otel_trace_server_enabled", {"false", "false"}},
};

// What a key needs around it to be read at all.
struct Context {
  // Config lines placed directly in front of the key's own line, so each must end with a newline;
  // without it "logsink_enabled=true" and the next key would run together into one value. In the
  // variable check these lines are the whole file.
  std::string lines;
  // Application type for the run. A value other than 7 also takes the key out of the checks with
  // prefixed keys, because those set types 4 and 21 themselves.
  int16_t type = 7;
  // Handed to ConfigFromText as its third argument. Like a special type, it excludes the key from
  // the prefixed checks.
  bool llm = false;
};
// Keys missing here get a plain Context: no extra lines, type 7, LLM mode off. Some entries switch
// on a parent key, as logsink_zip_enabled needs logsink_enabled=true, and others supply the
// application type under which the key counts. The ombrelvix.server.* aliases use type 20, which
// adds no prefix, so the name in the file is exactly the name looked up. A new key that depends on
// another one needs an entry, or its sample will not reach the field.
const std::map<std::string, Context> kContexts = {
    {"logsink_zip_enabled", {"logsink_enabled=true\n"}},
    {"otel_trace_server_enabled", {"otel_grpc_server_enabled=true\n"}},
    {"otel_metric_server_enabled", {"otel_grpc_server_enabled=true\n"}},
    {"otel_log_server_enabled", {"otel_grpc_server_enabled=true\n"}},
    {"oss_log_enabled", {"oss_enabled=true\n"}},
    {"oss_sbom_enabled", {"oss_enabled=true\n"}},
    {"agent_per_instance_enabled", {"", 2}},
    {"exit_with_parent_process_enabled", {"", 3}},
    {"ombrelvix.server.host", {"", 20}},
    {"ombrelvix.server.port", {"", 20}},
    {"llm_net_udp_port", {"", 3, true}},
};

// Converts ASCII letters alone and leaves dots, digits and underscores as they are.
// "vondle.server.host" becomes "VONDLE.SERVER.HOST", still the key's own name in another case, and
// not the VONDLE_SERVER_HOST form with underscores.
std::string Upper(std::string s) {
  for (char& ch : s) {
    // Shifts the letter by the distance between the two alphabets: 'h' is 104, and 104 - 97 + 65 =
    // 72 is 'H'. The sum is an int, hence the cast back to char.
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  }
  return s;
}

// Rewrites config text as types 4 and 21 expect it, by putting the prefix before each line that
// does not already start with it. With "vondle.", the line "license=x" becomes "vondle.license=x",
// while "vondle.name=x" stays as it is and does not get the prefix twice. Empty input gives empty
// output.
std::string Prefixed(const std::string& lines, const std::string& prefix) {
  std::string out;
  size_t start = 0;
  // Text that ends in a newline leaves start equal to the size after its last line, so the loop
  // stops there and no line made of the bare prefix is added.
  while (start < lines.size()) {
    const size_t nl = lines.find('\n', start);
    // Without a further newline nl is npos, and nl - start is then a huge count that substr cuts
    // down to the rest of the text.
    const std::string line = lines.substr(start, nl - start);
    // The newline is written even if the last input line had none, so the result can be followed
    // by more lines.
    out += (line.starts_with(prefix) ? "" : prefix) + line + "\n";
    // Needed before the step below: npos + 1 wraps to 0, and the loop would start over from the
    // first line without end.
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

// Finds the table row for a key by a linear scan. The alias flag has to match as well, so a caller
// looking for an ordinary key is not handed an alias row, or the reverse. Returns null when no row
// fits, and the caller must check that before using it.
const KeyRow* RowOf(const std::string& key, bool alias) {
  for (const KeyRow& k : KeyTable()) {
    // k is a reference, so the returned address is that of the table's own row and not of a copy
    // that ends with the loop.
    if (k.key == key && k.alias == alias) return &k;
  }
  return nullptr;
}

// One test for the whole table: the same keys with the same types, every
// default, and every key read from the file, from the variable named like
// it (in upper case) and, for types 4 and 21, with the type's prefix.
TEST(ConfigKeyTableTest, GoldenTable) {
  testing::ConfigEnv env;
  // The defaults checked below hold only while no variable supplies a key, so this has to run
  // before the first ConfigFromText.
  env.ClearKeyVariables();
  // Stays set for the whole test, unlike the sample variables below, which are removed after each
  // check. The default values must hold with it present too.
  env.Set("NODEJS_PARENT_APP_PID", "4242");
  // Holds pointers into kGolden, which has static storage, so they stay valid. The second member
  // of emplace's result is false for a repeated key; the first entry then stays in the map.
  std::map<std::string, const Golden*> golden;
  for (const Golden& g : kGolden) {
    EXPECT_TRUE(golden.emplace(g.key, &g).second) << "listed twice: " << g.key;
  }
  // Collects the ordinary keys of the table for the check in the other direction. The two loops
  // together demand equal key sets: this one finds table keys missing from the golden list, the
  // later one golden keys missing from the table.
  std::set<std::string> table_keys;
  for (const KeyRow& k : KeyTable()) {
    // Aliases are not in the golden list and would be reported as unknown here.
    if (k.alias) continue;
    table_keys.insert(std::string(k.key));
    auto it = golden.find(std::string(k.key));
    if (it == golden.end()) {
      ADD_FAILURE() << "not a key of the record: " << k.key;
      // There is no golden entry to compare the type with, and using the end iterator would be
      // undefined.
      continue;
    }
    EXPECT_EQ(k.type, it->second->type) << k.key;
  }
  for (const Golden& g : kGolden) EXPECT_TRUE(table_keys.count(g.key)) << "missing: " << g.key;

  // Defaults.
  const auto defaults = ConfigFromText("", 7);
  // All rows read the same config, built once from empty text, so what is compared is the state
  // with no key given at all.
  for (const KeyRow& k : KeyTable()) {
    if (k.alias) continue;
    auto it = golden.find(std::string(k.key));
    // Already reported by the loop above, so it is passed over without a second failure.
    if (it == golden.end()) continue;
    std::string want = it->second->def;
    // The agent home differs from run to run, so the golden text carries a marker. The 5 is the
    // length of "$HOME": "$HOME/perfcounter.json" becomes the directory of env followed by
    // "/perfcounter.json". The change is made on the copy in want, as the golden list is constant.
    if (const size_t h = want.find("$HOME"); h != std::string::npos) want.replace(h, 5, env.Dir());
    // Prints the key together with the field name, since the two are often spelled differently.
    EXPECT_EQ(k.field_text(*defaults), want) << "default of " << k.key << " (" << k.field << ")";
  }
  // The same field has the default 6600 from net_udp_port outside LLM mode, so 6700 shows that the
  // alias key supplied the value.
  EXPECT_EQ(ConfigFromText("", 3, true)->NetUdpPort, 6700) << "LLM mode reads llm_net_udp_port";

  // Pairs each golden entry with the alias flag that RowOf needs, so that ordinary keys and
  // aliases can go through one loop.
  std::vector<std::pair<const Golden*, bool>> all;
  for (const Golden& g : kGolden) all.emplace_back(&g, false);
  // Kept in the scope of the test because the list above stores pointers to these elements.
  // SampleFor looks at the type here; it uses the default text for bool keys alone.
  const Golden aliases[] = {{"ombrelvix.server.host", "list/:,", ""},
                            {"ombrelvix.server.port", "int32", "6600"},
                            {"llm_net_udp_port", "int32", "6700"}};
  for (const Golden& g : aliases) all.emplace_back(&g, true);

  // Each key goes through up to four builds of the config: from a file line, from a variable, and
  // from prefixed file lines for types 4 and 21. All must leave the same text in the field.
  for (const auto& [g, alias] : all) {
    const KeyRow* row = RowOf(g->key, alias);
    // ASSERT and not EXPECT, because row is dereferenced below; a missing row ends the test here
    // instead of crashing it.
    ASSERT_NE(row, nullptr) << g->key;
    Sample sample = SampleFor(*g);
    // Replaces the whole sample, expected text included. The general 1234 would not do for
    // cypher_level, which gets 192, and trace_sql_normalize_enabled is written as false but must
    // come out true.
    if (auto o = kSampleOverrides.find(g->key); o != kSampleOverrides.end()) sample = o->second;
    Context ctx;
    if (auto o = kContexts.find(g->key); o != kContexts.end()) ctx = o->second;

    const std::string line = std::string(g->key) + "=" + sample.text + "\n";
    // No sample variable is set at this point, so the value can come from the file line alone. The
    // temporary config lives until the end of the full expression, long enough for field_text to
    // read it.
    EXPECT_EQ(row->field_text(*ConfigFromText(ctx.lines + line, ctx.type, ctx.llm)), sample.want)
        << "file: " << g->key;

    const std::string var = Upper(g->key);
    // If the variable could not be set, the next check would see the default and point at the
    // wrong cause, so the test stops here.
    ASSERT_TRUE(envutil::Setenv(var, sample.text));
    // The file now holds the context lines without the key itself, so the lookup finds nothing
    // there and has to go on to the variable.
    EXPECT_EQ(row->field_text(*ConfigFromText(ctx.lines, ctx.type, ctx.llm)), sample.want)
        << "variable: " << var;
    // Must happen before the prefixed checks and the next key. Types 4 and 21 also fall back to
    // this variable, so a prefixed line that was not read would go unnoticed. The first golden key
    // is use_env_first with the sample true; left set, it would put the environment before the
    // file for all later keys.
    envutil::Unsetenv(var);

    // The prefixed checks choose the type themselves, so a key that needs a special type or LLM
    // mode cannot take part. Aliases have fixed names of their own and are left out too.
    if (ctx.type != 7 || ctx.llm || alias) continue;
    for (const auto& [type, prefix] : {std::pair<int16_t, std::string>{4, "vondle."},
                                       std::pair<int16_t, std::string>{21, "ombrelvix."}}) {
      // Compares as std::string because g->key is a plain character pointer, and == on two of
      // those would compare addresses. Type 4 needs no such exception: these keys already begin
      // with "vondle." and Prefixed leaves them alone.
      if (type == 21 && (std::string(g->key) == "vondle.server.host" ||
                         std::string(g->key) == "vondle.server.port")) {
        continue;  // type 21 reads ombrelvix.server.* instead
      }
      // The context lines get the prefix as well, since the parent keys are looked up the same
      // way. For logsink_zip_enabled and type 4 the text is "vondle.logsink_enabled=true" followed
      // by "vondle.logsink_zip_enabled=true".
      const std::string text = Prefixed(ctx.lines + line, prefix);
      EXPECT_EQ(row->field_text(*ConfigFromText(text, type)), sample.want)
          << "type " << type << ": " << text;
    }
  }
}

// Ties the table's remote flag to kLocalOnly in both directions: a listed key must be false and an
// unlisted one true. Changing the flag of a key, or adding one that the server must not set,
// therefore means changing the list as well.
TEST(ConfigKeyTableTest, RemoteColumn) {
  // Aliases are not skipped here, because they set fields too: llm_net_udp_port is local-only just
  // like net_udp_port.
  for (const KeyRow& k : KeyTable()) {
    EXPECT_EQ(k.remote, kLocalOnly.count(std::string(k.key)) == 0) << k.key;
  }
  // A misspelled or removed name in the list would match no row, and the loop above would not
  // notice it. Looking up each name keeps the list in step with the table, aliases included.
  for (const std::string& k : kLocalOnly) EXPECT_NE(FindKey(k), nullptr) << k;
}

}  // namespace
}  // namespace vondle::agentconfig

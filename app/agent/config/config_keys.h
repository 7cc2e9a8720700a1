// The key table of the configuration record: every key is written once
// here, with its field, kind, default and whether the collection server may
// set it. The record's fields, the apply and the table that tests and the
// server's allow-list walk (key_table.h) are all generated from these lists.
//
// Row forms (each list takes the two row macros X and G):
//   X(Field, "key", Kind, default, Remote)
//   G(Field, "key", Kind, default, gate, Remote)
// A G row is read only while `gate` holds; otherwise its field is false (the
// keys "off while `enabled` is off"). Remote is R (the server may set it) or
// L (local only: commands, paths and files, credentials, the cipher and pack
// protection levels, the gates of the file commands, the profiling address,
// sockets and listening addresses).
//
// Defaults and gates are expressions evaluated during the apply, where `t`
// is the application type of the apply, `c` the whole record being filled
// and `s` the section being filled (section lists only). The row order of a
// list is its apply order; the lists are applied in the order of apply.cpp.
//
// Keys added by later components (local only unless they say otherwise) go
// into the list of their topic.
#pragma once

// clang-format off

// ---- The record itself ----

// Read first, always from the file before the environment.
#define VONDLE_KEYS_FIRST(X, G) \
  X(UseEnvFirst, "use_env_first", Bool, false, R)

// Identity and server; the LLM section follows them.
#define VONDLE_KEYS_SERVER(X, G) \
  X(License, "license", Text, "", L) \
  X(AccessKey, "accesskey", Text, "", L) \
  X(VondleHost, "vondle.server.host", ServerHosts, "", R)

// Object names and agent switches.
#define VONDLE_KEYS_AGENT(X, G) \
  X(VondlePort, "vondle.server.port", ServerPort, 6600, R) \
  X(ObjectName, "object_name", Text, DefaultObjectName(t), R) \
  X(VondleName, "vondle.name", Text, "", R) \
  X(Oname, "vondle.oname", Text, "", R) \
  X(AutoOnameEnabled, "auto_oname_enabled", Bool, false, R) \
  X(AutoOnamePrefix, "auto_oname_prefix", Text, "agent", R) \
  X(AutoOnameReset, "auto_oname_reset", Int32, 0, R) \
  X(VondleNameReset, "vondle_name_reset", Int32, 0, R) \
  X(AppName, "app_name", Text, DefaultAppName(t), R) \
  X(AppProcessName, "app_process_name", Text, "", R) \
  X(Shutdown, "shutdown", Bool, false, R) \
  G(AgentPerInstanceEnabled, "agent_per_instance_enabled", Bool, false, t == 2, L) \
  G(ExitWithParentProcessEnabled, "exit_with_parent_process_enabled", Bool, false, \
    t == 2 || t == 3, R) \
  X(Enabled, "enabled", Bool, true, R) \
  G(TransactionEnabled, "transaction_enabled", Bool, true, c.Enabled, R)

// Queues, cipher and session.
#define VONDLE_KEYS_SESSION(X, G) \
  X(QueueLogEnabled, "queue_log_enabled", Bool, false, R) \
  X(QueueTcpSenderThreadCount, "queue_tcp_sender_thread_count", Threads, 2, R) \
  X(QueueUdpEnabled, "queue_udp_enabled", Bool, false, R) \
  X(QueueUdpSize, "queue_udp_size", Int32, 2048, R) \
  X(QueueUdpOverflowedSize, "queue_udp_overflowed_size", Capacity, 4096, R) \
  X(QueueUdpReadThreadCount, "queue_udp_read_thread_count", Threads, 3, R) \
  X(QueueUdpProcessThreadCount, "queue_udp_process_thread_count", Threads, 1, R) \
  X(QueueProfileSize, "queue_profile_size", Capacity, 512, R) \
  X(QueueProfileProcessThreadCount, "queue_profile_process_thread_count", Threads, 1, R) \
  X(QueueTextSize, "queue_text_size", Capacity, 512, R) \
  X(QueueYieldEnabled, "queue_yield_enabled", Bool, false, R) \
  X(QueueTcpEnabled, "queue_tcp_enabled", Bool, true, R) \
  X(QueueProfileEnabled, "queue_profile_enabled", Bool, false, R) \
  X(QueueTextEnabled, "queue_text_enabled", Bool, false, R) \
  X(QueueTextProcessThreadCount, "queue_text_process_thread_count", Threads, 1, R) \
  X(QueueControlEnabled, "queue_control_enabled", Bool, false, R) \
  X(QueueControlSize, "queue_control_size", Capacity, 100, R) \
  X(QueueControlProcessThreadCount, "queue_control_process_thread_count", Threads, 1, R) \
  G(RealtimeUserEnabled, "realtime_user_enabled", Bool, true, c.Enabled, R) \
  G(ActiveStackEnabled, "active_stack_enabled", Bool, DefaultActiveStackEnabled(t), c.Enabled, R) \
  X(CypherLevel, "cypher_level", CypherLevel, 128, L) \
  X(EncryptLevel, "encrypt_level", Int32, 2, L) \
  X(TcpSoTimeout, "tcp_so_timeout", Int32, 120000, R) \
  X(TcpSoSendTimeout, "tcp_so_send_timeout", Int32, 20000, R) \
  X(TcpConnectionTimeout, "tcp_connection_timeout", Int32, 5000, R) \
  X(AutoOnameSoTimeout, "auto_oname_so_timeout", Int32, 8000, R) \
  X(NetSendMaxBytes, "net_send_max_bytes", Int32, 5242880, R) \
  X(NetWriteBufferSize, "net_write_buffer_size", Bytes64MiB, 8388608, R) \
  X(NetSendQueue1Size, "net_send_queue1_size", Capacity, 512, R) \
  X(NetSendQueue2Size, "net_send_queue2_size", Capacity, 1024, R) \
  X(NetWriteLockEnabled, "net_write_lock_enabled", Bool, true, R) \
  X(NetSendBufferSize, "net_send_buffer_size", Int32, 1024, R)

// The container identity step reads these two keys besides the
// environment.
#define VONDLE_KEYS_CONTAINER(X, G) \
  X(VondleOkind, "vondle.okind", Text, "", R) \
  X(VondleOnode, "vondle.onode", Text, "", R)

// Profiler channel.
#define VONDLE_KEYS_CHANNEL(X, G) \
  X(NetUdpHost, "net_udp_host", Text, "127.0.0.1", L) \
  X(NetUdpPort, "net_udp_port", UdpPort, 6600, L) \
  X(NetUdpReadBytes, "net_udp_read_bytes", Bytes64MiB, 2097152, R) \
  X(UdpFlushStart, "net_udp_flush_start", Bool, true, R) \
  X(UdpFlushEnd, "net_udp_flush_end", Bool, true, R) \
  X(UdpFlushError, "net_udp_flush_error", Bool, false, R) \
  X(UdpProfileBaseTimeEnabled, "net_udp_profile_basetime_enabled", Bool, false, R) \
  X(UdpTraceIgnoreTimeEnabled, "net_udp_trace_ignoretime_enabled", Bool, false, R) \
  X(UdpProfileBaseTime, "net_udp_profile_basetime", Int32, 200, R) \
  X(UdpTraceIgnoreTime, "net_udp_trace_ignoretime", Int32, 50, R)

// Transactions and profiles.
#define VONDLE_KEYS_PROFILE(X, G) \
  X(TxMaxCount, "tx_max_count", Capacity, 5000, R) \
  X(TxDefaultCapacity, "tx_default_capacity", TxCapacity, 101, R) \
  X(TxDefaultLoadFactor, "tx_load_factor", LoadFactor, 0.75f, R) \
  X(ProfileHttpHeaderEnabled, "profile_http_header_enabled", Bool, false, R) \
  X(ProfileHttpHeaderIgnoreKeys, "profile_http_header_ignore_keys", TextSetKind, \
    "host,accept,user_agent,referer, accept_language, connection", R) \
  X(ProfileHttpHeaderUrlPrefix, "profile_http_header_url_prefix", Text, "/", R) \
  X(ProfileHttpParameterEnabled, "profile_http_parameter_enabled", Bool, false, R) \
  X(ProfileHttpParameterUrlPrefix, "profile_http_parameter_url_prefix", Text, "/", R) \
  X(ProfileStepNormalCount, "profile_step_normal_count", Int32, 800, R) \
  X(ProfileStepHeavyCount, "profile_step_heavy_count", Int32, 1000, R) \
  X(ProfileStepMaxCount, "profile_step_max_count", Int32, 1024, R) \
  X(ProfileStepHeavyTime, "profile_step_heavy_time", Int32, 100, R) \
  X(ProfileBasetime, "profile_basetime", Int32, 500, R) \
  X(TraceSqlNormalizeEnabled, "trace_sql_normalize_enabled", Bool, true, R) \
  X(ProfileSqlParamEnabled, "profile_sql_param_enabled", Bool, !c.TraceSqlNormalizeEnabled, R) \
  X(ProfileSqlResourceEnabled, "profile_sql_resource_enabled", Bool, false, R) \
  X(ProfileSqlCommentEnabled, "profile_sql_comment_enabled", Bool, false, R) \
  X(ProfileMethodResourceEnabled, "profile_method_resource_enabled", Bool, false, R) \
  X(ProfileHttpcResourceEnabled, "profile_httpc_resource_enabled", Bool, false, R) \
  X(ProfileHttpHostEnabled, "profile_http_host_enabled", Bool, false, R) \
  X(ProfileConnectionOpenEnabled, "profile_connection_open_enabled", Bool, true, R) \
  X(ProfileDbcClose, "profile_dbc_close", Bool, false, R) \
  X(ProfilePositionSqlHash, "_profile_position_sql_hash", Int32, 0, R) \
  X(ProfilePositionHttpcHash, "_profile_position_httpc_hash", Int32, 0, R) \
  X(ProfilePositionMethodHash, "_profile_position_method_hash", Int32, 0, R) \
  X(ProfilePositionSql, "profile_position_sql", Text, "", R) \
  X(ProfilePositionHttpc, "profile_position_httpc", Text, "", R) \
  X(ProfilePositionMethod, "profile_position_method", Text, "", R) \
  X(ProfilePositionDepth, "profile_position_depth", Int32, 50, R) \
  X(ProfileErrorSqlFetchMax, "profile_error_sql_fetch_max", Int32, 10000, R) \
  X(ProfileErrorSqlTimeMax, "profile_error_sql_time_max", Int32, 30000, R)

// Trace, multi-agent trace and exceptions.
#define VONDLE_KEYS_TRACE(X, G) \
  X(TraceUserEnabled, "trace_user_enabled", Bool, true, R) \
  X(TraceUserUsingIp, "trace_user_using_ip", Bool, false, R) \
  X(TraceUserSetCookie, "trace_user_set_cookie", Bool, false, R) \
  X(TraceUserHeaderTicket, "trace_user_header_ticket", Text, "", R) \
  X(TraceUserCookieLimit, "trace_user_cookie_limit", Int32, 2048, R) \
  X(TraceUserCookieKeys, "trace_user_cookie_keys", List, "", R) \
  X(TraceHttpClientIpHeaderKeyEnabled, "trace_http_client_ip_header_key_enabled", Bool, true, R) \
  X(TraceHttpClientIpHeaderKey, "trace_http_client_ip_header_key", Text, "", R) \
  X(TraceErrorCallstackDepth, "trace_error_callstack_depth", Int32, 50, R) \
  X(TraceActiveCallstackDepth, "trace_active_callstack_depth", Int32, 50, R) \
  X(TraceActiveTransactionSlowTime, "trace_active_transaction_slow_time", Int64, 3000, R) \
  X(TraceActiveTransactionVerySlowTime, "trace_active_transaction_very_slow_time", Int64, 8000, \
    R) \
  X(TraceActiveTransactionLostTime, "trace_active_transaction_lost_time", Int64, 300000, R) \
  X(TraceNormalizeEnabled, "trace_normalize_enabled", Bool, true, R) \
  X(TraceNormalizeUrls, "trace_normalize_urls", Text, "", R) \
  X(TraceAutoNormalizeEnabled, "trace_auto_normalize_enabled", Bool, true, R) \
  X(StepOriginUrlEnabled, "step_origin_url_enabled", Bool, false, R) \
  X(TraceHttpcNormalizeEnabled, "trace_httpc_normalize_enabled", Bool, true, R) \
  X(TraceHttpcNormalizeUrls, "trace_httpc_normalize_urls", Text, "", R) \
  X(TraceUserAgentEnabled, "trace_useragent_enabled", Bool, false, R) \
  X(TraceRefererEnabled, "trace_referer_enabled", Bool, false, R) \
  X(QueryStringEnabled, "query_string_enabled", Bool, false, R) \
  X(QueryStringUrls, "query_string_urls", List, "", R) \
  X(QueryStringKeys, "query_string_keys", List, "", R) \
  X(OriginUrlQuerystringEnabled, "origin_url_querystring_enabled", Bool, false, R) \
  X(ErrorSnapEnabled, "error_snap_enabled", Bool, true, R) \
  X(TraceAutoTransactionEnabled, "trace_auto_transaction_enabled", Bool, false, R) \
  X(TraceAutoTransactionBackstackEnabled, "trace_auto_transaction_backstack_enabled", Bool, true, \
    R) \
  X(TraceBackgroundSocketEnabled, "trace_background_socket_enabled", Bool, false, R) \
  X(TraceTransactionNameHeaderKey, "trace_transaction_name_header_key", Text, "", R) \
  X(TraceTransactionNameKey, "trace_transaction_name_key", Text, "", R) \
  X(TraceDbcLeakEnabled, "trace_dbc_leak_enabled", Bool, false, R) \
  X(TraceDbcLeakFullstackEnabled, "trace_dbc_leak_fullstack_enabled", Bool, false, R) \
  X(DebugDbcStackEnabled, "debug_dbc_stack_enabled", Bool, false, R) \
  X(TraceGtxRate, "trace_gtx_rate", Int32, 0, R) \
  X(TraceGtxCallerKey, "_trace_gtx_caller_key", Text, "", R) \
  X(WebStaticContentExtensions, "web_static_content_extensions", Text, \
    "js, htm, html, gif, png, jpg, css, swf, ico", R) \
  X(HookSignature, "hook_signature", Int32, 1, R) \
  X(DetectDeadlockEnabled, "detect_deadlock_enabled", Bool, false, R) \
  X(MtraceEnabled, "mtrace_enabled", Bool, false, R) \
  X(MtraceAutoInjectEnabled, "mtrace_auto_inject_enabled", Bool, true, R) \
  X(MtraceSpec, "mtrace_spec", Text, "", R) \
  X(MtraceRate, "mtrace_rate", Percent, 10, R) \
  X(MtraceCallerKey, "mtrace_caller_key", Text, "x-vndl-mst", R) \
  X(MtraceCalleeKey, "mtrace_callee_key", Text, "x-vndl-tx", R) \
  X(MtraceInfoKey, "mtrace_info_key", Text, "x-vndl-inf", R) \
  X(MtracePoidKey, "mtrace_poid_key", Text, "x-vndl-po", R) \
  X(MtraceSpecKey, "mtrace_spec_key", Text, "x-vndl-sp", R) \
  X(MtraceSpecKey1, "mtrace_spec_key1", Text, "x-vndl-sp1", R) \
  X(MtraceTraceparentKey, "mtrace_traceparent_key", Text, "traceparent", R) \
  X(MtraceSendUrlLength, "mtrace_send_url_length", Int32, 80, R) \
  X(MtraceCalleeTxidEnabled, "mtrace_callee_txid_enabled", Bool, false, R) \
  X(BizExceptions, "biz_exceptions", HashSet, "", R) \
  X(IgnoreExceptions, "ignore_exceptions", HashSet, "", R) \
  X(TraceIgnoreUrlSet, "trace_ignore_url_set", CrcSet, "", R) \
  X(TraceIgnoreUrlPrefix, "trace_ignore_url_prefix", Text, "", R) \
  X(IgnoreHttpMethod, "ignore_http_method", List, "PATCH, OPTIONS, HEAD, TRACE", R) \
  X(ApdexTime, "apdex_time", Int32, 1200, R)

// Agent log, clock and texts.
#define VONDLE_KEYS_LOG(X, G) \
  X(LogRotationEnabled, "log_rotation_enabled", Bool, true, R) \
  X(LogKeepDays, "log_keep_days", Int32, 7, R) \
  X(LogInterval, "_log_interval", Int32, 10, R) \
  X(LogStdoutEnabled, "log_stdout_enabled", Bool, false, R) \
  X(LogCooltime, "log.cooltime", Int32, 180, R) \
  X(TimeSyncIntervalMs, "time_sync_interval_ms", NonNegative64, 30000, R) \
  X(TextReset, "text_reset", Int32, 0, R)

// Meters, active transactions, tag counters and hit-map events.
#define VONDLE_KEYS_METER(X, G) \
  X(ActiveStackSecond, "active_stack_second", Int32, 10, R) \
  X(ActiveStackCount, "active_stack_count", Int32, 50, R) \
  X(RealtimeUserThinktimeMax, "realtime_user_thinktime_max", Int32, 300000, R) \
  X(MeterSelfEnabled, "meter_self_enabled", Bool, true, R) \
  X(MeterSelfInterval, "meter_self_interval", AtLeast1000, 300000, R) \
  X(MeterSelfBufferMax, "meter_self_buffer_max", Int32, 300, R) \
  X(MeterSelfBufferMin, "meter_self_buffer_min", Int32, 100, R) \
  X(TxCallerMeterEnabled, "tx_caller_meter_enabled", Bool, true, R) \
  X(TxCallerMeterPKindEnabled, "tx_caller_meter_pkind_enabled", Bool, true, R) \
  X(SqlDbcMeterEnabled, "sql_dbc_meter_enabled", Bool, true, R) \
  X(HttpcHostMeterEnabled, "httpc_host_meter_enabled", Bool, true, R) \
  X(ActxMeterEnabled, "actx_meter_enabled", Bool, true, R) \
  X(TpsAvg30Enabled, "service_metrics_spike_enabled", Bool, false, R) \
  G(TagCounterEnabled, "tag_counter_enabled", Bool, true, c.Enabled, R) \
  X(TagCountInterval, "tag_counter_interval", Int32, 5000, R) \
  X(TelegrafEnabled, "telegraf_enabled", Bool, false, R) \
  X(TelegrafPrefix, "telegraf_prefix", Text, "Telegraf.", R) \
  X(TelegrafMaxSize, "telegraf_max_size", Capacity, 500, R) \
  X(TelegrafTcpPort, "telegraf_tcp_port", Int32, 6600, L) \
  X(TelegrafTcpSoTimeout, "telegraf_tcp_so_timeout", Int32, 60000, R) \
  X(HitMapVerEventEnabled, "hitmap_ver_event_enabled", Bool, false, R) \
  X(HitMapVerEventErrorOnly, "hitmap_ver_event_error_only", Bool, false, R) \
  X(HitMapVerEventDuration, "hitmap_ver_event_duration", Int32, 30000, R) \
  X(HitMapVerEventWarningPercent, "hitmap_ver_event_warn_percent", Percent, 70, R) \
  X(HitMapVerEventFatalPercent, "hitmap_ver_event_fatal_percent", Percent, 90, R) \
  X(HitMapVerEventInterval, "hitmap_ver_event_interval", AtLeast1000, 300000, R) \
  X(HitMapHorizEventEnabled, "hitmap_horiz_event_enabled", Bool, false, R) \
  X(HitMapHorizEventErrorOnly, "hitmap_horiz_event_error_only", Bool, false, R) \
  X(HitMapHorizEventBasetime, "hitmap_hoirz_event_basetime", Int32, 10000, R) \
  X(HitMapHorizEventDuration, "hitmap_horiz_event_duration", Int32, 30000, R) \
  X(HitMapHorizEventInterval, "hitmap_horiz_event_interval", AtLeast1000, 300000, R)

// Self-profiling, host metrics, shared memory, performance counters, Unix
// socket and the cluster's master agent.
#define VONDLE_KEYS_HOST(X, G) \
  X(PProfEnabled, "pprof_enabled", Bool, false, R) \
  X(PProfCpuEnabled, "pprof_cpu_enabled", Bool, false, R) \
  X(PProfHttpEnabled, "pprof_http_enabled", Bool, false, L) \
  X(PProfHttpAddress, "pprof_http_address", Text, "localhost:6600", L) \
  X(PProfInterval, "pprof_interval", AtLeast1000, 30000, R) \
  X(WmiEnabled, "wmi.enabled", Bool, true, R) \
  X(NativeAPIEnabled, "native_api.enabled", Bool, false, R) \
  X(ProcessFallback, "processfallback", Bool, false, R) \
  X(ProcessFdcheck, "process.fdcheck", Bool, false, R) \
  X(CorrectionFactorCpu, "correction_factor_cpu", Float, 1.0f, R) \
  X(CorrectionFactorPcpu, "correction_factor_pcpu", Float, 1.0f, R) \
  X(NvidiasmiEnabled, "nvidiasmi_enabled", Bool, false, R) \
  X(PidlockEnabled, "pidlock_enabled", Bool, false, R) \
  X(ActiveStatEnabled, "active_stat_enabled", Bool, true, R) \
  X(ActiveStatLogEnabled, "active_stat_log_enabled", Bool, false, R) \
  X(ActiveStatResetInterval, "active_stat_reset_interval", Int32, 3600, R) \
  X(ActiveStatResetIntervalByActiveTxCount, "active_stat_reset_interval_atc", Int32, 1800, R) \
  X(ActiveStatResetRateByActiveTxCount, "active_stat_reset_rate_atc", Int32, 150, R) \
  X(ActiveStatResetDuration, "active_stat_reset_duration", Int32, 100, R) \
  X(ShmEnabled, "shm_enabled", Bool, true, R) \
  X(ShmKey, "shm_key", Int64, 6600, L) \
  X(ShmSendMetricsEnabled, "shm_send_metrics_enabled", Bool, false, R) \
  X(ShmTxCounterEnabled, "shm_tx_counter_enabled", Bool, false, R) \
  X(PerfCounterEnabled, "perfcounter.enabled", Bool, false, R) \
  X(PerfCounterJsonPath, "perfcounter_jason_path", Text, HomeFile(t, "perfcounter.json"), L) \
  X(PerfCounterInterval, "perfcounter.interval", Int32, 10, R) \
  X(PerfCounterMaxInstances, "perfcounter_max_instances", Int32, 200, L) \
  X(UnixSocketEnabled, "unix_socket_enabled", Bool, false, L) \
  X(UnixSocket, "unix_socket", Text, "vondle.sock", L) \
  X(MeteringUseLinuxUUIDEnabled, "metering_use_linux_uuid_enabled", Bool, false, R) \
  X(MasterAgentHost, "master_agent_host", Text, "", R) \
  X(MasterAgentPort, "master_agent_port", Int64, 6600, R) \
  VONDLE_KEYS_SHM_ACCESS(X, G)

// Who may open the shared block of the PHP extension: the mode of the
// objects the agent creates (octal, at most 0666) and their group (a name
// or a number; empty leaves the agent's).
#define VONDLE_KEYS_SHM_ACCESS(X, G) \
  X(ShmMode, "shm_mode", FileMode, 0666, L) \
  X(ShmGroup, "shm_group", Text, "", L)

// Diagnostics and application context.
#define VONDLE_KEYS_DEBUG(X, G) \
  X(DebugTcpSendEnabled, "debug_tcpsend_enabled", Bool, false, R) \
  X(DebugTcpSendTimeSyncEnabled, "debug_tcpsend_timesync_enabled", Bool, false, R) \
  X(DebugTcpSendPacks, "debug_tcpsend_packs", TextSetKind, "CounterPack1", R) \
  X(DebugTcpReadEnabled, "debug_tcpread_enabled", Bool, false, R) \
  X(DebugCounterEnabled, "debug_counter_enabled", Bool, false, R) \
  X(DebugControlEnabled, "debug_control_enabled", Bool, false, R) \
  X(DebugTxCounterEnabled, "debug_tx_counter_enabled", Bool, false, R) \
  X(DebugGCPercent, "debug_gc_percent", Int32, 200, R) \
  X(DebugContainerConfDetectEnabled, "debug_container_conf_detect_enabled", Bool, false, R) \
  X(DebugUdpEnabled, "debug_udp_enabled", Bool, false, R) \
  X(DebugShmEnabled, "debug_shm_enabled", Bool, false, R) \
  X(AppContextEnabled, "app_context_enabled", Bool, false, R) \
  X(AppContextParser, "app_context_parser", Text, "default", R) \
  X(AppContextParserReset, "app_context_parser_reset", Int32, 0, R) \
  X(AppContextPathDepth, "app_context_path_depth", Int32, 1, R) \
  X(AppContextPathSet, "app_context_path_set", Text, "", R)

// Boot: the cloud instance-metadata request ("off" turns it off).
#define VONDLE_KEYS_BOOT(X, G) \
  X(CloudMetadataUrl, "cloud_metadata_url", Text, \
    "http://169.254.169.254/latest/meta-data/placement/availability-zone", L)

// Every top-level list, in apply order (the apply interleaves derivations
// and sections between them).
#define VONDLE_KEYS_TOP(X, G) \
  VONDLE_KEYS_FIRST(X, G) \
  VONDLE_KEYS_SERVER(X, G) \
  VONDLE_KEYS_AGENT(X, G) \
  VONDLE_KEYS_SESSION(X, G) \
  VONDLE_KEYS_CONTAINER(X, G) \
  VONDLE_KEYS_CHANNEL(X, G) \
  VONDLE_KEYS_PROFILE(X, G) \
  VONDLE_KEYS_TRACE(X, G) \
  VONDLE_KEYS_LOG(X, G) \
  VONDLE_KEYS_METER(X, G) \
  VONDLE_KEYS_HOST(X, G) \
  VONDLE_KEYS_DEBUG(X, G) \
  VONDLE_KEYS_BOOT(X, G)

// Keys read in place of a row's key in some modes: A(Field, "key", Kind, Remote).
#define VONDLE_KEY_ALIASES(A) \
  A(VondleHost, "ombrelvix.server.host", Hosts, R) \
  A(VondlePort, "ombrelvix.server.port", Int32, R) \
  A(NetUdpPort, "llm_net_udp_port", Int32, L)

// ---- The sections, each applied by its Apply ----

// LLM mode (LLMMode is set at first use, never by a key).
#define VONDLE_KEYS_CONF_LLM(X, G) \
  X(LLMAccessKey, "llm_license", Text, "", L) \
  X(LLMAccessKeyOwn, "llm_accesskey", Text, "", L) \
  X(LLMVondleHost, "llm.vondle.server.host", Hosts, "", R)

// stat_enabled comes first because the gates below it read s.StatEnabled. With enabled=false it
// becomes false, and the zip, 1m, ip, domain, mtrace, login and referer switches follow it down.
// The X rows do not follow: stat_ipurl_enabled, the tx status and gateway switches and the limits
// keep their configured values while statistics are off, so their being true does not show that
// StatEnabled is. An open gate only lets the key be read: 1m, login and referer still default to
// false. ConfOtel may later force TxStatusMeterEnabled, StatTxStatusEnabled and
// StatTxGatewayEnabled to true.
#define VONDLE_KEYS_CONF_STAT(X, G) \
  G(StatEnabled, "stat_enabled", Bool, true, c.Enabled, R) \
  G(StatZipEnabled, "stat_zip_enabled", Bool, true, s.StatEnabled, R) \
  G(Stat1MEnabled, "stat_1m_enabled", Bool, false, s.StatEnabled, R) \
  G(StatIpEnabled, "stat_ip_enabled", Bool, true, s.StatEnabled, R) \
  X(StatIPURLEnabled, "stat_ipurl_enabled", Bool, false, R) \
  X(StatIPURLMaxCount, "stat_ipurl_max_count", Capacity, 10000, R) \
  G(StatDomainEnabled, "stat_domain_enabled", Bool, true, s.StatEnabled, R) \
  X(StatDomainMaxCount, "stat_domain_max_count", Capacity, 7000, R) \
  G(StatMtraceEnabled, "stat_mtrace_enabled", Bool, true, s.StatEnabled, R) \
  X(StatMtraceMaxCount, "stat_mtrace_max_count", Capacity, 7000, R) \
  G(StatLoginEnabled, "stat_login_enabled", Bool, false, s.StatEnabled, R) \
  X(StatLoginMaxCount, "stat_login_max_count", Capacity, 7000, R) \
  G(StatRefererEnabled, "stat_referer_enabled", Bool, false, s.StatEnabled, R) \
  X(StatRefererMaxCount, "stat_referer_max_count", Capacity, 7000, R) \
  X(StatRefererFormat, "stat_referer_format", Int32, 0, R) \
  X(StatTxMaxCount, "stat_tx_max_count", Capacity, 5000, R) \
  X(StatSqlMaxCount, "stat_sql_max_count", Capacity, 5000, R) \
  X(StatHttpcMaxCount, "stat_httpc_max_count", Capacity, 5000, R) \
  X(StatErrorMaxCount, "stat_error_max_count", Capacity, 1000, R) \
  X(StatUserAgentMaxCount, "stat_useragent_max_count", Capacity, 500, R) \
  X(TxStatusMeterEnabled, "tx_status_meter_enabled", Bool, true, R) \
  X(StatTxStatusEnabled, "stat_txstatus_enabled", Bool, true, R) \
  X(StatTxStatusMaxCount, "stat_txstatus_max_count", Capacity, 10000, R) \
  X(TxGatewayMeterEnabled, "tx_gw_meter_enabled", Bool, false, R) \
  X(StatTxGatewayEnabled, "stat_txgw_enabled", Bool, false, R) \
  X(StatTxGatewayMaxCount, "stat_txgw_max_count", Capacity, 10000, R)

// No row is gated, so these fields keep their values even with enabled=false; a reader has to test
// the record's Enabled itself. ConfPHP::Apply leaves its record parameter unnamed for the same
// reason, and a new row that mentions `c` needs it named there. The rows do not refer to each
// other either: profile_file_enabled defaults to true while its read, write and return switches
// default to false, and turning it off leaves those as configured. Among the error_ignore_empty
// rows, the Redis one alone defaults to false, so a change made to the whole group should keep
// that difference.
#define VONDLE_KEYS_CONF_PHP(X, G) \
  X(ExtErrorEnabled, "ext.error_enabled", Bool, true, R) \
  X(ExtExceptionEnabled, "ext.exception_enabled", Bool, true, R) \
  X(ProfileMethodEnabled, "profile_method_enabled", Bool, true, R) \
  X(ProfileMethodStackEnabled, "profile_method_stack_enabled", Bool, false, R) \
  X(ProfileMethodTime, "profile_method_time", Int32, 1000, R) \
  X(ProfileInternalMethodEnabled, "profile_internal_method_enabled", Bool, false, R) \
  X(ProfileInternalMethodParamEnabled, "profile_internal_method_param_enabled", Bool, false, R) \
  X(ProfileInternalMethodTime, "profile_internal_method_time", Int32, 1000, R) \
  X(ProfileCompileFileEnabled, "profile_compile_file_enabled", Bool, false, R) \
  X(ProfileCompileFileBasetime, "profile_compile_file_basetime", Int32, 200, R) \
  X(ProfileSessionEnabled, "profile_session_enabled", Bool, true, R) \
  X(TraceDaemonEnabled, "trace_daemon_enabled", Bool, false, R) \
  X(TraceDaemonUrls, "trace_daemon_urls", TextSetKind, "", R) \
  X(TraceCLIEnabled, "trace_cli_enabled", Bool, true, R) \
  X(ProfileCurlReturnEnabled, "profile_curl_return_enabled", Bool, true, R) \
  X(ProfileCurlErrorInfoEnabled, "profile_curl_error_info_enabled", Bool, true, R) \
  X(ProfileCurlErrorIgnoreEmpty, "profile_curl_error_ignore_empty", Bool, true, R) \
  X(ProfileMysqlReturnEnabled, "profile_mysql_return_enabled", Bool, true, R) \
  X(ProfileMysqlErrorInfoEnabled, "profile_mysql_error_info_enabled", Bool, true, R) \
  X(ProfileMysqlErrorIgnoreEmpty, "profile_mysql_error_ignore_empty", Bool, true, R) \
  X(ProfileMysqliReturnEnabled, "profile_mysqli_return_enabled", Bool, true, R) \
  X(ProfileMysqliErrorInfoEnabled, "profile_mysqli_error_info_enabled", Bool, true, R) \
  X(ProfileMysqliErrorIgnoreEmpty, "profile_mysqli_error_ignore_empty", Bool, true, R) \
  X(ProfilePDOReturnEnabled, "profile_pdo_return_enabled", Bool, true, R) \
  X(ProfilePDOErrorInfoEnabled, "profile_pdo_error_info_enabled", Bool, true, R) \
  X(ProfilePDOErrorIgnoreEmpty, "profile_pdo_error_ignore_empty", Bool, true, R) \
  X(ProfilePgsqlReturnEnabled, "profile_pgsql_return_enabled", Bool, true, R) \
  X(ProfilePgsqlErrorInfoEnabled, "profile_pgsql_error_info_enabled", Bool, true, R) \
  X(ProfilePgsqlErrorIgnoreEmpty, "profile_pgsql_error_ignore_empty", Bool, true, R) \
  X(ProfileOci8ReturnEnabled, "profile_oci8_return_enabled", Bool, true, R) \
  X(ProfileOci8ErrorInfoEnabled, "profile_oci8_error_info_enabled", Bool, true, R) \
  X(ProfileOci8ErrorIgnoreEmpty, "profile_oci8_error_ignore_empty", Bool, true, R) \
  X(ProfileMssqlReturnEnabled, "profile_mssql_return_enabled", Bool, true, R) \
  X(ProfileMssqlErrorInfoEnabled, "profile_mssql_error_info_enabled", Bool, true, R) \
  X(ProfileMssqlErrorIgnoreEmpty, "profile_mssql_error_ignore_empty", Bool, true, R) \
  X(ProfileSqlsrvReturnEnabled, "profile_sqlsrv_return_enabled", Bool, true, R) \
  X(ProfileSqlsrvErrorInfoEnabled, "profile_sqlsrv_error_info_enabled", Bool, true, R) \
  X(ProfileSqlsrvErrorIgnoreEmpty, "profile_sqlsrv_error_ignore_empty", Bool, true, R) \
  X(ProfileRedisReturnEnabled, "profile_redis_return_enabled", Bool, true, R) \
  X(ProfileRedisErrorInfoEnabled, "profile_redis_error_info_enabled", Bool, true, R) \
  X(ProfileRedisErrorIgnoreEmpty, "profile_redis_error_ignore_empty", Bool, false, R) \
  X(ProfileCubridReturnEnabled, "profile_cubrid_return_enabled", Bool, true, R) \
  X(ProfileCubridErrorInfoEnabled, "profile_cubrid_error_info_enabled", Bool, true, R) \
  X(ProfileCubridErrorIgnoreEmpty, "profile_cubrid_error_ignore_empty", Bool, true, R) \
  X(ProfileOdbcReturnEnabled, "profile_odbc_return_enabled", Bool, true, R) \
  X(ProfileOdbcErrorInfoEnabled, "profile_odbc_error_info_enabled", Bool, true, R) \
  X(ProfileOdbcErrorIgnoreEmpty, "profile_odbc_error_ignore_empty", Bool, true, R) \
  X(ProfileSqlFetchEnabled, "profile_sql_fetch_enabled", Bool, true, R) \
  X(ProfileFileEnabled, "profile_file_enabled", Bool, true, R) \
  X(ProfileFileReturnEnabled, "profile_file_return_enabled", Bool, false, R) \
  X(ProfileFileWriteEnabled, "profile_file_write_enabled", Bool, false, R) \
  X(ProfileFileWriteReturnEnabled, "profile_file_write_return_enabled", Bool, false, R) \
  X(ProfileFileWriteRepeatCheckEnabled, "profile_file_write_repeat_check_enabled", Bool, false, R) \
  X(ProfileFileReadEnabled, "profile_file_read_enabled", Bool, false, R) \
  X(ProfileFileReadReturnEnabled, "profile_file_read_return_enabled", Bool, false, R) \
  X(ProfileFileReadRepeatCheckEnabled, "profile_file_read_repeat_check_enabled", Bool, false, R) \
  X(ExtTraceEnabled, "ext.trace_enabled", Bool, true, R) \
  X(ExtProfileEnabled, "ext.profile_enabled", Bool, true, R) \
  X(ExtProfileSqlEnabled, "ext.profile_sql_enabled", Bool, true, R) \
  X(ExtProfileHttpcEnabled, "ext.profile_httpc_enabled", Bool, true, R) \
  X(ExtProfileSocketEnabled, "ext.profile_socket_enabled", Bool, true, R) \
  X(ExtActiveStackRespTimeEnabled, "ext.active_stack_resp_time_enabled", Bool, true, R) \
  X(ExtActiveStackStartRespTime, "ext.active_stack_start_resp_time", Int32, 1000, R) \
  X(ExtActvieStackClockEnabled, "ext.active_stack_clock_enabled", Bool, true, R) \
  X(ExtActiveStackShmTimeEnabled, "ext.active_stack_shm_time_enabled", Bool, true, R) \
  X(ExtActiveStackShmTimeInterval, "ext.active_stack_shm_time_interval", AtLeast10, 200, R) \
  X(ExtActiveStackExternalEnabled, "ext.active_stack_external_enabled", Bool, true, R) \
  X(ExtActiveStackInternalEnabled, "ext.active_stack_internal_enabled", Bool, true, R) \
  X(ExtActiveStackInterval, "ext.active_stack_interval", Int32, 10000, R) \
  X(ExtActiveStackMaxCount, "ext.active_stack_max_count", Int32, 10000, R)

// The gates test c.Enabled, which the agent list has already set, and not s.CounterEnabled. With
// enabled=false every gated row here is false. With enabled=true and counter_enabled=false,
// CounterEnabled is false but _counter_enabled_sql and its siblings still default to true, so code
// that runs one counter cannot take its own switch as proof that counting is on. The procfd,
// netstat, psutil and metering rows have no gate and keep their values in both cases. Since no
// gate names another row of this list, the rows may be reordered freely.
#define VONDLE_KEYS_CONF_COUNTER(X, G) \
  G(CounterEnabled, "counter_enabled", Bool, true, c.Enabled, R) \
  X(CounterVersion, "counter_version", LowByte, 2, R) \
  X(CounterTimeout, "counter_timeout", CounterTimeout, 0, R) \
  X(CounterLogEnabled, "_counter_log_enabled", Bool, false, R) \
  G(CounterEnabledTranx, "_counter_enabled_tranx", Bool, true, c.Enabled, R) \
  G(CounterEnabledAct, "_counter_enabled_act", Bool, true, c.Enabled, R) \
  G(CounterEnabledUser, "_counter_enabled_user", Bool, true, c.Enabled, R) \
  G(CounterEnabledHttpc, "_counter_enabled_httpc", Bool, true, c.Enabled, R) \
  G(CounterEnabledSql, "_counter_enabled_sql", Bool, true, c.Enabled, R) \
  G(CounterEnabledAgentInfo, "_counter_enabled_agentinfo", Bool, true, c.Enabled, R) \
  G(CounterEnabledHeap, "_counter_enabled_heap", Bool, true, c.Enabled, R) \
  G(CounterEnabledProc, "_counter_enabled_proc", Bool, true, c.Enabled, R) \
  G(CounterEnabledSysPerfKube, "_counter_enabled_sys_perf_kube", Bool, true, c.Enabled, R) \
  G(CounterEnabledSysPerf, "_counter_enabled_sys_perf", Bool, true, c.Enabled, R) \
  G(CounterEnabledActiveStats, "_counter_enabled_act_stat", Bool, true, c.Enabled, R) \
  G(CounterEnabledDBPool, "_counter_enabled_db_pool", Bool, true, c.Enabled, R) \
  G(CounterEnabledPackVer, "_counter_enabled_pack_ver", Bool, true, c.Enabled, R) \
  X(CountInterval, "_counter_interval", Int32, 5000, R) \
  X(CounterProcfdEnabled, "counter_procfd_enabled", Bool, false, R) \
  X(CounterNetstatEnabled, "counter_netstat_enabled", Bool, false, R) \
  X(ProcessPsutilEnabled, "process_psutil_enabled", Bool, false, R) \
  X(ProcessCacheReset, "process_cache_reset", Int32, 0, R) \
  X(CpuPsutilEnabled, "cpu_psutil_enabled", Bool, true, R) \
  X(MeteringContainerEnabled, "metering_container_enabled", Bool, false, R)

// logsink_enabled has to stay above logsink_zip_enabled, whose gate reads it; in the other order
// the gate would see the previous apply's value. With the sink off, LogSinkZipEnabled is false
// whatever its key says; with the sink on and no zip key, it is true. The debug zip switch is not
// gated and can be on alone. After the rows, the Apply raises WatchLogEnabled when the sink is on,
// so logsink_enabled=true with watchlog_enabled=false still gives a true WatchLogEnabled. The file
// list and the library path are local only; the server may set the other rows.
#define VONDLE_KEYS_CONF_LOG_SINK(X, G) \
  X(LogSinkFiles, "logsink.files", List, "", L) \
  X(LogSinkInterval, "logsink_interval", Int32, 1000, R) \
  X(WatchLogCheckInterval, "watchlog_check_interval", Int64, 2000, R) \
  X(WatchLogReadCount, "watchlog_read_count", AtLeast1, 4, R) \
  X(WatchLogSendCount, "watchlog_send_count", Int32, 0, R) \
  X(WatchLogBufferSize, "watchlog_buffer_size", Int32, 131072, R) \
  X(WatchLogLineSize, "watchlog_line_size", Int32, 512, R) \
  X(LogSinkEnabled, "logsink_enabled", Bool, false, R) \
  X(WatchLogEnabled, "watchlog_enabled", Bool, false, R) \
  X(LogSinkQueueSize, "logsink_queue_size", Capacity, 1000, R) \
  X(LogSinkLineSize, "logsink_line_size", Int32, 512, R) \
  X(DebugLogSinkEnabled, "debug_logsink_enabled", Bool, false, R) \
  X(DebugLogSinkLineLimit, "debug_logsink_line_limit", Int32, 0, R) \
  G(LogSinkZipEnabled, "logsink_zip_enabled", Bool, true, s.LogSinkEnabled, R) \
  X(MaxBufferSize, "max_buffer_size", Int32, 65536, R) \
  X(MaxWaitTime, "max_wait_time", Int32, 2000, R) \
  X(LogSinkZipMinSize, "logsink_zip_min_size", Int32, 100, R) \
  X(DebugLogSinkZipEnabled, "debug_logsink_zip_enabled", Bool, false, R) \
  X(LogSinkZipLibpath, "logsink_zip_libpath", Text, "", L) \
  X(LogSinkTxidTag, "logsink_txidtag", Text, "", R) \
  X(LogSinkAppLogCategory, "logsink_applogcategory", Text, "", R) \
  X(LogSinkAppLogPattern, "logsink_applogpattern", Text, "", R) \
  X(LogSinkSendThreshold, "logsink_sendthreshold", Int32, 500, R) \
  X(LogSinkStopInterval, "logsink_stop_interval", Int64, 1800000, R)

// Both switches are off by default and independent of `enabled`. The section has a third field,
// NetFailoverRetryCounterPackEnabled, that is left out on purpose of this list: it has no key, so
// neither the file nor the server can reach it, and the Apply sets it to false each time.
#define VONDLE_KEYS_CONF_FAILOVER(X, G) \
  X(NetFailoverRetrySendDataEnabled, "net_failover_retry_send_data_enabled", Bool, false, R) \
  X(DebugTcpFailoverEnabled, "debug_tcp_failover_enabled", Bool, false, R)

// The shown apply looks at this number only for a change. Going from 0 to 1 asks for the close, a
// later apply that reads 1 again does not, and going back to 0 asks once more. To close the
// connection repeatedly, the value has to differ from the last one each time. The comparison needs
// the previous value, so this field must survive from one record to the next.
#define VONDLE_KEYS_CONF_DEBUG_TEST(X, G) \
  X(DebugCloseTcp, "debug_close_tcp", Int32, 0, R)

// The two switches fall with `enabled`, but the interval does not: it is read in either case. The
// Apply copies it into GoCounterTimeout, so go.counter_interval=10000 sets both fields to 10000
// and the timeout cannot be set apart from it.
#define VONDLE_KEYS_CONF_GO(X, G) \
  G(GoSqlProfileEnabled, "go.sql_profile_enabled", Bool, true, c.Enabled, R) \
  G(GoCounterEnabled, "go.counter_enabled", Bool, true, c.Enabled, R) \
  X(GoCounterInterval, "go.counter_interval", Int32, 5000, R)

// The gates form a chain. `enabled` opens go.grpc_profile_enabled, and that row opens the stream
// client, stream server and identify rows, so it must stay above them. With enabled=false all four
// are false. With go.grpc_profile_enabled=false the three below it are false even when their own
// keys say true. With everything open and no keys given, the client and server switches are true
// and identify is false. The two method lists are plain rows and stay filled while profiling is
// off, so a non-empty list does not mean it is on.
#define VONDLE_KEYS_CONF_GO_GRPC(X, G) \
  G(GrpcProfileEnabled, "go.grpc_profile_enabled", Bool, true, c.Enabled, R) \
  G(GrpcProfileStreamClientEnabled, "go.grpc_profile_stream_client_enabled", Bool, true, \
    s.GrpcProfileEnabled, R) \
  G(GrpcProfileStreamServerEnabled, "go.grpc_profile_stream_server_enabled", Bool, true, \
    s.GrpcProfileEnabled, R) \
  X(GrpcProfileIgnoreMethod, "go.grpc_profile_ignore_method", List, "", R) \
  X(GrpcProfileStreamMethod, "go.grpc_profile_stream_method", List, "", R) \
  G(GrpcProfileStreamIdentify, "go.grpc_profile_stream_identify", Bool, false, \
    s.GrpcProfileEnabled, R)

// No default or gate here names another field, so the row order is free and the section needs
// nothing applied before it. The values are also taken without being compared: the interval is not
// adjusted to the maximum time. As `enabled` is not a gate, ProfileMissingTxidEnabled stays true
// by default in an agent that is otherwise switched off.
#define VONDLE_KEYS_CONF_PROFILE(X, G) \
  X(ProfileMissingTxidEnabled, "profile_missing_txid_enabled", Bool, true, R) \
  X(ProfileMissingTxidMaxTime, "profile_missing_txid_max_time", Int64, 30000, R) \
  X(ProfileMissingTxidInterval, "profile_missing_txid_interval", Int64, 10000, R) \
  X(ProfileMissingTxidLogEnabled, "profile_missing_txid_log_enabled", Bool, false, R) \
  X(DebugProfileMissingTxidEnabled, "debug_profile_missing_txid_enabled", Bool, false, R)

// The host and port defaults read `c`, so the channel list must be applied first. With
// net_udp_port=7000 and no net_ipc_port, NetIpcPort is 7000; if the channel port is 0 it becomes
// 6600. An explicit net_ipc_port wins over both. The result travels on, because ConfOtel takes its
// gRPC port default from this NetIpcPort, so one change to net_udp_port can move three ports. The
// type only picks the default of fowarder_enabled: type 8 starts with true, and the key may turn
// it on or off for any type.
#define VONDLE_KEYS_CONF_FOWARDER(X, G) \
  X(FowarderEnabled, "fowarder_enabled", Bool, t == 8, R) \
  X(NetIpcHost, "net_ipc_host", Text, c.NetUdpHost.empty() ? "127.0.0.1" : c.NetUdpHost, L) \
  X(NetIpcPort, "net_ipc_port", Int32, c.NetUdpPort != 0 ? c.NetUdpPort : 6600, L) \
  X(DebugFowarderEnabled, "debug_fowarder_enabled", Bool, false, R)

// The four profile_step_* rows read the same keys as the record's own profile list, into separate
// fields. Their defaults have to stay equal in both lists, or the two copies would disagree
// whenever a key is absent; each copy is also clamped on its own. With profile_step_max_count=500
// and the other defaults, normal and heavy both end at 500. The split, large and circular switches
// may all be on at once, and the Apply then picks one mode. txtext_error_length=0 turns
// TxTextErrorEnabled off, and otel_f2o_enabled later forces TraceStatusErrorEnable on.
#define VONDLE_KEYS_CONF_TRACE(X, G) \
  X(TraceZipEnabled, "profile_zip_enabled", Bool, true, R) \
  X(TraceZipQueueSize, "profile_zip_queue_size", Capacity, 1000, R) \
  X(TraceZipMaxWaitTime, "profile_zip_max_wait_time", AtLeast100, 1000, R) \
  X(TraceZipMaxWait2Time, "profile_zip_max_wait2_time", AtLeast100, 5000, R) \
  X(TraceZipMaxBufferSize, "profile_zip_max_buffer_size", Int32, 1048576, R) \
  X(TraceZipMinSize, "profile_zip_min_size", Int32, 100, R) \
  X(TraceTxSplitQueueSize, "trace_txsplit_queue_size", Capacity, 1000, R) \
  X(DebugTraceZipEnabled, "debug_profile_zip_enabled", Bool, false, R) \
  X(DebugTraceZipInterval, "debug_profile_zip_interval", Int32, 5000, R) \
  X(TraceStepNormalCount, "profile_step_normal_count", Int32, 800, R) \
  X(TraceStepHeavyCount, "profile_step_heavy_count", Int32, 1000, R) \
  X(TraceStepMaxCount, "profile_step_max_count", Int32, 1024, R) \
  X(TraceStepHeavyTime, "profile_step_heavy_time", Int32, 100, R) \
  X(SplitProfileEnabled, "split_profile_enabled", Bool, false, R) \
  X(LargeProfileEnabled, "large_profile_enabled", Bool, false, R) \
  X(CircularProfileEnabled, "circular_profile_enabled", Bool, false, R) \
  X(TxTextTxnameEnabled, "txtext_txname_enabled", Bool, true, R) \
  X(TxTextErrorEnabled, "txtext_error_enabled", Bool, true, R) \
  X(TxTextErrorLength, "txtext_error_length", Int32, 128, R) \
  X(TraceStatusErrorEnable, "transaction_status_error_enable", Bool, false, R) \
  X(StatusIgnore, "status_ignore", IntSetKind, "", R)

// Row order carries both ports and gates. The gRPC port defaults to the forwarder's port, and the
// HTTP port to the gRPC port plus one: 6600 gives 6601, while otel_grpc_server_port=7000 alone
// gives 7001. Both server rows must precede the three below that test them. The trace row opens
// with either server; the metric and log rows need gRPC. With HTTP alone on, traces default to
// true and the other two are false. Both servers default to on for type 10 only. otel_f2o_enabled
// overrides several rows here after the list is read, so their own keys then have no effect.
#define VONDLE_KEYS_CONF_OTEL(X, G) \
  G(OtelGrpcServerEnabled, "otel_grpc_server_enabled", Bool, t == 10, c.Enabled, R) \
  X(OtelGrpcServerPort, "otel_grpc_server_port", Int32, \
    c.ConfFowarder.NetIpcPort != 0 ? c.ConfFowarder.NetIpcPort : 6600, L) \
  X(OtelGrpcServerGzipEnabled, "otel_grpc_server_gzip_enabled", Bool, true, R) \
  G(OtelHttpServerEnabled, "otel_http_server_enabled", Bool, t == 10, c.Enabled, R) \
  X(OtelHttpServerPort, "otel_http_server_port", Int32, s.OtelGrpcServerPort + 1, L) \
  X(OtelHttpServerGzipEnabled, "otel_http_server_gzip_enabled", Bool, true, R) \
  G(OtelTraceServerEnabled, "otel_trace_server_enabled", Bool, true, \
    s.OtelGrpcServerEnabled || s.OtelHttpServerEnabled, R) \
  G(OtelMetricServerEnabled, "otel_metric_server_enabled", Bool, false, \
    s.OtelGrpcServerEnabled, R) \
  G(OtelLogServerEnabled, "otel_log_server_enabled", Bool, false, s.OtelGrpcServerEnabled, R) \
  X(OtelTraceQueueSize, "otel_trace_queue_size", Capacity, 10000, R) \
  X(OtelMetricQueueSize, "otel_metric_queue_size", Capacity, 10000, R) \
  X(OtelLogQueueSize, "otel_log_queue_size", Capacity, 10000, R) \
  X(OtelSpanCollectorMax, "otel_span_collector_max", Capacity, 100000, R) \
  X(OtelAttrDbconKeys, "otel_attr_dbcon_keys", List, \
    "sql.system, db.connection_string, db.system", R) \
  X(OtelAttrSqlKeys, "otel_attr_sql_keys", List, "db.statement, sql.query", R) \
  X(OtelAttrHttpcKeys, "otel_attr_httpc_keys", List, \
    "url.full, http.url, http.target, dns.record.domain, net.peer.name", R) \
  X(OtelAttrHttpcPortKeys, "otel_attr_httpc_port_keys", List, "net.peer.port, dns.record.port", \
    R) \
  X(OtelAttrTxUrlKeys, "otel_attr_tx_url_keys", List, "http.url, url.path", R) \
  X(OtelAttrTxPathKeys, "otel_attr_tx_path_keys", List, \
    "http.route, http.target, tyk.api.path ", R) \
  X(OtelAttrTxHostKeys, "otel_attr_tx_host_keys", List, "http.host", R) \
  X(OtelAttrTxMethodKeys, "otel_attr_tx_method_keys", List, \
    "http.method, http.request.method", R) \
  X(OtelAttrTxStatusKeys, "otel_attr_tx_status_keys", List, \
    "http.status_code, http.response.status_code", R) \
  X(OtelAttrTxUserAgentKeys, "otel_attr_tx_useragent_keys", List, "http.user_agent", R) \
  X(OtelAttrTxClientIpKeys, "otel_attr_tx_clientip_keys", List, \
    "net.peer.ip,net.socket.peer.addr", R) \
  X(OtelAttrTxRefererKeys, "otel_attr_tx_referer_keys", List, "", R) \
  X(OtelAttrErrorKeys, "otel_attr_error_keys", List, "error, error.type", R) \
  X(OtelEventsExceptionKeys, "otel_events_exception_keys", List, "exception.type", R) \
  X(OtelEventsErrorMessageKeys, "otel_events_error_message_keys", List, "exception.message", R) \
  X(OtelEventsErrorStackKeys, "otel_events_error_stack_keys", List, "exception.stacktrace", R) \
  X(OtelEventsErrorEscKeys, "otel_events_error_esc_keys", List, "exception.escaped", R) \
  X(OtelAttrReplaceTxRespTimeKeys, "otel_attr_replace_tx_resp_time_keys", List, "duration.kong", \
    R) \
  X(OtelAttrTxGwTimeKeys, "otel_attr_tx_gw_time_keys", List, "duration.kong", R) \
  X(OtelAttrTxApiTimeKeys, "otel_attr_tx_api_time_keys", List, "duration.proxy", R) \
  X(OtelTxPathSetbyNameEnabled, "otel_tx_path_setby_name_enabled", Bool, false, R) \
  X(OtelTxRootSpanEnabled, "otel_tx_root_span_enabled", Bool, true, R) \
  X(OtelTxProcessServerSpanInOrderEnabled, "otel_tx_process_server_span_in_order_enabled", Bool, \
    false, R) \
  X(OtelMtraceStepidSetbyTraceSpanidEnabled, "otel_mtrace_stepid_setby_trace_spanid_enabled", \
    Bool, false, R) \
  X(OtelVirtualHttpcEnabled, "otel_virtual_httpc_enabled", Bool, false, R) \
  X(OtelVirtualHttpcName, "otel_virtual_httpc_name", Text, "external http call", R) \
  X(OtelReplaceTxRespTimeEnabled, "otel_replace_tx_resp_time_enabled", Bool, false, R) \
  X(OtelGatewayEnabled, "otel_gateway_enabled", Bool, false, R) \
  X(OtelF2oEnabled, "otel_f2o_enabled", Bool, false, R) \
  X(OtelMetricOpenmxEnabled, "otel_metric_openmx_enabled", Bool, true, R) \
  X(OtelAttrToMessageMaxLength, "otel_attr_to_message_max_length", Int32, 1048576, R) \
  X(OtelAttrValueMaxLength, "otel_attr_value_max_length", Int32, 16384, R) \
  X(OtelPrintSpanidToNameEnabled, "otel_print_spanid_to_name_enabled", Bool, false, R) \
  X(DebugOtelGrpcServerEnabled, "debug_otel_grpc_server_enabled", Bool, false, R) \
  X(DebugOtelRequestLogEnabled, "debug_otel_request_log_enabled", Bool, false, R) \
  X(DebugOtelRequestLogInterval, "debug_otel_request_log_interval", Int32, 300000, R)

// oss_enabled first: types 31 and 32 read it again before the gated keys.
#define VONDLE_KEYS_CONF_OSS_GATE(X, G) \
  G(OSSEnabled, "oss_enabled", Bool, t == 30, c.Enabled, L)

// The gates here read s.OSSEnabled, so they need its final value, including the second read for
// types 31 and 32; that is why oss_enabled is kept in a list of its own. For type 31 with no keys,
// OSSEnabled is true, the log switch defaults to true and the sbom switch to false; type 32 is the
// reverse. Type 30 has OSSEnabled on by default but both switches off until a key sets them. The
// process names and the retry limit may come from the server, while paths, configuration texts and
// commands are local, so a new command row should be L.
#define VONDLE_KEYS_CONF_OSS(X, G) \
  X(OSSReadConfigFileMax, "oss_config_file_read_max", Bytes16MiB64, 2097152, L) \
  G(OSSLogEnabled, "oss_log_enabled", Bool, t == 31, s.OSSEnabled, L) \
  X(OSSLogProcess, "oss_log_process", Text, "", R) \
  X(OSSLogProcessPath, "oss_log_process_path", Text, "", L) \
  X(OSSLogProcessRetryMax, "oss_log_process_retry_max", Int32, 3, R) \
  X(OSSLogConfig, "oss_log_config", Text, "", L) \
  X(OSSLogConfigPath, "oss_log_config_path", Text, "", L) \
  X(OSSLogCommandStart, "oss_log_command_start", Text, "", L) \
  X(OSSLogCommandRestart, "oss_log_command_restart", Text, "", L) \
  X(OSSLogCommandInfo, "oss_log_command_info", Text, "", L) \
  G(OSSSbomEnabled, "oss_sbom_enabled", Bool, t == 32, s.OSSEnabled, L) \
  X(OSSSbomProcess, "oss_sbom_process", Text, "", R) \
  X(OSSSbomProcessPath, "oss_sbom_process_path", Text, "", L) \
  X(OSSSbomConfig, "oss_sbom_config", Text, "", L) \
  X(OSSSbomConfigPath, "oss_sbom_config_path", Text, "", L) \
  X(OSSSbomCommandStart, "oss_sbom_command_start", Text, "", L) \
  X(OSSSbomCommandRestart, "oss_sbom_command_restart", Text, "", L)

// The sections in apply order: V(Type, list). ConfLLM is applied after the
// server keys, the others after the record's own keys.
#define VONDLE_CONF_SECTIONS(V) \
  V(ConfLLM, VONDLE_KEYS_CONF_LLM) \
  V(ConfStat, VONDLE_KEYS_CONF_STAT) \
  V(ConfPHP, VONDLE_KEYS_CONF_PHP) \
  V(ConfCounter, VONDLE_KEYS_CONF_COUNTER) \
  V(ConfLogSink, VONDLE_KEYS_CONF_LOG_SINK) \
  V(ConfFailover, VONDLE_KEYS_CONF_FAILOVER) \
  V(ConfDebugTest, VONDLE_KEYS_CONF_DEBUG_TEST) \
  V(ConfGo, VONDLE_KEYS_CONF_GO) \
  V(ConfGoGrpc, VONDLE_KEYS_CONF_GO_GRPC) \
  V(ConfProfile, VONDLE_KEYS_CONF_PROFILE) \
  V(ConfFowarder, VONDLE_KEYS_CONF_FOWARDER) \
  V(ConfTrace, VONDLE_KEYS_CONF_TRACE) \
  V(ConfOtel, VONDLE_KEYS_CONF_OTEL) \
  V(ConfOSS, VONDLE_KEYS_CONF_OSS_GATE_AND_REST)

// Gives the section table one list name covering both parts, with the gate row still first.
// ConfOSS::Apply does not use it and must not: it reads oss_enabled a second time between the two
// lists, and a single expansion leaves no place for that. A row added to either part appears here
// without further change. Being defined below the table that names it is fine, because a macro
// name is looked up when it is expanded.
#define VONDLE_KEYS_CONF_OSS_GATE_AND_REST(X, G) \
  VONDLE_KEYS_CONF_OSS_GATE(X, G) \
  VONDLE_KEYS_CONF_OSS(X, G)

// clang-format on

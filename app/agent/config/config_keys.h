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
// L (local only: commands, paths, credentials, sockets, ciphers).
//
// Defaults and gates are expressions evaluated during the apply, where `t`
// is the application type of the apply, `c` the whole record being filled
// and `s` the section being filled (section lists only). The row order of a
// list is its apply order; the lists are applied in the order of apply.cpp.
#pragma once

// clang-format off

// Read first, always from the file before the environment.
#define VONDLE_KEYS_FIRST(X, G) \
  X(UseEnvFirst, "use_env_first", Bool, false, L)

// Identity and server.
#define VONDLE_KEYS_SERVER(X, G) \
  X(License, "license", Text, "", L) \
  X(AccessKey, "accesskey", Text, "", L) \
  X(VondleHost, "vondle.server.host", ServerHosts, "", R)

// Object names and agent switches.
#define VONDLE_KEYS_AGENT(X, G) \
  X(VondlePort, "vondle.server.port", ServerPort, 6600, R) \
  X(ObjectName, "object_name", Text, DefaultObjectName(t), R) \
  X(VondleName, "vondle.name", Text, "", R) \
  X(AutoOnamePrefix, "auto_oname_prefix", Text, "agent", R) \
  X(Shutdown, "shutdown", Bool, false, R) \
  X(Enabled, "enabled", Bool, true, R) \
  G(TransactionEnabled, "transaction_enabled", Bool, true, c.Enabled, R)

// Cipher and session.
#define VONDLE_KEYS_SESSION(X, G) \
  X(CypherLevel, "cypher_level", CypherLevel, 128, L)

// Profiler channel.
#define VONDLE_KEYS_CHANNEL(X, G) \
  X(NetUdpPort, "net_udp_port", UdpPort, 6600, L)

// Trace.
#define VONDLE_KEYS_TRACE(X, G) \
  X(BizExceptions, "biz_exceptions", HashSet, "", R) \
  X(TraceIgnoreUrlSet, "trace_ignore_url_set", CrcSet, "", R) \
  X(TraceIgnoreUrlPrefix, "trace_ignore_url_prefix", Text, "", R)

// Agent log.
#define VONDLE_KEYS_LOG(X, G) \
  X(LogRotationEnabled, "log_rotation_enabled", Bool, true, R) \
  X(LogKeepDays, "log_keep_days", Int32, 7, R) \
  X(LogInterval, "_log_interval", Int32, 10, R) \
  X(LogStdoutEnabled, "log_stdout_enabled", Bool, false, R)

// Self-profiling.
#define VONDLE_KEYS_PPROF(X, G) \
  X(PProfHttpAddress, "pprof_http_address", Text, "localhost:6600", L)

// Every top-level list, in apply order (the apply interleaves derivations
// and sections between them).
#define VONDLE_KEYS_TOP(X, G) \
  VONDLE_KEYS_FIRST(X, G) \
  VONDLE_KEYS_SERVER(X, G) \
  VONDLE_KEYS_AGENT(X, G) \
  VONDLE_KEYS_SESSION(X, G) \
  VONDLE_KEYS_CHANNEL(X, G) \
  VONDLE_KEYS_TRACE(X, G) \
  VONDLE_KEYS_LOG(X, G) \
  VONDLE_KEYS_PPROF(X, G)

// Keys read in place of a row's key in some modes: A(Field, "key", Kind, Remote).
#define VONDLE_KEY_ALIASES(A) \
  A(VondleHost, "ombrelvix.server.host", Hosts, R) \
  A(VondlePort, "ombrelvix.server.port", Int32, R) \
  A(NetUdpPort, "llm_net_udp_port", Int32, L)

// clang-format on

// The apply: every key of the table in order, with the derivations between
// the lists that need earlier values, then the sections.
#include <exception>
#include <string>

#include "app/agent/config/config.h"
#include "app/agent/config/paths.h"
#include "app/util/logutil/logutil.h"
#include "commonlib/util/envutil/envutil.h"
#include "commonlib/util/hash/hash.h"
#include "commonlib/util/stringutil/stringutil.h"

namespace vondle::agentconfig {

// The field's present value goes in as the last argument, and until its row runs a field still
// holds the previous record's value. A default that names another field therefore sees this
// apply's value only if that field's row came earlier.
#define VONDLE_APPLY_TOP_X(F, key, K, def, rem) c.F = kind::K::Read(r, key, def, c.F);
// A closed gate skips the read, so the key, the default and the previous value are all ignored.
// With enabled=false, transaction_enabled=true still gives false.
#define VONDLE_APPLY_TOP_G(F, key, K, def, gate, rem) \
  c.F = (gate) ? kind::K::Read(r, key, def, c.F) : kind::K::type{};
#define VONDLE_APPLY_TOP(LIST) LIST(VONDLE_APPLY_TOP_X, VONDLE_APPLY_TOP_G)

// Rows write to `s` and may name `c` or `t` in defaults and gates, so each Apply must have in
// scope the names its list uses.
#define VONDLE_APPLY_SEC_X(F, key, K, def, rem) s.F = kind::K::Read(r, key, def, s.F);
#define VONDLE_APPLY_SEC_G(F, key, K, def, gate, rem) \
  s.F = (gate) ? kind::K::Read(r, key, def, s.F) : kind::K::type{};
#define VONDLE_APPLY_SEC(LIST) LIST(VONDLE_APPLY_SEC_X, VONDLE_APPLY_SEC_G)
// A gated row read again without its gate and with the default true.
#define VONDLE_APPLY_AGAIN_TRUE(F, key, K, def, gate, rem) s.F = kind::K::Read(r, key, true, s.F);

namespace {

// Zero stands for "no name", so an empty text never gets a hash of its own.
int32_t HashOrZero(const std::string& s) noexcept { return s.empty() ? 0 : hash::HashStr(s); }

// PodName cut before its last "-": empty without one, or with it first.
std::string KindOfPod(const std::string& pod) {
  // The last dash counts: "shop-api-x2k" gives "shop-api", while "shop" and "-shop" give an empty
  // kind.
  const size_t dash = pod.rfind('-');
  if (dash == std::string::npos || dash == 0) return std::string();
  return pod.substr(0, dash);
}

// Needs the container keys applied first, since vondle.okind and vondle.onode win over the
// environment. The names are settled before their hashes, so OKIND and ONODE match the names
// stored beside them.
void ApplyContainerIdentity(Config& c) {
  c.PodName = envutil::GetenvIgnoreCase("POD_NAME");
  if (c.PodName.empty()) c.PodName = envutil::GetenvIgnoreCase("PODNAME");
  c.VondleMicroEnabled = !c.PodName.empty();
  c.EnvOKind = envutil::GetenvIgnoreCase("OKIND");
  if (!c.VondleOkind.empty()) {
    c.OKIND_NAME = c.VondleOkind;
  } else if (std::string env = stringutil::TrimEmpty(c.EnvOKind); !env.empty()) {
    // EnvOKind keeps the raw text; only the name is trimmed, and an OKIND of blanks falls through
    // to the pod name.
    c.OKIND_NAME = env;
  } else {
    c.OKIND_NAME = KindOfPod(c.PodName);
  }
  c.OKIND = HashOrZero(c.OKIND_NAME);
  if (!c.VondleOnode.empty()) {
    c.ONODE_NAME = c.VondleOnode;
  } else if (std::string node = envutil::GetenvIgnoreCase("NODE_NAME"); !node.empty()) {
    c.ONODE_NAME = node;
  } else {
    // The last resort may be empty too, which leaves ONODE at 0.
    c.ONODE_NAME = envutil::GetenvIgnoreCase("NODE_IP");
  }
  c.ONODE = HashOrZero(c.ONODE_NAME);
}

void ApplyPerInstance(Config& c, int32_t t) {
  // Cleared first, because the record carries over from the previous apply and an old pid would
  // otherwise survive a switch-off.
  c.ParentAppPid = 0;
  if (t != 2 || !c.AgentPerInstanceEnabled) return;
  int64_t pid = 0;
  if (stringutil::TryParseInt64(envutil::GetenvIgnoreCase("NODEJS_PARENT_APP_PID"), pid)) {
    c.ParentAppPid = pid;
  }
  // A missing variable, an unparsable one and a literal 0 all end here. The switch is turned off
  // in the record, so a reader that finds it on also finds a non-zero pid.
  if (c.ParentAppPid == 0) {
    c.AgentPerInstanceEnabled = false;
    logutil::Println(
        "KX217", "agent_per_instance_enabled disabled: NODEJS_PARENT_APP_PID not set or invalid");
  }
}

// Heavy lowered to max, then normal lowered to heavy.
void ClampStepCounts(int32_t& normal, int32_t& heavy, int32_t max) noexcept {
  if (heavy > max) heavy = max;
  // Must follow the line above, so that normal is held to the lowered heavy. With 800, 1000 and a
  // max of 600, heavy becomes 600 and then normal does too.
  if (normal > heavy) normal = heavy;
}

}  // namespace

// The braces are returned unexpanded. This is only the default of object_name, and a non-empty
// vondle.name replaces the result afterwards.
std::string DefaultObjectName(int32_t app_type) {
  switch (app_type) {
    case 4:
      return "{type}-{ip2}-{ip3}-{process}-{docker}-{ips}";
    case 21:
      return "QVR-{type}-{ip2}-{ip3}-{process}-{docker}";
    case 8:
      return "{type}-{ip2}-{ip3}-{cmd}-{cmd_full}";
    case 10:
      return "{type}-{hostname}-{ip2}-{ip3}";
    default:
      return "{type}-{ip2}-{ip3}-{process}";
  }
}

std::string DefaultAppName(int32_t app_type) {
  switch (app_type) {
    case 2:
      return "NODE";
    case 3:
      return "Python";
    case 4:
      return "PHP";
    case 7:
      return ".Net";
    case 8:
      return "GO";
    case 10:
      return "OTEL";
    case 30:
      return "OSS";
    case 31:
      return "LOG";
    default:
      return "APP";
  }
}

bool DefaultActiveStackEnabled(int32_t app_type) noexcept {
  return !(app_type == 4 || app_type == 8 || app_type == 21 || app_type == 23);
}

std::string HomeFile(int32_t app_type, std::string_view name) {
  std::string out = VondleHomeFor(app_type);
  // No slash is added to an empty home, so the result is then the bare relative name and not a
  // path at the root.
  if (!out.empty() && out.back() != '/') out += '/';
  out.append(name);
  return out;
}

// Runs between the server keys and the agent keys, after AccessKey has fallen back to License, so
// that in LLM mode its values are the last written to the credentials and the host.
void ConfLLM::Apply(Config& c, const KeyReader& r, ApplyEffects&) {
  auto& s = *this;
  VONDLE_APPLY_SEC(VONDLE_KEYS_CONF_LLM)
  s.LLMMode = r.LLMMode();
  // Outside LLM mode the section's own fields are still filled, but nothing reaches the record.
  if (!s.LLMMode) return;
  // llm_accesskey wins over llm_license. When both are empty the ordinary access key and license
  // stay.
  const std::string& key = !s.LLMAccessKeyOwn.empty() ? s.LLMAccessKeyOwn : s.LLMAccessKey;
  if (!key.empty()) {
    c.AccessKey = key;
    c.License = key;
  }
  if (!s.LLMVondleHost.empty()) c.VondleHost = s.LLMVondleHost;
}

void ConfStat::Apply(Config& c, const KeyReader& r, ApplyEffects&) {
  auto& s = *this;
  VONDLE_APPLY_SEC(VONDLE_KEYS_CONF_STAT)
}

void ConfPHP::Apply(Config&, const KeyReader& r, ApplyEffects&) {
  auto& s = *this;
  VONDLE_APPLY_SEC(VONDLE_KEYS_CONF_PHP)
}

void ConfCounter::Apply(Config& c, const KeyReader& r, ApplyEffects&) {
  auto& s = *this;
  VONDLE_APPLY_SEC(VONDLE_KEYS_CONF_COUNTER)
}

// Turning the log sink on also turns the log watch on, whatever watchlog_enabled says.
void ConfLogSink::Apply(Config&, const KeyReader& r, ApplyEffects&) {
  auto& s = *this;
  VONDLE_APPLY_SEC(VONDLE_KEYS_CONF_LOG_SINK)
  if (s.LogSinkEnabled) s.WatchLogEnabled = true;
}

void ConfFailover::Apply(Config&, const KeyReader& r, ApplyEffects&) {
  auto& s = *this;
  VONDLE_APPLY_SEC(VONDLE_KEYS_CONF_FAILOVER)
  s.NetFailoverRetryCounterPackEnabled = false;
}

void ConfDebugTest::Apply(Config&, const KeyReader& r, ApplyEffects& fx) {
  auto& s = *this;
  // Saved before the rows overwrite it. On a first apply it is 0, so any non-zero setting counts
  // as a change.
  const int32_t before = s.DebugCloseTcp;
  VONDLE_APPLY_SEC(VONDLE_KEYS_CONF_DEBUG_TEST)
  if (s.DebugCloseTcp != before) {
    logutil::Infoln(">>>>", "Close tcp ", s.DebugCloseTcp);
    // Only a request: the caller acts on it after the apply.
    fx.close_tcp = true;
  }
}

void ConfGo::Apply(Config& c, const KeyReader& r, ApplyEffects&) {
  auto& s = *this;
  VONDLE_APPLY_SEC(VONDLE_KEYS_CONF_GO)
  s.GoCounterTimeout = s.GoCounterInterval;
}

void ConfGoGrpc::Apply(Config& c, const KeyReader& r, ApplyEffects&) {
  auto& s = *this;
  VONDLE_APPLY_SEC(VONDLE_KEYS_CONF_GO_GRPC)
}

void ConfProfile::Apply(Config&, const KeyReader& r, ApplyEffects&) {
  auto& s = *this;
  VONDLE_APPLY_SEC(VONDLE_KEYS_CONF_PROFILE)
}

// The IPC host and port default to the profiler channel's, so the channel keys must already be
// applied to `c`.
void ConfFowarder::Apply(Config& c, const KeyReader& r, ApplyEffects&) {
  auto& s = *this;
  const int32_t t = r.AppType();
  VONDLE_APPLY_SEC(VONDLE_KEYS_CONF_FOWARDER)
}

void ConfTrace::Apply(Config&, const KeyReader& r, ApplyEffects&) {
  auto& s = *this;
  VONDLE_APPLY_SEC(VONDLE_KEYS_CONF_TRACE)
  ClampStepCounts(s.TraceStepNormalCount, s.TraceStepHeavyCount, s.TraceStepMaxCount);
  // The first switch that is on wins: with both split and circular on, the mode is 4.
  if (s.SplitProfileEnabled) {
    s.InternalTraceCollectingMode = 4;
  } else if (s.LargeProfileEnabled) {
    s.InternalTraceCollectingMode = 3;
  } else if (s.CircularProfileEnabled) {
    s.InternalTraceCollectingMode = 2;
  } else {
    s.InternalTraceCollectingMode = 1;
  }
  // No room for error text means no error text, even with the switch on.
  if (s.TxTextErrorLength <= 0) s.TxTextErrorEnabled = false;
}

// Must run after ConfStat and ConfTrace: the switches it forces there would be overwritten if
// their own rows were read later.
void ConfOtel::Apply(Config& c, const KeyReader& r, ApplyEffects&) {
  auto& s = *this;
  const int32_t t = r.AppType();
  VONDLE_APPLY_SEC(VONDLE_KEYS_CONF_OTEL)
  if (s.OtelF2oEnabled) {
    s.OtelTxPathSetbyNameEnabled = true;
    s.OtelMtraceStepidSetbyTraceSpanidEnabled = true;
    s.OtelVirtualHttpcEnabled = true;
    s.OtelReplaceTxRespTimeEnabled = true;
    s.OtelGatewayEnabled = true;
    c.ConfStat.TxStatusMeterEnabled = true;
    c.ConfStat.StatTxStatusEnabled = true;
    c.ConfStat.StatTxGatewayEnabled = true;
    c.ConfTrace.TraceStatusErrorEnable = true;
  }
}

void ConfOSS::Apply(Config& c, const KeyReader& r, ApplyEffects&) {
  auto& s = *this;
  const int32_t t = r.AppType();
  VONDLE_APPLY_SEC(VONDLE_KEYS_CONF_OSS_GATE)
  // The log and inventory agents read it again, whatever `enabled` says.
  if (t == 31 || t == 32) {
    // This second read replaces the gated result. For type 31 without the key, the first read
    // gives false and this one true.
    VONDLE_KEYS_CONF_OSS_GATE(VONDLE_APPLY_SEC_X, VONDLE_APPLY_AGAIN_TRUE)
  }
  VONDLE_APPLY_SEC(VONDLE_KEYS_CONF_OSS)
}

// The order matters throughout, as later defaults, gates and derivations read fields set earlier.
// The record is edited in place, so it must not be visible to readers until this returns.
void ApplyConfig(Config& c, KeyReader& r, ApplyEffects& fx) {
  const int32_t t = r.AppType();
  c.AppType = static_cast<int16_t>(t);
  logutil::Println("KX216", "APP_TYPE", t);

  // The key that chooses the lookup order cannot be looked up under its own choice, so it is read
  // with the environment second and then put into force for the rest.
  r.SetUseEnvFirst(false);
  VONDLE_APPLY_TOP(VONDLE_KEYS_FIRST)
  r.SetUseEnvFirst(c.UseEnvFirst);

  VONDLE_APPLY_TOP(VONDLE_KEYS_SERVER)
  if (c.AccessKey.empty()) c.AccessKey = c.License;
  c.ConfLLM.Apply(c, r, fx);

  VONDLE_APPLY_TOP(VONDLE_KEYS_AGENT)
  if (!c.VondleName.empty()) c.ObjectName = c.VondleName;
  // The cut counts runes, so a multi-byte character is not split.
  c.AppName = stringutil::TruncateRune(c.AppName, 50);

  VONDLE_APPLY_TOP(VONDLE_KEYS_SESSION)
  if (c.QueueUdpEnabled) {
    if (c.QueueUdpSize <= 0) {
      kind::LogClamp("queue_udp_size", "unbounded", kind::kDefaultBound);
      c.QueueUdpSize = kind::kDefaultBound;
    }
  } else if (c.QueueUdpSize < 0) {
    // The channel: 0 is a direct hand-over, below 0 is no size at all.
    kind::LogClamp("queue_udp_size", "below the least value", 0);
    c.QueueUdpSize = 0;
  }
  c.QueueUdpMaxBytes = kUdpQueueMaxBytes;

  VONDLE_APPLY_TOP(VONDLE_KEYS_CONTAINER)
  try {
    ApplyContainerIdentity(c);
  } catch (const std::exception& e) {
    // The apply goes on with whatever identity fields were set before the exception.
    logutil::Println("KX217", " Recover ", e.what());
  }
  logutil::Infoln("Config", "okind_name=", c.OKIND_NAME, ", onode_name=", c.ONODE_NAME);
  ApplyPerInstance(c, t);

  VONDLE_APPLY_TOP(VONDLE_KEYS_CHANNEL)

  VONDLE_APPLY_TOP(VONDLE_KEYS_PROFILE)
  ClampStepCounts(c.ProfileStepNormalCount, c.ProfileStepHeavyCount, c.ProfileStepMaxCount);
  // The key only chooses the default of profile_sql_param_enabled.
  c.TraceSqlNormalizeEnabled = true;
  // An empty text leaves the hash read from its own "_" key; a non-empty one overrides that key.
  if (!c.ProfilePositionSql.empty()) c.ProfilePositionSqlHash = hash::HashStr(c.ProfilePositionSql);
  if (!c.ProfilePositionHttpc.empty()) {
    c.ProfilePositionHttpcHash = hash::HashStr(c.ProfilePositionHttpc);
  }
  if (!c.ProfilePositionMethod.empty()) {
    c.ProfilePositionMethodHash = hash::HashStr(c.ProfilePositionMethod);
  }

  VONDLE_APPLY_TOP(VONDLE_KEYS_TRACE)
  c.TraceUserUsingType = !c.TraceUserEnabled ? 0 : (c.TraceUserUsingIp ? 1 : 2);
  c.TraceUserHeaderTicketEnabled = !c.TraceUserHeaderTicket.empty();
  // Replaced before hashing, so the hash belongs to the stored text: "a,b" is kept and hashed as
  // "a_b".
  for (char& ch : c.MtraceSpec) {
    if (ch == ',') ch = '_';
  }
  c.MtraceSpecHash = HashOrZero(c.MtraceSpec);
  c.EnableBizExceptions = !c.BizExceptions.empty();
  c.EnableIgnoreExceptions = !c.IgnoreExceptions.empty();
  // Guards the prefix test of IsIgnoreTrace, where an empty prefix would match every service name.
  c.IsTraceIgnoreUrlPrefix = !stringutil::TrimEmptyView(c.TraceIgnoreUrlPrefix).empty();
  // Multiplied as unsigned because signed overflow is undefined. The default 1200 gives 4800.
  c.ApdexTime4T = static_cast<int32_t>(static_cast<uint32_t>(c.ApdexTime) * 4u);

  VONDLE_APPLY_TOP(VONDLE_KEYS_LOG)

  VONDLE_APPLY_TOP(VONDLE_KEYS_METER)
  if (c.MeterSelfBufferMax < c.MeterSelfBufferMin) c.MeterSelfBufferMax = c.MeterSelfBufferMin;
  // Comes after the session and meter keys, so for types 20 to 22 no setting can turn these back
  // on.
  if (t >= 20 && t <= 22) {
    c.RealtimeUserEnabled = false;
    c.TxCallerMeterEnabled = false;
    c.SqlDbcMeterEnabled = false;
    c.HttpcHostMeterEnabled = false;
    c.ActxMeterEnabled = false;
  }

  VONDLE_APPLY_TOP(VONDLE_KEYS_HOST)

  VONDLE_APPLY_TOP(VONDLE_KEYS_DEBUG)
  // No collector to hand the target to: clamped, held and logged.
  if (c.DebugGCPercent > 1000) c.DebugGCPercent = 1000;
  // The last value is carried in the record, so an unchanged setting is logged once and not at
  // each apply.
  if (c.DebugGCPercent != c.DebugGCPercentLast) {
    c.DebugGCPercentLast = c.DebugGCPercent;
    logutil::Infoln("KX211-01", "Change GC Percent ", c.DebugGCPercent);
  }

  VONDLE_APPLY_TOP(VONDLE_KEYS_BOOT)
  c.CloudMetadataEnabled = !stringutil::EqualsIgnoreCase(c.CloudMetadataUrl, "off");

  // Three sections depend on this order: ConfOtel takes its port default from ConfFowarder and
  // writes into ConfStat and ConfTrace, so it has to follow them.
  c.ConfStat.Apply(c, r, fx);
  c.ConfPHP.Apply(c, r, fx);
  c.ConfCounter.Apply(c, r, fx);
  c.ConfLogSink.Apply(c, r, fx);
  c.ConfFailover.Apply(c, r, fx);
  c.ConfDebugTest.Apply(c, r, fx);
  c.ConfGo.Apply(c, r, fx);
  c.ConfGoGrpc.Apply(c, r, fx);
  c.ConfProfile.Apply(c, r, fx);
  c.ConfFowarder.Apply(c, r, fx);
  c.ConfTrace.Apply(c, r, fx);
  c.ConfOtel.Apply(c, r, fx);
  c.ConfOSS.Apply(c, r, fx);
}

}  // namespace vondle::agentconfig

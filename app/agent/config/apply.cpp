// The apply: every key of the table in order, with the derivations between
// the lists that need earlier values.
#include <string>

#include "app/agent/config/config.h"
#include "app/util/logutil/logutil.h"

namespace vondle::agentconfig {

#define VONDLE_APPLY_TOP_X(F, key, K, def, rem) c.F = kind::K::Read(r, key, def, c.F);
#define VONDLE_APPLY_TOP_G(F, key, K, def, gate, rem) \
  c.F = (gate) ? kind::K::Read(r, key, def, c.F) : kind::K::type{};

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

void ApplyConfig(Config& c, KeyReader& r, [[maybe_unused]] ApplyEffects& fx) {
  [[maybe_unused]] const int32_t t = r.AppType();
  c.AppType = static_cast<int16_t>(t);
  logutil::Println("KX216", "APP_TYPE", t);

  r.SetUseEnvFirst(false);
  VONDLE_KEYS_FIRST(VONDLE_APPLY_TOP_X, VONDLE_APPLY_TOP_G)
  r.SetUseEnvFirst(c.UseEnvFirst);

  VONDLE_KEYS_SERVER(VONDLE_APPLY_TOP_X, VONDLE_APPLY_TOP_G)
  if (c.AccessKey.empty()) c.AccessKey = c.License;

  VONDLE_KEYS_AGENT(VONDLE_APPLY_TOP_X, VONDLE_APPLY_TOP_G)
  if (!c.VondleName.empty()) c.ObjectName = c.VondleName;

  VONDLE_KEYS_SESSION(VONDLE_APPLY_TOP_X, VONDLE_APPLY_TOP_G)
  VONDLE_KEYS_CHANNEL(VONDLE_APPLY_TOP_X, VONDLE_APPLY_TOP_G)

  VONDLE_KEYS_TRACE(VONDLE_APPLY_TOP_X, VONDLE_APPLY_TOP_G)
  c.EnableBizExceptions = !c.BizExceptions.empty();
  c.IsTraceIgnoreUrlPrefix = !c.TraceIgnoreUrlPrefix.empty();

  VONDLE_KEYS_LOG(VONDLE_APPLY_TOP_X, VONDLE_APPLY_TOP_G)
  VONDLE_KEYS_PPROF(VONDLE_APPLY_TOP_X, VONDLE_APPLY_TOP_G)
}

}  // namespace vondle::agentconfig

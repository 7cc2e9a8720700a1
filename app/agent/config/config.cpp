/*
 * Answers small queries on a record and provides a source that publishes a record given to it,
 * which ConfigFromText can build by one apply over a zero record.
 */
#include "app/agent/config/config.h"

#include <utility>

#include "commonlib/util/stringutil/stringutil.h"

namespace vondle::agentconfig {

bool Config::IsIgnoreTrace(int32_t url_hash, std::string_view service) const {
  if (TraceIgnoreUrlSet.contains(url_hash)) return true;
  // The flag is tested first, since starts_with is true for an empty prefix.
  return IsTraceIgnoreUrlPrefix && service.starts_with(TraceIgnoreUrlPrefix);
}

StaticConfigSource::StaticConfigSource(std::shared_ptr<const Config> config)
    : config_(config ? std::move(config) : std::make_shared<const Config>()) {
  // Read from the member, because the parameter may have been moved from. A null argument became a
  // default record, so there is something to read.
  NetUdpPort.store(config_->NetUdpPort);
  Shutdown.store(config_->Shutdown);
  AppType.store(config_->AppType);
}

std::shared_ptr<const Config> StaticConfigSource::Get() const {
  std::lock_guard<std::mutex> lock(mu_);
  return config_;
}

// Null is ignored, which keeps Get from returning null. The live fields are not touched, so they
// may differ from the new record.
void StaticConfigSource::Set(std::shared_ptr<const Config> config) {
  if (!config) return;
  std::lock_guard<std::mutex> lock(mu_);
  config_ = std::move(config);
}

std::shared_ptr<const Config> ConfigFromText(std::string_view properties_text, int16_t app_type,
                                             bool llm_mode) {
  const config::Properties props = config::Properties::Parse(properties_text);
  auto c = std::make_shared<Config>();
  KeyReader r(props, app_type, llm_mode);
  r.SetFirstApply(true);
  ApplyEffects fx;
  ApplyConfig(*c, r, fx);
  return c;
}

bool InArray(std::string_view text, std::span<const std::string> list) {
  return stringutil::InArray(text, list);
}

}  // namespace vondle::agentconfig

// The tracer's configuration snapshots made from the agent's configuration
// record.
//
// AgentTracerConfig converts a record into a TracerConfig the first time a
// reader asks after a new record was published (or after the live
// application type or shutdown flag changed), and hands out that snapshot
// until the next change; a reader pays one record look-up and one compare.
// The lists that the record holds only as hash sets (biz_exceptions,
// ignore_exceptions) are read again as text through `raw`, so that class
// names are matched by name.
//
// Thread safety: GetTracerConfig may be called from any thread; the
// conversion runs under the adapter's mutex, one at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "app/agent/config/config.h"
#include "app/agent/trace/tracer_config.h"

namespace vondle::trace {

// A key's text by the record's lookup rules (agentconfig::LookupRawValue for
// the process).
using RawKeyLookup = std::function<std::string(std::string_view key)>;

// The tracer's fields of one record (not finished: the store's Publish or
// the adapter finishes it).
TracerConfig ToTracerConfig(const agentconfig::Config& c, int16_t app_type, bool shutdown,
                            const RawKeyLookup& raw);

class AgentTracerConfig final : public TracerConfigSource {
 public:
  // `source` must outlive the adapter; `raw` may be empty (no names).
  AgentTracerConfig(const agentconfig::ConfigSource& source, RawKeyLookup raw);
  AgentTracerConfig(const AgentTracerConfig&) = delete;
  AgentTracerConfig& operator=(const AgentTracerConfig&) = delete;

  TracerConfigPtr GetTracerConfig() const override;

 private:
  const agentconfig::ConfigSource& source_;
  const RawKeyLookup raw_;

  mutable std::mutex mu_;
  mutable std::shared_ptr<const agentconfig::Config> record_;  // guarded by mu_
  mutable int16_t appType_ = 0;                                // guarded by mu_
  mutable bool shutdown_ = false;                              // guarded by mu_
  mutable TracerConfigPtr current_;                            // guarded by mu_
};

}  // namespace vondle::trace

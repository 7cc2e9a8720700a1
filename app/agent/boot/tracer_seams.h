// The tracer's process seams on the agent's real components: the data
// layer as its sink, the configuration record as its TracerConfigSource,
// the security master (identity) and the parameter-key file as its
// IdentitySource, and the agent's observer registry for its configuration
// observers.
//
// REQUIRES: called once, before any tracer component is made (RunAgent does
// it before the boot task starts).
#pragma once

#include <memory>
#include <mutex>

#include "app/agent/data/sink.h"
#include "app/agent/trace/identity.h"

namespace vondle::boot {

// The tracer's identity fed by the server link: the security master's
// snapshots (PCODE, OID, ONAME, addresses), the container names of the
// configuration record at each change, and the parameter key as the key
// file holds it now.
class LinkIdentity final : public trace::IdentitySource {
 public:
  LinkIdentity();
  LinkIdentity(const LinkIdentity&) = delete;
  LinkIdentity& operator=(const LinkIdentity&) = delete;

  trace::AgentIdentityPtr GetIdentity() const override { return store_.GetIdentity(); }
  trace::ParamKeyPtr GetParamKey() const override;

  // Registers with the security master and takes its current identity.
  void Listen();

 private:
  trace::IdentityStore store_;
  mutable std::mutex mu_;
  // The key converted last (held, so that its address is never reused while
  // compared) and its conversion; guarded by mu_.
  mutable std::shared_ptr<const void> keyOf_;
  mutable trace::ParamKeyPtr key_;
};

// Installs the seams above (and `sink`) into the tracer's process graph.
void InstallTracerSeams(data::Sink& sink);

}  // namespace vondle::boot

#include "app/agent/boot/tracer_seams.h"

#include <memory>

#include "app/agent/config/config.h"
#include "app/agent/config/config_store.h"
#include "app/agent/secure/param_security.h"
#include "app/agent/secure/security_master.h"
#include "app/agent/trace/agent_tracer_config.h"
#include "app/agent/trace/conf_observers.h"
#include "app/agent/trace/seams.h"
#include "app/lang/conf/conf.h"

namespace vondle::boot {

namespace {

trace::AgentIdentity ToTracer(const secure::Identity& s) {
  trace::AgentIdentity id;
  id.PCODE = s.PCODE;
  id.OID = s.OID;
  id.ONAME = s.ONAME;
  id.IP = s.IP;
  id.PUBLIC_IP = s.PUBLIC_IP;
  const std::shared_ptr<const agentconfig::Config> c = agentconfig::GetConfigSource().Get();
  id.OKIND = c->OKIND;
  id.OKIND_NAME = c->OKIND_NAME;
  id.ONODE = c->ONODE;
  id.ONODE_NAME = c->ONODE_NAME;
  return id;
}

}  // namespace

LinkIdentity::LinkIdentity() = default;

void LinkIdentity::Listen() {
  secure::SecurityMaster& m = secure::GetSecurityMaster();
  // SetIdentityListener hands the listener the current identity under the
  // master's writer lock, ordered with every later publication. A second
  // store of a snapshot taken here, outside that lock, could overwrite a
  // newer identity published meanwhile and keep the stale one.
  m.SetIdentityListener([this](const secure::Identity& s) { store_.SetIdentity(ToTracer(s)); });
}

trace::ParamKeyPtr LinkIdentity::GetParamKey() const {
  const std::shared_ptr<const secure::ParamKey> k = secure::GetParamSecurity().Key();
  if (k == nullptr) return store_.GetParamKey();
  std::lock_guard<std::mutex> l(mu_);
  if (keyOf_ != k || key_ == nullptr) {
    key_ = std::make_shared<const trace::ParamKey>(trace::ParamKey::Of(k->key));
    keyOf_ = k;
  }
  return key_;
}

void InstallTracerSeams(data::Sink& sink) {
  static auto* const config = new trace::AgentTracerConfig(
      agentconfig::GetConfigSource(),
      [](std::string_view key) { return agentconfig::LookupRawValue(key); });
  static auto* const observers = new trace::ConfObservers(conf::DefaultObservers());
  static auto* const identity = [] {
    auto* i = new LinkIdentity();
    i->Listen();
    return i;
  }();
  trace::TracerSeams seams;
  seams.sink = &sink;
  seams.config = config;
  seams.identity = identity;
  seams.observers = observers;
  trace::InstallProcessSeams(seams);
}

}  // namespace vondle::boot

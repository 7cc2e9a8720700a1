// Identity for tracer tests: an IdentitySource preset to a recognisable
// identity (so that a test can tell a stamped pack from an unstamped one)
// and the default parameter key.
//
//   fake::FakeIdentity id;                 // PCODE 1001, OID 2002, ...
//   id.SetParamKey("secret");
//   ZipProfileThread t(sink, conf, id, clock);
#pragma once

#include <string_view>
#include <utility>

#include "app/agent/trace/identity.h"

namespace vondle::fake {

class FakeIdentity final : public trace::IdentitySource {
 public:
  static constexpr int64_t kPcode = 1001;
  static constexpr int32_t kOid = 2002;
  static constexpr int32_t kOkind = 3003;
  static constexpr int32_t kOnode = 4004;

  FakeIdentity() {
    trace::AgentIdentity id;
    id.PCODE = kPcode;
    id.OID = kOid;
    id.OKIND = kOkind;
    id.ONODE = kOnode;
    id.ONAME = "fake-agent";
    id.OKIND_NAME = "fake-kind";
    id.ONODE_NAME = "fake-node";
    id.IP = 0x7F000001;
    id.PUBLIC_IP = 0x7F000001;
    store_.SetIdentity(std::move(id));
  }

  trace::AgentIdentityPtr GetIdentity() const override { return store_.GetIdentity(); }
  trace::ParamKeyPtr GetParamKey() const override { return store_.GetParamKey(); }

  void SetIdentity(trace::AgentIdentity id) { store_.SetIdentity(std::move(id)); }
  void SetParamKey(std::string_view key) { store_.SetParamKey(key); }

 private:
  trace::IdentityStore store_;
};

}  // namespace vondle::fake

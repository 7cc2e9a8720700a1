/*
 * Gathers the facts that describe this agent and its host into one parameter pack, sends it at
 * boot and keeps a copy for later readers. The values come through replaceable source functions,
 * read when the pack is built. The holder stores the pack both as an object for shared reading and
 * as bytes from which separate copies are made, with one mutex guarding the pair.
 */
#include "app/agent/boot/boot_info.h"

#include <unistd.h>

#include "app/agent/boot/version.h"
#include "app/agent/config/paths.h"
#include "app/agent/secure/security_master.h"
#include "app/dotnet/dotnet.h"
#include "app/util/logutil/logutil.h"
#include "commonlib/lang/pack/pack_util.h"
#include "commonlib/util/envutil/envutil.h"
#include "commonlib/util/gofmt/gofmt.h"
#include "commonlib/util/openstack/openstack.h"

namespace vondle::boot {
namespace {

// An unset source gives an empty text, so its key is still put into the pack.
std::string Call(const std::function<std::string()>& f) { return f ? f() : std::string(); }

}  // namespace

// The functions read their values when called, not here, so an identity settled after the sources
// were made still reaches the pack.
AgentInfoSources DefaultAgentInfoSources() {
  AgentInfoSources s;
  s.config = &agentconfig::GetConfigSource();
  s.identity = [] {
    const secure::IdentityPtr id = secure::GetSecurityMaster().Get();
    return BootIdentity{id->PCODE, id->OID, id->ONAME};
  };
  s.trace_version = [] { return dotnet::GetTraceVersion(); };
  s.dotnet_version = [] { return dotnet::GetDotnetVersion(); };
  s.dotnet_runtime_version = [] { return dotnet::GetDotnetRuntimeVersion(); };
  s.os_product_name = [] { return dotnet::GetOSProductName(); };
  s.os_build_number = [] { return dotnet::GetOSCurrentBuildNumber(); };
  // The lambda captures this pointer by value because s is local to this function. The
  // configuration is read again at each call.
  const agentconfig::ConfigSource* config = s.config;
  s.is_kic = [config] { return openstack::IsKIC(config->Get()->CloudMetadataUrl); };
  s.host_facts = [] { return ReadHostFacts(); };
  return s;
}

// The clock is the one source that must be set; the others are checked and replaced by defaults.
// Besides building the pack, this changes the process environment by setting vondle.starttime.
std::unique_ptr<pack::ParamPack> BuildAgentInfo(const AgentInfoSources& sources) {
  auto p = pack::NewParamPack();
  const BootIdentity id = sources.identity ? sources.identity() : BootIdentity{};
  const int16_t app_type = sources.config ? sources.config->AppType.load() : int16_t{7};
  if (sources.config) {
    const std::shared_ptr<const agentconfig::Config> cfg = sources.config->Get();
    p->Okind = cfg->OKIND;
    p->Onode = cfg->ONODE;
  }
  p->Pcode = id.pcode;
  p->Oid = id.oid;
  p->Time = sources.clock->Now();
  p->Id = 2;

  // The application type decides where the versions come from: constants of the agent, the trace
  // and runtime sources, or the environment. Without a configuration the type is 7, and such a
  // pack has no vondle.agent_version or vondle.agent_buildno.
  switch (app_type) {
    case 4:
    case 8:
      p->PutString("vondle.version", AGENT_VERSION);
      p->PutString("vondle.agent_version", AGENT_VERSION);
      p->PutString("vondle.agent_buildno", BUILDNO);
      break;
    case 7:
    case 22:
      p->PutString("vondle.version", Call(sources.trace_version));
      p->PutString("framework.version", Call(sources.dotnet_version));
      p->PutString("runtime.version", Call(sources.dotnet_runtime_version));
      break;
    default:
      p->PutString("vondle.version", envutil::Getenv("VONDLE_VERSION"));
      p->PutString("vondle.agent_version", AGENT_VERSION);
      p->PutString("vondle.agent_buildno", BUILDNO);
      break;
  }

  p->PutString("vondle.home", agentconfig::VondleHomeFor(app_type));
  // A second clock reading, so it can be slightly later than the pack's own time. The environment
  // keeps it for other code in the process.
  envutil::Setenv("vondle.starttime", std::to_string(sources.clock->Now()));
  p->PutString("vondle.starttime", envutil::Getenv("vondle.starttime"));
  p->PutString("vondle.oname", id.oname);
  // Each key is also the name of the environment variable that is read for it.
  for (const char* key : {"vondle.name", "vondle.ip", "vondle.port", "vondle.hostname",
                          "vondle.type", "vondle.process"}) {
    p->PutString(key, envutil::Getenv(key));
  }
  p->PutString("vondle.pid", std::to_string(::getpid()));
  // The server handles this agent by these two; the real system shows in
  // the product name and build number.
  p->PutString("os.arch", "amd64");
  p->PutString("os.name", "windows");
  p->PutString("os.productname", Call(sources.os_product_name));
  p->PutString("os.buildnumber", Call(sources.os_build_number));
  const HostFacts host = sources.host_facts ? sources.host_facts() : HostFacts{};
  p->PutString("os.cpucore", gofmt::Sprint(host.cpu_cores));
  p->PutString("os.cpuvendor", host.cpu_vendor);
  p->PutString("os.memory", std::to_string(host.memory));
  return p;
}

void SendAgentInfo(const AgentInfoSources& sources, data::Sink& sink) {
  std::unique_ptr<pack::ParamPack> p = BuildAgentInfo(sources);
  logutil::Infoln("KX002", " Agent boot info\n", p->ToString());
  // Done before the pack is kept, so copies taken from the holder carry the platform as well as
  // the one sent.
  if (sources.is_kic && sources.is_kic()) {
    envutil::Setenv("CLOUD_PLATFORM", "kic");
    p->PutString("CLOUD_PLATFORM", "kic");
  }
  // Kept before the send: the sink takes the pack, and a failed send keeps
  // it all the same.
  AgentBootInfo().Set(*p);
  sink.SendSecureFlush(std::move(p), true);
}

// Writing to bytes and reading back gives a copy that shares nothing with the caller's pack, which
// the caller goes on to give away. The cast relies on the bytes having been written from a
// ParamPack. The conversion runs before the lock, which covers only the exchange of both forms.
void BootInfoHolder::Set(pack::ParamPack& p) {
  io::Bytes bytes = pack::ToBytesPack(p);
  pack::PackPtr copy = pack::ToPack(bytes);
  std::shared_ptr<const pack::ParamPack> kept(static_cast<pack::ParamPack*>(copy.release()));
  std::lock_guard<std::mutex> lock(mu_);
  pack_ = std::move(kept);
  bytes_ = std::move(bytes);
}

// Null before the first Set. The returned pointer stays valid when a later Set replaces the pack.
std::shared_ptr<const pack::ParamPack> BootInfoHolder::Get() const {
  std::lock_guard<std::mutex> lock(mu_);
  return pack_;
}

// Gives each caller a pack of its own to change, or null before the first Set. Only the bytes are
// copied under the lock; decoding them happens outside it.
std::unique_ptr<pack::ParamPack> BootInfoHolder::NewCopy() const {
  io::Bytes bytes;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!pack_) return nullptr;
    bytes = bytes_;
  }
  pack::PackPtr copy = pack::ToPack(bytes);
  return std::unique_ptr<pack::ParamPack>(static_cast<pack::ParamPack*>(copy.release()));
}

// Never destroyed, so the reference stays usable by threads still running while the process exits.
BootInfoHolder& AgentBootInfo() {
  static BootInfoHolder* holder = new BootInfoHolder();
  return *holder;
}

}  // namespace vondle::boot

// The boot-information pack: a ParamPack with id 2, every value a text,
// telling the collection server what this agent is and where it runs. Sent
// once by the boot task (flushed, with the configured security), logged as
// KX002, and kept in AgentBootInfo(), where the control handler reads the
// versions and the agent-information counter task re-sends a copy.
//
// The probes (the .NET and Windows probes, the cloud metadata request, the
// host figures) are functions of AgentInfoSources, so tests hand their own;
// an empty function gives "" (false for the cloud check).
//
// Thread safety: SendAgentInfo runs on the boot task; the holder may be
// read from any thread (the pack is published whole behind a mutex).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "app/agent/boot/host_facts.h"
#include "app/agent/config/config.h"
#include "app/agent/data/sink.h"
#include "commonlib/lang/pack/param_pack.h"
#include "commonlib/util/dateutil/clock.h"

namespace vondle::boot {

// The agent identity as the pack needs it.
struct BootIdentity {
  int64_t pcode = 0;
  int32_t oid = 0;
  std::string oname;
};

struct AgentInfoSources {
  const dateutil::Clock* clock = &dateutil::DefaultClock();
  // The running application type and the OKIND/ONODE hashes.
  const agentconfig::ConfigSource* config = nullptr;
  std::function<BootIdentity()> identity;
  // The .NET probes (application types 7 and 22).
  std::function<std::string()> trace_version;
  std::function<std::string()> dotnet_version;
  std::function<std::string()> dotnet_runtime_version;
  // The system's product name and build number.
  std::function<std::string()> os_product_name;
  std::function<std::string()> os_build_number;
  // Whether the host runs in the "kic" cloud zone.
  std::function<bool()> is_kic;
  std::function<HostFacts()> host_facts;
};

// The sources of the running agent: the process configuration, the
// security master's identity, the environment probes, the metadata request
// at cloud_metadata_url and the /proc host figures.
AgentInfoSources DefaultAgentInfoSources();

// Builds the pack (steps 1 to 3: header, version keys by application type,
// the home, start time, identity, process and host keys). Sets the
// environment variable vondle.starttime.
std::unique_ptr<pack::ParamPack> BuildAgentInfo(const AgentInfoSources& sources);

// Builds, logs (KX002), adds CLOUD_PLATFORM=kic when the host is in that
// zone, keeps a copy in AgentBootInfo() and sends it with SendSecureFlush.
void SendAgentInfo(const AgentInfoSources& sources, data::Sink& sink);

// The kept boot-information pack.
class BootInfoHolder {
 public:
  // Keeps a copy of `p` (its encoded bytes).
  void Set(pack::ParamPack& p);
  // Null until the boot task has sent the pack.
  std::shared_ptr<const pack::ParamPack> Get() const;
  // A fresh copy to send again (the sink takes ownership); null before Set.
  std::unique_ptr<pack::ParamPack> NewCopy() const;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const pack::ParamPack> pack_;  // guarded by mu_
  std::vector<uint8_t> bytes_;                   // guarded by mu_
};

// The process holder (never destroyed).
BootInfoHolder& AgentBootInfo();

}  // namespace vondle::boot

// The key-reset answer's payload from the server, plain (first byte odd) or
// under the master cipher (first byte even): it installs whole keys or raises
// the decode fault and changes nothing, and nothing else.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "app/agent/config/config.h"
#include "app/agent/secure/security_master.h"
#include "commonlib/io/decode_error.h"
#include "tests/support/app/access_key_text.h"

namespace {

using namespace vondle;

secure::SecurityMaster& Master() {
  static auto* source =
      new agentconfig::StaticConfigSource(agentconfig::ConfigFromText("cypher_level=128\n"));
  static auto* master = [] {
    secure::SecurityMasterOptions o;
    o.source = source;
    o.lookup = [](std::string_view) { return std::string("fuzz"); };
    o.file_value = [](std::string_view) { return std::optional<std::string>(); };
    o.set_values = [](const std::map<std::string, std::string>&) {};
    o.hostname = [] { return std::string(); };
    o.docker_id = [] { return std::string(); };
    o.local_ips = [] { return std::string(); };
    o.register_observer = false;
    auto* m = new secure::SecurityMaster(o);
    m->resetLicense(testing::AccessKeyText(1, std::vector<uint8_t>(16, 0x5A)));
    return m;
  }();
  return *master;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  secure::SecurityMaster& m = Master();
  secure::SecuritySession s;
  const int32_t level = size > 0 && data[0] % 2 == 0 ? 128 : 0;
  const io::ByteSpan payload = size > 0 ? io::ByteSpan(data + 1, size - 1) : io::ByteSpan();
  try {
    secure::UpdateNetCypherKey(m, s, payload, level);
    const secure::SessionKeysPtr k = s.Keys();
    if (!k->Cypher || k->Level != level) std::abort();
    if (level > 0 && k->SECURE_KEY.empty()) std::abort();
  } catch (const io::DecodeError&) {
    if (s.Keys()->Cypher) std::abort();
  }
  return 0;
}

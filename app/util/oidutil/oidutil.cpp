/*
 * Keeps name parameters in one locked map and expands "{key}" placeholders from it, the process id
 * or the environment. Setters fill the map, some hashing their text first; MakeOname reads it
 * through Lookup. The lock is taken anew for each placeholder, so a name is consistent only if the
 * setters finish before MakeOname starts.
 */
#include "app/util/oidutil/oidutil.h"

#include <unistd.h>

#include <map>
#include <mutex>

#include "commonlib/util/envutil/envutil.h"
#include "commonlib/util/gofmt/gofmt.h"
#include "commonlib/util/hash/hash.h"
#include "commonlib/util/hexa32/hexa32.h"
#include "commonlib/util/paramtext/paramtext.h"
#include "commonlib/util/stringutil/stringutil.h"

namespace vondle::oidutil {
namespace {

struct Params {
  std::mutex mu;
  std::map<std::string, std::string, std::less<>> map;  // guarded by mu
};

Params& Get() {
  static auto* p = new Params();  // never destroyed: used from any thread to the end
  return *p;
}

std::string Crc32Text(std::string_view text, std::string_view blank) {
  const std::string_view t = stringutil::TrimEmptyView(text);
  return hexa32::ToString32(hash::HashStr(t.empty() ? blank : t));
}

// At least one digit must follow "ip": "ip0" matches, "ip" and "ips" do not, so SetIp's erase
// leaves the "ips" value alone.
bool IsIpKey(std::string_view key) {
  if (key.size() < 3 || key.substr(0, 2) != "ip") return false;
  for (char c : key.substr(2)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// "pid" wins over a parameter of the same name; a bare "env." names no variable and is looked up
// in the map.
std::string Lookup(std::string_view key) {
  if (key == "pid") return std::to_string(::getpid());
  if (key.size() > 4 && key.substr(0, 4) == "env.") return envutil::Getenv(key.substr(4));
  return GetParam(key);
}

}  // namespace

void SetParam(std::string_view key, std::string_view value) {
  Params& p = Get();
  std::lock_guard lock(p.mu);
  p.map.insert_or_assign(std::string(key), std::string(value));
}

std::string GetParam(std::string_view key) {
  Params& p = Get();
  std::lock_guard lock(p.mu);
  auto it = p.map.find(key);
  return it == p.map.end() ? std::string() : it->second;
}

void ClearParams() {
  Params& p = Get();
  std::lock_guard lock(p.mu);
  p.map.clear();
}

void SetIp(std::string_view address) {
  const std::vector<std::string> parts = stringutil::Split(address, ".");
  Params& p = Get();
  std::lock_guard lock(p.mu);
  // Erase and refill share one lock, so no reader finds the parts half replaced.
  std::erase_if(p.map, [](const auto& kv) { return IsIpKey(kv.first); });
  for (size_t i = 0; i < parts.size(); ++i) p.map["ip" + std::to_string(i)] = parts[i];
}

void SetDocker(std::string_view text) { SetParam("docker", Crc32Text(text, "none")); }

void SetIps(std::string_view text) { SetParam("ips", Crc32Text(text, "noneIP")); }

std::string MakeOname(std::string_view pattern) {
  std::string out;
  size_t pos = 0;
  while (pos < pattern.size()) {
    const size_t open = pattern.find('{', pos);
    if (open == std::string_view::npos) break;
    // The first "}" after the "{" closes it, so "{a{b}" looks up "a{b"; without one, the rest is
    // copied unchanged.
    const size_t close = pattern.find('}', open + 1);
    if (close == std::string_view::npos) break;
    out.append(pattern.substr(pos, open - pos));
    const std::string value =
        Lookup(paramtext::TrimSpace(pattern.substr(open + 1, close - open - 1)));
    out.append(value.empty() ? pattern.substr(open, close - open + 1) : std::string_view(value));
    pos = close + 1;
  }
  if (pos < pattern.size()) out.append(pattern.substr(pos));
  return out;
}

// The cast avoids a minus sign: -1 gives "ffffffff".
std::string MeterIP(int32_t oid) { return gofmt::Sprintf("%08x", static_cast<uint32_t>(oid)); }

}  // namespace vondle::oidutil

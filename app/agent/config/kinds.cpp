/*
 * Turns the text of one key into a field value, one Read per kind. The plain kinds pass straight
 * to a KeyReader getter; the restricted ones take that result, or the text itself, and force it
 * into the allowed values; the last three swap in another key by application type or LLM mode.
 * LoadFactor, CypherLevel and FileMode keep the previous value on bad input, or the default during
 * a first apply, so the first-apply flag must be set before they run.
 */
#include "app/agent/config/kinds.h"

#include <cmath>

#include "app/util/logutil/logutil.h"

namespace vondle::agentconfig::kind {

// The getter is given only def, so the previous value plays no part here or in the other plain
// kinds.
bool Bool::Read(const KeyReader& r, std::string_view key, bool def, bool) {
  return r.GetBoolean(key, def);
}

int32_t Int32::Read(const KeyReader& r, std::string_view key, int32_t def, int32_t) {
  return r.GetInt(key, def);
}

int64_t Int64::Read(const KeyReader& r, std::string_view key, int64_t def, int64_t) {
  return r.GetLong(key, def);
}

float Float::Read(const KeyReader& r, std::string_view key, float def, float) {
  return r.GetFloat(key, def);
}

std::string Text::Read(const KeyReader& r, std::string_view key, std::string_view def,
                       const std::string&) {
  std::string v = r.GetValue(key);
  // Blank text counts as unset, so a key with a non-empty default cannot be emptied from the
  // configuration.
  if (v.empty()) return std::string(def);
  return v;
}

// Since ":" also separates, "a:b/c" gives the three entries a, b and c.
Hosts::type Hosts::Read(const KeyReader& r, std::string_view key, std::string_view def,
                        const type&) {
  return r.GetStringArrayDef(key, "/:,", def);
}

List::type List::Read(const KeyReader& r, std::string_view key, std::string_view def, const type&) {
  return r.GetStringArrayDef(key, ",", def);
}

IntSetKind::type IntSetKind::Read(const KeyReader& r, std::string_view key, std::string_view def,
                                  const type&) {
  return r.GetIntSet(key, def, ",");
}

HashSet::type HashSet::Read(const KeyReader& r, std::string_view key, std::string_view def,
                            const type&) {
  return r.GetStringHashCodeSet(key, def, ",");
}

CrcSet::type CrcSet::Read(const KeyReader& r, std::string_view key, std::string_view def,
                          const type&) {
  return r.ToHashSet(key, def);
}

TextSetKind::type TextSetKind::Read(const KeyReader& r, std::string_view key, std::string_view def,
                                    const type&) {
  return r.ToStringSet(key, def);
}

// Takes int64_t so that the 32-bit and 64-bit clamps in the header can share it, and keeps the
// logger out of that header.
void LogClamp(std::string_view key, std::string_view why, int64_t used) {
  logutil::Infof("KX218", "%s %s, %d used", key, why, used);
}

uint8_t LowByte::Read(const KeyReader& r, std::string_view key, int32_t def, uint8_t prev) {
  // The cast to unsigned makes the mask well defined for negative input too: -1 gives 255.
  return static_cast<uint8_t>(static_cast<uint32_t>(Int32::Read(r, key, def, prev)) & 0xFFu);
}

int32_t CounterTimeout::Read(const KeyReader& r, std::string_view key, int32_t def, int32_t prev) {
  const int32_t v = Int32::Read(r, key, def, prev);
  // Must come before the floor test, or 0, meaning no time-out, would be raised to 1000.
  if (v <= 0) return 0;
  if (v < 1000) return 1000;
  if (v > 4000) return 4000;
  return v;
}

int32_t Capacity::Read(const KeyReader& r, std::string_view key, int32_t def, int32_t prev) {
  // The default passes the same test, so a default of 0 also ends up as kDefaultBound.
  const int32_t v = Int32::Read(r, key, def, prev);
  if (v > 0) return v;
  LogClamp(key, "unbounded", kDefaultBound);
  return kDefaultBound;
}

float LoadFactor::Read(const KeyReader& r, std::string_view key, float def, float prev) {
  const float keep = r.FirstApply() ? def : prev;
  // Reads the text itself because three cases differ: empty gives the default, a number gives that
  // number, and anything else gives keep.
  const std::string text = r.GetValue(key);
  float v = keep;
  if (text.empty()) {
    v = def;
  } else if (auto parsed = ParseFloat32(text)) {
    v = *parsed;
  } else {
    logutil::Infof("KX218", "%s is not a number, %v kept", key, keep);
  }
  // Applies to a default or kept value as well. The isfinite test is needed for NaN, for which
  // both comparisons are false.
  if (!std::isfinite(v) || v < 0.1f || v > 10.0f) {
    logutil::Infof("KX218", "%s out of range, %v used", key, 0.75f);
    return 0.75f;
  }
  return v;
}

int32_t CypherLevel::Read(const KeyReader& r, std::string_view key, int32_t def, int32_t prev) {
  const int32_t v = Int32::Read(r, key, def, prev);
  // Zero and negative levels are returned as they are, so -5 stays -5. A value such as 200 falls
  // through to the previous level.
  if (v <= 0 || v == 128 || v == 192 || v == 256) return v;
  const int32_t keep = r.FirstApply() ? def : prev;
  logutil::Infof("KX218", "%s %d is no AES key length, %d kept", key, v, keep);
  return keep;
}

int32_t FileMode::Read(const KeyReader& r, std::string_view key, int32_t def, int32_t prev) {
  const std::string text = r.GetValue(key);
  if (text.empty()) return def;
  int64_t v = 0;
  // Six digits at most keep v below 262144, so neither the sum nor the final cast can overflow.
  // Leading zeros count: "0000660" has seven characters and is refused.
  bool ok = text.size() <= 6;
  for (char ch : text) {
    ok = ok && ch >= '0' && ch <= '7';
    // "0660" builds up as 0, 6, 54, 432. After the first bad character ok stays false and v is no
    // longer touched.
    if (ok) v = v * 8 + (ch - '0');
  }
  if (!ok) {
    const int32_t keep = r.FirstApply() ? def : prev;
    logutil::Infof("KX218", "%s %q is not an octal mode, %04o kept", key, text, keep);
    return keep;
  }
  // "0777" has the execute bits 0111 outside the mask, so it is logged and becomes 0666.
  if ((v & ~int64_t{0666}) != 0) {
    v &= 0666;
    logutil::Infof("KX218", "%s above the greatest value 0666, %04o used", key, v);
  }
  return static_cast<int32_t>(v);
}

namespace {
bool OmbrelvixServer(int32_t t) noexcept { return t == 20 || t == 21; }
}  // namespace

ServerHosts::type ServerHosts::Read(const KeyReader& r, std::string_view key, std::string_view def,
                                    const type& prev) {
  // Only the key changes; the default is still the one passed for the original key.
  return Hosts::Read(r, OmbrelvixServer(r.AppType()) ? "ombrelvix.server.host" : key, def, prev);
}

int32_t ServerPort::Read(const KeyReader& r, std::string_view key, int32_t def, int32_t prev) {
  return Int32::Read(r, OmbrelvixServer(r.AppType()) ? "ombrelvix.server.port" : key, def, prev);
}

int32_t UdpPort::Read(const KeyReader& r, std::string_view key, int32_t def, int32_t prev) {
  // LLM mode ignores both key and def, so a changed table default has no effect there.
  if (r.LLMMode()) return Int32::Read(r, "llm_net_udp_port", 6700, prev);
  return Int32::Read(r, key, def, prev);
}

}  // namespace vondle::agentconfig::kind

/*
 * Looks up configuration keys in the environment and the file's key set, and converts the text to
 * typed values. The typed getters all go through GetValue, which picks the source and trims; an
 * empty result selects the caller's default. The parsers signal unusable text with nullopt, so a
 * malformed scalar also ends in the default, while malformed list pieces are dropped one by one.
 * GetRawValue follows the same order of sources without trimming its result.
 */
#include "app/agent/config/key_reader.h"

#include <array>
#include <charconv>
#include <cmath>
#include <optional>
#include <utility>

#include "commonlib/util/envutil/envutil.h"
#include "commonlib/util/hash/hash.h"
#include "commonlib/util/stringutil/stringutil.h"

namespace vondle::agentconfig {

namespace {

// Second environment names, asked only when the variable named after the key itself is empty. The
// array size must match the rows; too few would leave empty pairs at the end.
constexpr std::array<std::pair<std::string_view, std::string_view>, 17> kStandIns = {{
    {"accesskey", "VONDLE_ACCESSKEY"},
    {"license", "VONDLE_LICENSE"},
    {"object_name", "VONDLE_OBJECT_NAME"},
    {"vondle.name", "VONDLE_NAME"},
    {"vondle.oname", "VONDLE_ONAME"},
    {"vondle.okind", "VONDLE_OKIND"},
    {"vondle.onode", "VONDLE_ONODE"},
    {"vondle.server.host", "VONDLE_SERVER_HOST"},
    {"vondle.server.port", "VONDLE_SERVER_PORT"},
    {"net_ipc_port", "VONDLE_NET_IPC_PORT"},
    {"net_udp_port", "VONDLE_NET_UDP_PORT"},
    {"otel_grpc_server_port", "VONDLE_OTEL_GRPC_SERVER_PORT"},
    {"use_env_first", "VONDLE_USE_ENV_FIRST"},
    {"llm_accesskey", "VONDLE_LLM_ACCESSKEY"},
    {"llm_license", "VONDLE_LLM_LICENSE"},
    {"llm.vondle.server.host", "VONDLE_LLM_SERVER_HOST"},
    {"llm_net_udp_port", "VONDLE_LLM_NET_UDP_PORT"},
}};

}  // namespace

// The match is exact, including case. An empty view means the key has no second name.
std::string_view StandInVariable(std::string_view key) noexcept {
  for (const auto& [k, v] : kStandIns) {
    if (k == key) return v;
  }
  return {};
}

// For type 4, "license" becomes "vondle.license" while "vondle.name" stays. For type 21,
// "vondle.name" becomes "ombrelvix.vondle.name". Other types use the key unchanged.
std::string FileKey(std::string_view key, int32_t app_type) {
  std::string_view prefix;
  if (app_type == 4) {
    prefix = "vondle.";
  } else if (app_type == 21) {
    prefix = "ombrelvix.";
  }
  if (prefix.empty() || key.starts_with(prefix)) return std::string(key);
  std::string out(prefix);
  out.append(key);
  return out;
}

std::string KeyReader::GetValue(std::string_view key) const {
  if (probe_) probe_(key);
  std::string env = envutil::GetenvIgnoreCase(key);
  // Tested before trimming, so a variable with any content at all, even if trimming empties it,
  // keeps the second name from being asked.
  if (env.empty()) {
    if (std::string_view alt = StandInVariable(key); !alt.empty()) {
      env = stringutil::TrimEmpty(envutil::GetenvIgnoreCase(alt));
    }
  }
  std::string env_trimmed = stringutil::TrimEmpty(env);
  if (use_env_first_ && !env_trimmed.empty()) return env_trimmed;
  // With "A" in the environment and "B" in the file, the result is "A" when use_env_first_ is set
  // and "B" otherwise. A key present in the file with an empty value still counts as found and
  // hides the environment.
  if (std::optional<std::string> v = props_.Get(FileKey(key, app_type_))) {
    return stringutil::TrimEmpty(*v);
  }
  return env_trimmed;
}

std::string KeyReader::GetRawValue(std::string_view key) const {
  if (probe_) probe_(key);
  std::string env = envutil::GetenvIgnoreCase(key);
  if (env.empty()) {
    if (std::string_view alt = StandInVariable(key); !alt.empty()) {
      env = envutil::GetenvIgnoreCase(alt);
    }
  }
  // Trimming only decides whether the variable counts; the text goes back as it was set.
  if (use_env_first_ && !stringutil::TrimEmpty(env).empty()) return env;
  if (std::optional<std::string> v = props_.Get(FileKey(key, app_type_))) return *v;
  return env;
}

// Only these spellings count: "yes" or "tRUE" gives nullopt, not false.
std::optional<bool> ParseBool(std::string_view s) noexcept {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    return false;
  }
  return std::nullopt;
}

// Out-of-range numbers are refused, not clamped: 2147483648 with 32-bit bounds gives nullopt.
std::optional<int64_t> ParseDecimal(std::string_view s, int64_t min, int64_t max) noexcept {
  int64_t v = 0;
  if (!stringutil::TryParseInt64(s, v)) return std::nullopt;
  if (v < min || v > max) return std::nullopt;
  return v;
}

std::optional<float> ParseFloat32(std::string_view s) noexcept {
  if (s.empty()) return std::nullopt;
  bool neg = false;
  // std::from_chars does not accept a leading plus, so the sign is taken off by hand: "+1.5" gives
  // 1.5. A second sign is refused, or "+-1" would pass as -1.
  if (s.front() == '+' || s.front() == '-') {
    neg = s.front() == '-';
    s.remove_prefix(1);
    if (s.empty() || s.front() == '+' || s.front() == '-') return std::nullopt;
  }
  float v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be used up; "1.5x" is refused.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return neg ? -v : v;
}

// Each character of delims separates by itself. "a,,b" gives "a" and "b", as empty stretches are
// dropped; a stretch that only trimming empties is still returned, so set builders test for it.
std::vector<std::string> SplitTrim(std::string_view s, std::string_view delims) {
  std::vector<std::string> out;
  size_t start = 0;
  // Runs one step past the last character, so the end of the text closes the final piece.
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i < s.size() && delims.find(s[i]) == std::string_view::npos) continue;
    if (i > start) out.push_back(stringutil::TrimEmpty(s.substr(start, i - start)));
    start = i + 1;
  }
  return out;
}

bool KeyReader::GetBoolean(std::string_view key, bool def) const {
  const std::string v = GetValue(key);
  if (v.empty()) return def;
  return ParseBool(v).value_or(def);
}

int32_t KeyReader::GetInt(std::string_view key, int32_t def) const {
  const std::string v = GetValue(key);
  if (v.empty()) return def;
  // The cast loses nothing, since the bounds already limit the value to 32 bits.
  return static_cast<int32_t>(ParseDecimal(v, INT32_MIN, INT32_MAX).value_or(def));
}

int64_t KeyReader::GetLong(std::string_view key, int64_t def) const {
  const std::string v = GetValue(key);
  if (v.empty()) return def;
  return ParseDecimal(v, INT64_MIN, INT64_MAX).value_or(def);
}

float KeyReader::GetFloat(std::string_view key, float def) const {
  const std::string v = GetValue(key);
  if (v.empty()) return def;
  return ParseFloat32(v).value_or(def);
}

std::vector<std::string> KeyReader::GetStringArray(std::string_view key,
                                                   std::string_view delims) const {
  return SplitTrim(GetValue(key), delims);
}

std::vector<std::string> KeyReader::GetStringArrayDef(std::string_view key, std::string_view delims,
                                                      std::string_view def) const {
  const std::string v = GetValue(key);
  // The default replaces an empty value only: a value of "," with comma as delimiter gives an
  // empty list, not the default.
  return SplitTrim(v.empty() ? def : std::string_view(v), delims);
}

IntSet KeyReader::GetIntSet(std::string_view key, std::string_view def,
                            std::string_view delims) const {
  IntSet out;
  for (const std::string& piece : GetStringArrayDef(key, delims, def)) {
    // Pieces that are not 32-bit numbers are skipped: "1,x,3" gives 1 and 3.
    if (auto n = ParseDecimal(piece, INT32_MIN, INT32_MAX)) out.insert(static_cast<int32_t>(*n));
  }
  return out;
}

IntSet KeyReader::GetStringHashCodeSet(std::string_view key, std::string_view def,
                                       std::string_view delims) const {
  IntSet out;
  for (const std::string& piece : GetStringArrayDef(key, delims, def)) {
    // Uses a different hash function from ToHashSet, so a lookup must hash its text with the
    // function its set was built with.
    if (!piece.empty()) out.insert(static_cast<int32_t>(stringutil::HashCode(piece)));
  }
  return out;
}

IntSet KeyReader::ToHashSet(std::string_view key, std::string_view def) const {
  IntSet out;
  const std::string v = GetValue(key);
  for (const std::string& piece : SplitTrim(v.empty() ? def : std::string_view(v), ",")) {
    if (!piece.empty()) out.insert(hash::HashStr(piece));
  }
  return out;
}

TextSet KeyReader::ToStringSet(std::string_view key, std::string_view def) const {
  TextSet out;
  const std::string v = GetValue(key);
  for (const std::string& piece : SplitTrim(v.empty() ? def : std::string_view(v), ",")) {
    // Pieces are kept with their case unchanged, so lookups must match the configured spelling as
    // far as TextSet compares it.
    if (!piece.empty()) out.insert(piece);
  }
  return out;
}

}  // namespace vondle::agentconfig

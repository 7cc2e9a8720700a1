/*
 * Expands the key lists into rows by macro, one row per key and field, and answers questions about
 * keys from them. The rows are built on first use, and a map from key to row is built over them
 * the first time a key is looked up; neither is changed or freed afterwards, so pointers to rows
 * stay valid. ServerMaySet goes through that map. Each row carries a function that reads its field
 * out of a Config and hands it to the FieldText overload for the field's type.
 */
#include "app/agent/config/key_table.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <vector>

#include "commonlib/util/paramtext/paramtext.h"
#include "commonlib/util/stringutil/stringutil.h"

namespace vondle::agentconfig {

namespace {

// The lists mark a key with R or L, which the macros paste onto kRemote_; any other mark fails to
// compile unless a constant is added for it.
constexpr bool kRemote_R = true;
constexpr bool kRemote_L = false;

// The member pointer is a template argument, so each field gets its own plain function whose
// address fits KeyRow::field_text with nothing captured.
template <auto Member>
std::string TopText(const Config& c) {
  return FieldText(c.*Member);
}

template <auto Section, auto Member>
std::string SectionText(const Config& c) {
  return FieldText((c.*Section).*Member);
}

// The default and, in the G form, the gate are dropped: a gated key has its row whether or not its
// gate holds.
#define VONDLE_SPEC_TOP_X(F, key, K, def, rem) \
  out.push_back({key, kind::K::name, "", #F, kRemote_##rem, false, &TopText<&Config::F>});
#define VONDLE_SPEC_TOP_G(F, key, K, def, gate, rem) VONDLE_SPEC_TOP_X(F, key, K, def, rem)
#define VONDLE_SPEC_TOP(LIST) LIST(VONDLE_SPEC_TOP_X, VONDLE_SPEC_TOP_G)
#define VONDLE_SPEC_ALIAS(F, key, K, rem) \
  out.push_back({key, kind::K::name, "", #F, kRemote_##rem, true, &TopText<&Config::F>});
// Works only inside VONDLE_SPEC_SECTION, whose block supplies S, kSec and kName.
#define VONDLE_SPEC_SEC_X(F, key, K, def, rem) \
  out.push_back({key, kind::K::name, kName, #F, kRemote_##rem, false, &SectionText<kSec, &S::F>});
#define VONDLE_SPEC_SEC_G(F, key, K, def, gate, rem) VONDLE_SPEC_SEC_X(F, key, K, def, rem)
// The braces keep S, kSec and kName local, so one function can expand many sections. Type names
// both the struct and the Config member, so the two must be spelled alike. kName views a string
// literal, so the rows may keep it after the block ends.
#define VONDLE_SPEC_SECTION(Type, LIST)        \
  {                                            \
    using S = agentconfig::Type;               \
    constexpr auto kSec = &Config::Type;       \
    constexpr std::string_view kName = #Type;  \
    LIST(VONDLE_SPEC_SEC_X, VONDLE_SPEC_SEC_G) \
  }

// In apply order: the LLM section right after the server keys.
std::vector<KeyRow> Build() {
  std::vector<KeyRow> out;
  VONDLE_SPEC_TOP(VONDLE_KEYS_FIRST)
  VONDLE_SPEC_TOP(VONDLE_KEYS_SERVER)
  VONDLE_SPEC_SECTION(ConfLLM, VONDLE_KEYS_CONF_LLM)
  VONDLE_SPEC_TOP(VONDLE_KEYS_AGENT)
  VONDLE_SPEC_TOP(VONDLE_KEYS_SESSION)
  VONDLE_SPEC_TOP(VONDLE_KEYS_CONTAINER)
  VONDLE_SPEC_TOP(VONDLE_KEYS_CHANNEL)
  VONDLE_SPEC_TOP(VONDLE_KEYS_PROFILE)
  VONDLE_SPEC_TOP(VONDLE_KEYS_TRACE)
  VONDLE_SPEC_TOP(VONDLE_KEYS_LOG)
  VONDLE_SPEC_TOP(VONDLE_KEYS_METER)
  VONDLE_SPEC_TOP(VONDLE_KEYS_HOST)
  VONDLE_SPEC_TOP(VONDLE_KEYS_DEBUG)
  VONDLE_SPEC_TOP(VONDLE_KEYS_BOOT)
  VONDLE_SPEC_SECTION(ConfStat, VONDLE_KEYS_CONF_STAT)
  VONDLE_SPEC_SECTION(ConfPHP, VONDLE_KEYS_CONF_PHP)
  VONDLE_SPEC_SECTION(ConfCounter, VONDLE_KEYS_CONF_COUNTER)
  VONDLE_SPEC_SECTION(ConfLogSink, VONDLE_KEYS_CONF_LOG_SINK)
  VONDLE_SPEC_SECTION(ConfFailover, VONDLE_KEYS_CONF_FAILOVER)
  VONDLE_SPEC_SECTION(ConfDebugTest, VONDLE_KEYS_CONF_DEBUG_TEST)
  VONDLE_SPEC_SECTION(ConfGo, VONDLE_KEYS_CONF_GO)
  VONDLE_SPEC_SECTION(ConfGoGrpc, VONDLE_KEYS_CONF_GO_GRPC)
  VONDLE_SPEC_SECTION(ConfProfile, VONDLE_KEYS_CONF_PROFILE)
  VONDLE_SPEC_SECTION(ConfFowarder, VONDLE_KEYS_CONF_FOWARDER)
  VONDLE_SPEC_SECTION(ConfTrace, VONDLE_KEYS_CONF_TRACE)
  VONDLE_SPEC_SECTION(ConfOtel, VONDLE_KEYS_CONF_OTEL)
  VONDLE_SPEC_SECTION(ConfOSS, VONDLE_KEYS_CONF_OSS_GATE_AND_REST)
  VONDLE_KEY_ALIASES(VONDLE_SPEC_ALIAS)
  return out;
}

// Allocated and never deleted, so the rows outlive static destruction; Index and the callers of
// FindKey hold pointers into this vector.
const std::vector<KeyRow>& Table() {
  static const std::vector<KeyRow>* t = new std::vector<KeyRow>(Build());
  return *t;
}

const std::map<std::string_view, const KeyRow*>& Index() {
  static const auto* m = [] {
    auto* idx = new std::map<std::string_view, const KeyRow*>();
    // emplace leaves an existing entry alone, so the first row of a repeated key wins. Aliases
    // come last in the table and are found only when no earlier row has their key.
    for (const KeyRow& s : Table()) idx->emplace(s.key, &s);
    return idx;
  }();
  return *m;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::span<const KeyRow> KeyTable() { return Table(); }

const KeyRow* FindKey(std::string_view key) {
  const auto& idx = Index();
  auto it = idx.find(key);
  return it == idx.end() ? nullptr : it->second;
}

// Collects the spellings under which the key could be in the table, then lets one local-only match
// veto the rest. With type 4, "Vondle.abc" is tried as "vondle.abc" and as "abc"; with type 3 only
// as "vondle.abc".
bool ServerMaySet(std::string_view key, int32_t app_type) {
  const std::string lower = Lower(key);
  // The forms are views into lower, which must therefore stay unchanged until the loop is done.
  std::vector<std::string_view> forms{lower};
  if (app_type == 4 && lower.starts_with("vondle."))
    forms.push_back(std::string_view(lower).substr(7));
  if (app_type == 21 && lower.starts_with("ombrelvix.")) {
    forms.push_back(std::string_view(lower).substr(10));
  }
  bool remote = false;
  for (std::string_view f : forms) {
    const KeyRow* s = FindKey(f);
    // An unknown form neither allows nor refuses; when no form is known the result stays false.
    if (s == nullptr) continue;
    if (!s->remote) return false;
    remote = true;
  }
  return remote;
}

bool NamePatternReadsEnvironment(std::string_view pattern) {
  // Finds "{env." even where no closing brace follows, which the scan below would pass over.
  if (stringutil::FindIgnoreCase(pattern, "{env.") != std::string::npos) return true;
  // The same scan as the expansion: each "{" to the next "}".
  size_t pos = 0;
  while (pos < pattern.size()) {
    const size_t open = pattern.find('{', pos);
    if (open == std::string_view::npos) break;
    const size_t close = pattern.find('}', open + 1);
    if (close == std::string_view::npos) break;
    // Blanks inside the braces hide the name from the search above: "{ Env.HOST }" is caught only
    // here, as "env.host" once trimmed and lowered.
    const std::string inner =
        Lower(paramtext::TrimSpace(pattern.substr(open + 1, close - open - 1)));
    if (inner.starts_with("env.")) return true;
    pos = close + 1;
  }
  return false;
}

std::string FieldText(bool v) { return v ? "true" : "false"; }
// to_string promotes the byte to int, so 2 gives "2" and not the character with code 2.
std::string FieldText(uint8_t v) { return std::to_string(v); }
std::string FieldText(int32_t v) { return std::to_string(v); }
std::string FieldText(int64_t v) { return std::to_string(v); }
std::string FieldText(float v) {
  char buf[64];
  // Without a precision, to_chars writes the shortest text that reads back as the same float, so
  // 0.75 gives "0.75". That form is far shorter than the buffer, so the error code needs no check.
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}
std::string FieldText(const std::string& v) { return v; }
std::string FieldText(const std::vector<std::string>& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out += ',';
    out += v[i];
  }
  return out;
}
// A hash set has no fixed iteration order; sorting first gives equal sets equal text. The order is
// numeric here, so 9 comes before 10, while the TextSet overload sorts by characters and puts "10"
// before "9".
std::string FieldText(const IntSet& v) {
  std::vector<int32_t> sorted(v.begin(), v.end());
  std::sort(sorted.begin(), sorted.end());
  std::string out;
  for (size_t i = 0; i < sorted.size(); ++i) {
    if (i > 0) out += ',';
    out += std::to_string(sorted[i]);
  }
  return out;
}
std::string FieldText(const TextSet& v) {
  std::vector<std::string> sorted(v.begin(), v.end());
  std::sort(sorted.begin(), sorted.end());
  return FieldText(sorted);
}

}  // namespace vondle::agentconfig

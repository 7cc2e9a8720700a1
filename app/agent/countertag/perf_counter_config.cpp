/*
 * Turns the text of the counter-definition file into a list of definitions, or into one error
 * giving the place and the kind of the fault. DecodePerfCounters bounds the size, parses under a
 * depth limit, then fills a definition from each element through the Read helpers, which look
 * members up by name and throw ShapeError on a wrong type. ShapeError and TooDeep are both caught
 * inside DecodePerfCounters, so callers get them as ordinary results. PerfCounterFieldName takes
 * no part in decoding; it makes a field name from one counter name.
 */
#include "app/agent/countertag/perf_counter_config.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <utility>

namespace vondle::countertag {
namespace {

using json = nlohmann::json;

// Raised by the parser callback when the document nests too deep.
struct TooDeep {
  int64_t depth;
};

// Raised by the shape checks.
struct ShapeError {
  std::string kind;
};

char LowerAscii(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool EqualFold(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

// The member of that name: the exact key when present, else the first key
// equal to it without regard to letter case. Null members count as absent.
const json* FindMember(const json& object, std::string_view name) {
  // An exact key holding null ends the search: {"Single": null, "single": true} reads as absent,
  // not as true.
  auto exact = object.find(std::string(name));
  if (exact != object.end()) return exact->is_null() ? nullptr : &*exact;
  // The library's default object type keeps keys sorted, so the first folded match is first in
  // byte order, not in file order: "SINGLE" is found before "single".
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (EqualFold(it.key(), name)) return it->is_null() ? nullptr : &*it;
  }
  return nullptr;
}

// An absent member leaves `out` untouched, so the default of the definition stands. The other Read
// helpers keep the same rule.
void ReadText(const json& object, std::string_view name, std::string& out) {
  const json* v = FindMember(object, name);
  if (v == nullptr) return;
  if (!v->is_string())
    throw ShapeError{std::string("member ") + std::string(name) + " is not a string"};
  out = v->get_ref<const std::string&>();
}

void ReadBool(const json& object, std::string_view name, bool& out) {
  const json* v = FindMember(object, name);
  if (v == nullptr) return;
  if (!v->is_boolean())
    throw ShapeError{std::string("member ") + std::string(name) + " is not a boolean"};
  out = v->get<bool>();
}

void ReadTexts(const json& object, std::string_view name, std::vector<std::string>& out) {
  const json* v = FindMember(object, name);
  if (v == nullptr) return;
  if (!v->is_array())
    throw ShapeError{std::string("member ") + std::string(name) + " is not an array"};
  out.reserve(v->size());
  for (const json& e : *v) {
    // Null entries are dropped, so ["a", null, "b"] gives two names and later ones move up.
    if (e.is_null()) continue;
    if (!e.is_string()) {
      throw ShapeError{std::string("member ") + std::string(name) + " holds a non-string entry"};
    }
    out.push_back(e.get_ref<const std::string&>());
  }
}

// The kind of a syntax error as the parser words it, without the "last
// read" part (that quotes the file) and without line and column (the byte
// position is reported instead).
std::string SyntaxKind(const json::parse_error& e) {
  std::string_view what = e.what();
  // "[json.exception.parse_error.101] parse error at line 1, column 2: <kind>"
  if (size_t p = what.find("] "); p != std::string_view::npos) what.remove_prefix(p + 2);
  if (what.starts_with("parse error")) {
    if (size_t p = what.find(": "); p != std::string_view::npos) what.remove_prefix(p + 2);
  }
  if (size_t p = what.find("; last read"); p != std::string_view::npos) what = what.substr(0, p);
  return std::string(what);
}

}  // namespace

std::string PerfCounterDecodeError::ToString() const {
  std::string out;
  if (byte >= 0) out += "byte " + std::to_string(byte) + ": ";
  if (element >= 0) out += "element " + std::to_string(element) + ": ";
  out += kind;
  return out;
}

PerfCounterDecodeResult DecodePerfCounters(std::string_view text) {
  if (static_cast<int64_t>(text.size()) > kPerfCounterFileMax) {
    return PerfCounterDecodeError{
        -1, -1, "file larger than " + std::to_string(kPerfCounterFileMax) + " bytes"};
  }
  json doc;
  try {
    // The callback throws because returning false would merely discard the value and let the
    // parser go on. TooDeep is not a json::exception, so it needs its own handler below.
    json::parser_callback_t depth_check = [](int depth, json::parse_event_t, json&) {
      if (depth > kPerfCounterMaxDepth) throw TooDeep{depth};
      return true;
    };
    doc = json::parse(text.begin(), text.end(), depth_check, /*allow_exceptions=*/true,
                      /*ignore_comments=*/false);
  } catch (const json::parse_error& e) {
    return PerfCounterDecodeError{static_cast<int64_t>(e.byte), -1, SyntaxKind(e)};
  } catch (const TooDeep&) {
    return PerfCounterDecodeError{-1, -1,
                                  "nested deeper than " + std::to_string(kPerfCounterMaxDepth)};
  } catch (const json::exception& e) {
    // Reached, for instance, by a number too large for a double. The library's message quotes that
    // number, so only its code is passed on.
    return PerfCounterDecodeError{-1, -1, "invalid document (code " + std::to_string(e.id) + ")"};
  }

  std::vector<ConfigPerfCounter> out;
  if (doc.is_null()) return out;
  if (!doc.is_array()) return PerfCounterDecodeError{-1, -1, "the document is not an array"};
  out.reserve(doc.size());
  int64_t index = 0;
  for (const json& e : doc) {
    ConfigPerfCounter def;
    if (e.is_object()) {
      try {
        ReadText(e, "CounterSetName", def.CounterSetName);
        ReadText(e, "Category", def.Category);
        ReadBool(e, "Single", def.Single);
        ReadTexts(e, "Instances", def.Instances);
        ReadTexts(e, "Counters", def.Counters);
      } catch (const ShapeError& s) {
        // The first bad element drops the definitions decoded before it; the caller never gets
        // part of a file.
        return PerfCounterDecodeError{-1, index, s.kind};
      }
    } else if (!e.is_null()) {
      return PerfCounterDecodeError{-1, index, "not an object"};
    }
    // A null element still adds a definition with default values, which keeps positions in the
    // result equal to positions in the file.
    out.push_back(std::move(def));
    ++index;
  }
  return out;
}

std::string_view TrimBlanks(std::string_view s) noexcept {
  auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// " Disk Reads/sec " is trimmed, each inner space becomes "_" and "/sec" becomes "_persec", giving
// "Disk_Reads_persec". A "/" not followed by "sec" or "Sec" matches no entry and is copied.
std::string PerfCounterFieldName(std::string_view counter) {
  const std::string_view name = TrimBlanks(counter);
  std::string out;
  out.reserve(name.size() + 8);
  size_t i = 0;
  while (i < name.size()) {
    bool replaced = false;
    for (const SanitizedChar& r : sanitizedChars) {
      if (name.substr(i).starts_with(r.text)) {
        out.append(r.replacement);
        i += r.text.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) out.push_back(name[i++]);
  }
  return out;
}

}  // namespace vondle::countertag

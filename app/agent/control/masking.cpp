// Secret masking and the merge of a server's configuration text.
#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/agent/config/key_table.h"
#include "app/agent/control/control_handler.h"
#include "commonlib/config/properties.h"
#include "commonlib/util/stringutil/stringutil.h"

namespace vondle::control {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Byte offsets of each physical line's start and of its end (line end
// excluded), by the reader's line ends.
struct PhysLine {
  size_t begin;
  size_t end;   // content end
  size_t next;  // after the line end
};

std::vector<PhysLine> PhysicalLines(std::string_view text) {
  std::vector<PhysLine> out;
  size_t i = 0;
  while (i < text.size()) {
    size_t j = i;
    while (j < text.size() && text[j] != '\n' && text[j] != '\r') ++j;
    size_t next = j;
    if (next < text.size()) {
      next += (text[next] == '\r' && next + 1 < text.size() && text[next + 1] == '\n') ? 2 : 1;
    }
    out.push_back({i, j, next});
    i = next;
  }
  return out;
}

// The bytes of a logical line (its physical lines with their line ends).
std::string_view LineBytes(std::string_view text, const std::vector<PhysLine>& phys,
                           const config::LogicalLine& l) {
  const size_t first = static_cast<size_t>(l.first_line - 1);
  if (first >= phys.size()) return {};
  const size_t last = std::min(phys.size() - 1, first + static_cast<size_t>(l.line_count) - 1);
  return text.substr(phys[first].begin, phys[last].next - phys[first].begin);
}

// The key as the reader would take it back: special characters escaped.
std::string EscapeKey(std::string_view key) {
  std::string out;
  for (char c : key) {
    const auto u = static_cast<unsigned char>(c);
    if (c == ' ' || c == '=' || c == ':' || c == '#' || c == '!' || c == '\\' || c == '\t' ||
        c == '\f') {
      out += '\\';
      out += c;
    } else if (u < 0x20) {
      static const char* hex = "0123456789abcdef";
      out += "\\u00";
      out += hex[u >> 4];
      out += hex[u & 15];
    } else {
      out += c;
    }
  }
  return out;
}

void EnsureLineEnd(std::string& out) {
  if (!out.empty() && out.back() != '\n' && out.back() != '\r') out += '\n';
}

// Appends a logical line's bytes on a line of their own. A last line that
// still ends in a continuation (the text ended there) is closed by a blank
// line, so that it cannot take the next line appended into its value.
void AppendLogical(std::string& out, std::string_view bytes) {
  EnsureLineEnd(out);
  out.append(bytes);
  size_t end = bytes.size();
  while (end > 0 && (bytes[end - 1] == '\n' || bytes[end - 1] == '\r')) --end;
  size_t slashes = 0;
  while (slashes < end && bytes[end - 1 - slashes] == '\\') ++slashes;
  if (slashes % 2 == 1) {
    EnsureLineEnd(out);
    out += '\n';
  }
}

// The key without the PHP types' prefixes, lower case.
std::string BareKey(std::string_view key) {
  std::string k = Lower(key);
  if (k.starts_with("vondle.")) k = k.substr(7);
  if (k.starts_with("ombrelvix.")) k = k.substr(10);
  return k;
}

bool IsNameKey(std::string_view key) {
  const std::string k = Lower(key);
  const std::string b = BareKey(key);
  return k == "vondle.name" || b == "object_name" || b == "auto_oname_prefix";
}

}  // namespace

std::string MaskValue(std::string_view value) {
  if (value.size() <= 8) return "****";
  size_t cut = 4;
  // Never split a UTF-8 sequence.
  while (cut > 0 && (static_cast<unsigned char>(value[cut]) & 0xC0) == 0x80) --cut;
  return std::string(value.substr(0, cut)) + "****";
}

bool IsSecretConfigKey(std::string_view key) {
  const std::string b = BareKey(key);
  if (b == "accesskey" || b == "license" || b == "llm_accesskey" || b == "llm_license") return true;
  const std::string k = Lower(key);
  for (const char* word : {"password", "passwd", "secret", "token"}) {
    if (k.find(word) != std::string::npos) return true;
  }
  return false;
}

bool IsSecretEnvName(std::string_view name) {
  const std::string n = Upper(name);
  for (const char* word :
       {"KEY", "SECRET", "TOKEN", "PASS", "PWD", "CREDENTIAL", "LICENSE", "AUTH"}) {
    if (n.find(word) != std::string::npos) return true;
  }
  return false;
}

namespace {

// A comment that holds a secret entry once its markers are taken away
// ("#license=...", "! accesskey : ..."): its masked form, markers kept.
std::optional<std::string> MaskedComment(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\f')) ++i;
  if (i == line.size() || (line[i] != '#' && line[i] != '!')) return std::nullopt;
  while (i < line.size() && (line[i] == '#' || line[i] == '!' || line[i] == ' ' ||
                             line[i] == '\t' || line[i] == '\f')) {
    ++i;
  }
  const std::string_view prefix = line.substr(0, i);
  const std::string_view rest = line.substr(i);
  if (rest.empty()) return std::nullopt;
  try {
    for (const config::LogicalLine& l : config::ScanLines(rest)) {
      if (l.kind != config::LogicalLine::Kind::kEntry) continue;
      if (!IsSecretConfigKey(l.key)) return std::nullopt;
      return std::string(prefix) + EscapeKey(l.key) + "=" + config::EscapeValue(MaskValue(l.value));
    }
  } catch (const config::ParseError&) {
    // Not readable as an entry: the key is the text up to its separator.
    const size_t sep = rest.find_first_of("=: \t\f");
    if (IsSecretConfigKey(rest.substr(0, sep))) return std::string(prefix) + "****";
  }
  return std::nullopt;
}

}  // namespace

std::string MaskConfigText(std::string_view text) {
  const std::vector<config::LogicalLine> lines = config::ScanLines(text);
  const std::vector<PhysLine> phys = PhysicalLines(text);
  std::string out;
  out.reserve(text.size());
  size_t done = 0;  // bytes of `text` copied so far
  for (const config::LogicalLine& l : lines) {
    if (l.kind == config::LogicalLine::Kind::kComment) {
      // A commented-out secret is a secret all the same.
      const size_t at = static_cast<size_t>(l.first_line - 1);
      if (at >= phys.size()) continue;
      const PhysLine& pl = phys[at];
      std::optional<std::string> masked = MaskedComment(text.substr(pl.begin, pl.end - pl.begin));
      if (!masked) continue;
      out.append(text.substr(done, pl.begin - done));
      out += *masked;
      done = pl.end;
      continue;
    }
    if (l.kind != config::LogicalLine::Kind::kEntry || !IsSecretConfigKey(l.key)) continue;
    const std::string_view bytes = LineBytes(text, phys, l);
    if (bytes.empty()) continue;
    const size_t begin = static_cast<size_t>(bytes.data() - text.data());
    out.append(text.substr(done, begin - done));
    // The line end of the logical line's last physical line stays.
    const size_t last =
        std::min(phys.size() - 1, static_cast<size_t>(l.first_line + l.line_count - 2));
    out += EscapeKey(l.key);
    out += '=';
    out += config::EscapeValue(MaskValue(l.value));
    out.append(text.substr(phys[last].end, phys[last].next - phys[last].end));
    done = phys[last].next;
  }
  out.append(text.substr(done));
  return out;
}

bool IsSecretDirective(std::string_view name) {
  const std::string_view n = stringutil::TrimEmptyView(name);
  // The runtime's own short form of a password ("mysqli.default_pw").
  const std::string k = Lower(n);
  return IsSecretConfigKey(n) || IsSecretEnvName(n) || k.ends_with("_pw") || k.ends_with(".pw");
}

std::string MaskDirectiveValues(std::string_view values) {
  std::string out;
  size_t i = 0;
  for (;;) {
    const size_t j = values.find("=>", i);
    const std::string_view v =
        stringutil::TrimEmptyView(values.substr(i, j == std::string_view::npos ? j : j - i));
    if (!out.empty()) out += " => ";
    out += MaskValue(v);
    if (j == std::string_view::npos) break;
    i = j + 2;
  }
  return out;
}

namespace {

// The name before a piece's first "=>", when it has the runtime's dotted
// directive form ("mysqli.default_user"): no blank inside, a dot.
bool StartsDirective(std::string_view piece) {
  const size_t arrow = piece.find("=>");
  if (arrow == std::string_view::npos) return false;
  const std::string_view name = stringutil::TrimEmptyView(piece.substr(0, arrow));
  return !name.empty() && name.find('.') != std::string_view::npos &&
         name.find_first_of(" \t") == std::string_view::npos;
}

}  // namespace

std::string MaskModuleDetails(std::string_view details) {
  // The lines were joined by ", ", and a value may hold ", " too. A piece
  // with "=>" starts a line; after a secret directive only a piece of the
  // dotted directive form does, so that no part of a secret value that
  // holds ", " passes for a line of its own (a heading after it is masked
  // with it rather than a piece of the secret left plain).
  struct Line {
    size_t begin;
    size_t end;
    bool secret;
  };
  std::vector<Line> lines;
  size_t i = 0;
  while (i <= details.size()) {
    size_t j = details.find(", ", i);
    if (j == std::string_view::npos) j = details.size();
    const std::string_view piece = details.substr(i, j - i);
    const bool arrow = piece.find("=>") != std::string_view::npos;
    const bool starts = lines.empty() || (lines.back().secret ? StartsDirective(piece) : arrow);
    if (starts) {
      lines.push_back({i, j, arrow && IsSecretDirective(piece.substr(0, piece.find("=>")))});
    } else {
      lines.back().end = j;
    }
    i = j + 2;
  }
  std::string out;
  out.reserve(details.size());
  for (size_t k = 0; k < lines.size(); ++k) {
    if (k > 0) out += ", ";
    const std::string_view line = details.substr(lines[k].begin, lines[k].end - lines[k].begin);
    if (!lines[k].secret) {
      out.append(line);
      continue;
    }
    const size_t arrow = line.find("=>");
    out.append(line.substr(0, arrow));
    out += "=> ";
    out += MaskDirectiveValues(line.substr(arrow + 2));
  }
  return out;
}

const char* ServerRefusal(std::string_view key, std::string_view value, int32_t app_type) {
  if (Lower(key) == "extension") return "not settable by the server";
  if (!agentconfig::ServerMaySet(key, app_type)) return "not settable by the server";
  if (value.find("${") != std::string_view::npos) return "reference in a server value";
  if (IsNameKey(key) && agentconfig::NamePatternReadsEnvironment(value)) {
    return "environment pattern in a server value";
  }
  return nullptr;
}

std::string MergeServerText(std::string_view current, std::string_view contents, int32_t app_type,
                            std::vector<std::string>& refused) {
  const std::vector<config::LogicalLine> cur = config::ScanLines(current);
  const std::vector<config::LogicalLine> next = config::ScanLines(contents);
  const std::vector<PhysLine> cur_phys = PhysicalLines(current);
  const std::vector<PhysLine> next_phys = PhysicalLines(contents);

  // Keys of the file the server cannot change, by their decoded form.
  auto kept_by_file = [&](const std::string& key) {
    return IsSecretConfigKey(key) || ServerRefusal(key, "", app_type) != nullptr;
  };
  std::set<std::string> emitted;
  auto emit_file_lines = [&](const std::string& key, std::string& out) {
    if (!emitted.insert(key).second) return;
    for (const config::LogicalLine& l : cur) {
      if (l.kind == config::LogicalLine::Kind::kEntry && l.key == key) {
        AppendLogical(out, LineBytes(current, cur_phys, l));
      }
    }
  };

  std::string out;
  out.reserve(contents.size() + current.size() / 4);
  std::set<std::string> refused_set;
  for (const config::LogicalLine& l : next) {
    if (l.kind != config::LogicalLine::Kind::kEntry) {
      AppendLogical(out, LineBytes(contents, next_phys, l));
      continue;
    }
    const char* why = ServerRefusal(l.key, l.value, app_type);
    if (why == nullptr && !IsSecretConfigKey(l.key)) {
      AppendLogical(out, LineBytes(contents, next_phys, l));
      continue;
    }
    // A masked value sent back (the answer's own form) is no refusal: the
    // file keeps its value.
    const bool echo = IsSecretConfigKey(l.key) && l.value.ends_with("****");
    if (why != nullptr && !echo && refused_set.insert(l.key).second) refused.push_back(l.key);
    emit_file_lines(l.key, out);
  }
  // The server cannot remove what it cannot set.
  for (const config::LogicalLine& l : cur) {
    if (l.kind == config::LogicalLine::Kind::kEntry && kept_by_file(l.key)) {
      emit_file_lines(l.key, out);
    }
  }
  EnsureLineEnd(out);
  return out;
}

}  // namespace vondle::control

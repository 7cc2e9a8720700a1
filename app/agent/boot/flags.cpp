/*
 * Turns the argument list into a FlagParse in one pass from left to right. ParseFlags splits each
 * argument into name and value, looks the name up in kFlags, converts the value by its kind and
 * stores it in Flags; what is left becomes the rest. The first bad argument ends the pass with an
 * error text that carries the same usage list as the help. The table drives lookup and usage, but
 * storing goes by name in ParseFlags, so a new flag needs a change in both places.
 */
#include "app/agent/boot/flags.h"

#include <charconv>
#include <string_view>

#include "commonlib/util/gofmt/gofmt.h"

namespace vondle::boot {
namespace {

enum class Kind { kBool, kInt, kText };

struct FlagDef {
  std::string_view name;
  Kind kind;
  std::string_view help;
  // Display text: the value used when -t is absent is the initializer of Flags::t, so the two must
  // stay equal.
  std::string_view def;  // shown as "(default ...)" when not the zero value
};

// Sorted by name, as the defaults list them.
constexpr FlagDef kFlags[] = {
    {"c", Kind::kText, "container id for creating container.conf file", ""},
    {"license", Kind::kText, "license", ""},
    {"llm", Kind::kBool, "LLM agent mode (application types 2 and 3)", ""},
    {"t", Kind::kInt, "an int ,Python 3 , PHP 4 ", "7"},
    {"v", Kind::kBool, "Version", ""},
    {"vondleip", Kind::kText, "vondle ip address", ""},
};

const FlagDef* Find(std::string_view name) {
  for (const FlagDef& f : kFlags) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// Go's strconv.ParseInt(s, 0, 64): a sign, a base prefix (0x, 0o, 0b, or
// a leading 0 for octal), '_' only between digits or after the prefix.
bool ParseGoInt(std::string_view s, int64_t* out, bool* range) {
  *range = false;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  int base = 10;
  bool after_digit = false;  // a prefix counts as a digit for '_'
  // A lone "0" stays decimal. Otherwise "0x1F" loses two characters and is read in base 16 as 31,
  // while "017" loses one and is read in base 8 as 15.
  if (s.size() > 1 && s[0] == '0') {
    const char p = static_cast<char>(s[1] | 0x20);
    base = p == 'x' ? 16 : p == 'o' ? 8 : p == 'b' ? 2 : 8;
    s.remove_prefix(p == 'x' || p == 'o' || p == 'b' ? 2 : 1);
    after_digit = true;
  }
  std::string digits;
  for (char c : s) {
    if (c == '_') {
      if (!after_digit) return false;
      after_digit = false;
      continue;
    }
    after_digit = true;
    digits += c;
  }
  // Rejects a trailing '_' as in "1_" and a prefix with nothing behind it as in "0x".
  if (!after_digit || digits.empty()) return false;
  uint64_t v = 0;
  const auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, base);
  // Checked before the range, so a malformed number such as "12a" is a parse error however long it
  // is. A second sign fails here too, as from_chars takes none for an unsigned type.
  if (p != digits.data() + digits.size()) return false;
  // The negative side reaches one further: 2^63 is allowed behind a minus, 2^63 - 1 without one.
  const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (ec == std::errc::result_out_of_range || v > limit) {
    *range = true;
    return false;
  }
  *out = neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return true;
}

bool ParseGoBool(std::string_view s, bool* out) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return *out = true, true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return *out = false, true;
  }
  return false;
}

}  // namespace

std::string FlagDefaults(const std::string& program) {
  std::string out = gofmt::Sprintf("Usage of %s:\n", program);
  for (const FlagDef& f : kFlags) {
    std::string line = "  -" + std::string(f.name);
    if (f.kind == Kind::kInt) line += " int";
    if (f.kind == Kind::kText) line += " string";
    // Four characters is a one-letter switch such as "  -v", whose help fits on the same line
    // after a tab; longer heads put the help on a line of its own.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (char c : f.help) line += c == '\n' ? std::string("\n    \t") : std::string(1, c);
    if (!f.def.empty()) {
      line += f.kind == Kind::kText ? gofmt::Sprintf(" (default %q)", f.def)
                                    : gofmt::Sprintf(" (default %s)", f.def);
    }
    out += line + "\n";
  }
  return out;
}

FlagParse ParseFlags(const std::vector<std::string>& args, const std::string& program) {
  FlagParse r;
  auto fail = [&](std::string msg) {
    r.outcome = FlagParse::Outcome::kError;
    r.message = msg + "\n" + FlagDefaults(program);
    return r;
  };
  size_t i = 0;
  for (; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a.size() < 2 || a[0] != '-') break;
    int dashes = 1;
    if (a[1] == '-') {
      dashes = 2;
      // Steps past "--" so that the rest starts with the argument behind it; the other breaks
      // leave i on the first non-flag.
      if (a.size() == 2) {  // "--" ends the flags
        ++i;
        break;
      }
    }
    std::string_view name = a.substr(static_cast<size_t>(dashes));
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail(gofmt::Sprintf("bad flag syntax: %s", a));
    }
    bool has_value = false;
    std::string value;
    // Splits at the first '=', so "-license=a=b" gives "a=b". "-license=" gives an empty value and
    // does not take the next argument.
    if (const size_t eq = name.find('='); eq != std::string_view::npos) {
      value = std::string(name.substr(eq + 1));
      name = name.substr(0, eq);
      has_value = true;
    }
    const FlagDef* f = Find(name);
    if (f == nullptr) {
      // Reached after the table lookup failed, so a defined flag named h or help would take
      // precedence over the usage text.
      if (name == "help" || name == "h") {
        r.outcome = FlagParse::Outcome::kHelp;
        r.message = FlagDefaults(program);
        return r;
      }
      return fail(gofmt::Sprintf("flag provided but not defined: -%s", name));
    }
    // A switch does not look at the next argument: "-v false" sets v to true and leaves "false" as
    // the first of the rest.
    if (f->kind == Kind::kBool) {
      bool b = true;
      if (has_value && !ParseGoBool(value, &b)) {
        return fail(gofmt::Sprintf("invalid boolean value %q for -%s: parse error", value, name));
      }
      (name == "v" ? r.flags.v : r.flags.llm) = b;
      continue;
    }
    if (!has_value) {
      if (i + 1 >= args.size()) return fail(gofmt::Sprintf("flag needs an argument: -%s", name));
      // The next argument is taken whatever it looks like: "-c -v" sets c to "-v" and leaves v
      // unset.
      value = args[++i];
    }
    if (f->kind == Kind::kInt) {
      int64_t n = 0;
      bool range = false;
      // The application type is a 16-bit number: a larger one would wrap
      // into another type (65540 would run as PHP).
      const bool parsed = ParseGoInt(value, &n, &range);
      if (parsed && (n < INT16_MIN || n > INT16_MAX)) range = true;
      if (!parsed || range) {
        return fail(gofmt::Sprintf("invalid value %q for flag -%s: %s", value, name,
                                   range ? "value out of range" : "parse error"));
      }
      r.flags.t = n;
      r.flags.t_given = true;
    } else if (name == "c") {
      r.flags.c = value;
    } else if (name == "vondleip") {
      r.flags.vondleip = value;
    } else {
      r.flags.license = value;
    }
  }
  r.flags.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return r;
}

}  // namespace vondle::boot

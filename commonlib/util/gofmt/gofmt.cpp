/*
 * Turns a format text and a list of wrapped values into output, appended to the caller's string.
 * AppendFormat scans the format, gathers the flags, width and precision into a Directive and hands
 * it to AppendOne with the verb and the next argument; AppendOne picks a renderer by verb and
 * kind. The renderers split a value into sign and body where it has a sign, and end in Pad, the
 * one place where the width is applied. A wrong verb, a missing argument or a left-over one is not
 * reported to the caller but shows up as a "%!" marker in the output.
 */
#include "commonlib/util/gofmt/gofmt.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

namespace vondle::gofmt {

namespace {

struct Directive {
  bool minus = false;
  bool plus = false;
  bool sharp = false;
  bool space = false;
  bool zero = false;
  // -1 means not given, which differs from 0: "%.0f" drops the decimals, while "%f" falls back to
  // six.
  int width = -1;
  int prec = -1;
};

// Pads body (whose sign, if any, is in sign) to the width. Zero padding goes
// between the sign and the digits, as Go does for numbers.
void Pad(std::string& out, const Directive& sp, std::string_view sign, std::string_view body,
         bool numeric) {
  const size_t len = sign.size() + body.size();
  const size_t w = sp.width > 0 ? static_cast<size_t>(sp.width) : 0;
  if (len >= w) {
    out.append(sign);
    out.append(body);
    return;
  }
  const size_t fill = w - len;
  // Tested before zero, so left alignment wins when both are set, as happens with "%0*d" and a
  // negative width.
  if (sp.minus) {
    out.append(sign);
    out.append(body);
    out.append(fill, ' ');
  } else if (sp.zero && numeric) {
    out.append(sign);
    out.append(fill, '0');
    out.append(body);
  } else {
    out.append(fill, ' ');
    out.append(sign);
    out.append(body);
  }
}

std::string_view SignOf(bool negative, const Directive& sp) {
  if (negative) return "-";
  if (sp.plus) return "+";
  if (sp.space) return " ";
  return "";
}

void AppendUnsigned(std::string& out, const Directive& sp, bool negative, uint64_t mag, int base,
                    bool upper) {
  // Base 2 is the longest case: 64 digits for a 64-bit value.
  char buf[72];
  auto r = std::to_chars(buf, buf + sizeof buf, mag, base);
  std::string digits(buf, r.ptr);
  if (upper) {
    for (auto& c : digits) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  // For integers the precision is a minimum count of digits: 42 with precision 5 becomes "00042".
  // Zero with precision 0 has no digits at all.
  if (sp.prec >= 0) {
    if (sp.prec == 0 && mag == 0) digits.clear();
    if (static_cast<int>(digits.size()) < sp.prec) {
      digits.insert(0, static_cast<size_t>(sp.prec) - digits.size(), '0');
    }
  }
  std::string prefix;
  if (sp.sharp) {
    if (base == 16) prefix = upper ? "0X" : "0x";
    if (base == 8 && (digits.empty() || digits[0] != '0')) prefix = "0";
    if (base == 2) prefix = "0b";
  }
  std::string sign(SignOf(negative, sp));
  // The prefix travels with the sign so that zero padding lands after it: 255 under "%#08x" has
  // the sign "0x" and the body "ff", and four zeros go between them, giving "0x0000ff".
  sign += prefix;
  Directive s2 = sp;
  if (sp.prec >= 0) s2.zero = false;  // Go: precision turns zero padding off
  Pad(out, s2, sign, digits, true);
}

void AppendInteger(std::string& out, const Directive& sp, const Arg& a, int base, bool upper) {
  if (a.kind() == Arg::Kind::kInt) {
    const int64_t v = a.i();
    const bool neg = v < 0;
    // Negating in unsigned arithmetic also works for the smallest int64, whose magnitude 2^63 has
    // no signed form; a plain -v would overflow.
    const uint64_t mag = neg ? (~static_cast<uint64_t>(v) + 1) : static_cast<uint64_t>(v);
    AppendUnsigned(out, sp, neg, mag, base, upper);
  } else {
    AppendUnsigned(out, sp, false, a.u(), base, upper);
  }
}

// Go's shortest %v/%g form of a float: the fewest digits that read back to
// the same value, in exponent form outside 1e-4 <= |v| < 1e6.
std::string ShortestFloat(double v, bool single) {
  char buf[64];
  std::to_chars_result r;
  // A float32 is narrowed again before printing, or the digits would be those needed for its
  // widened double: 0.1f would come out as 0.10000000149011612.
  if (single) {
    r = std::to_chars(buf, buf + sizeof buf, static_cast<float>(v), std::chars_format::scientific);
  } else {
    r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  }
  std::string sci(buf, r.ptr);
  // sci is "d[.ddd]e(+|-)XX".
  const size_t e = sci.find('e');
  const std::string mant = sci.substr(0, e);
  // The exponent of the shortest form picks the layout: 1000000 has exponent 6 and is written as
  // "1e+06", while 123456 has 5 and is printed again in fixed form as "123456".
  const int exp = std::atoi(sci.c_str() + e + 1);
  // Go switches to the exponent form below 1e-4 and from 1e6 on, however
  // few digits the shortest form has.
  if (exp < -4 || exp >= 6) {
    std::string out = mant;
    out += 'e';
    out += exp < 0 ? '-' : '+';
    const int ae = exp < 0 ? -exp : exp;
    if (ae < 10) out += '0';
    out += std::to_string(ae);
    return out;
  }
  if (single) {
    r = std::to_chars(buf, buf + sizeof buf, static_cast<float>(v), std::chars_format::fixed);
  } else {
    r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  }
  return std::string(buf, r.ptr);
}

void AppendFloat(std::string& out, const Directive& sp, const Arg& a, char verb) {
  double v = a.f();
  // signbit also sees a negative zero, which v < 0 would miss, so -0.0 prints as "-0" under "%v".
  const bool neg = std::signbit(v) && !std::isnan(v);
  std::string body;
  if (std::isnan(v)) {
    body = "NaN";
    Directive s2 = sp;
    s2.zero = false;
    Pad(out, s2, sp.plus ? "+" : (sp.space ? " " : ""), body, false);
    return;
  }
  if (std::isinf(v)) {
    Directive s2 = sp;
    s2.zero = false;
    // Go keeps the sign of an infinity even without the plus flag.
    Pad(out, s2, neg ? "-" : (sp.space && !sp.plus ? " " : "+"), "Inf", false);
    return;
  }
  // The body is made from the magnitude and the sign is handed over apart, so that Pad can put
  // zeros between them: -3.14159 under "%08.2f" gives "-0003.14".
  const double mag = std::fabs(v);
  switch (verb) {
    case 'f':
    case 'F':
      body = fmt::format("{:.{}f}", mag, sp.prec < 0 ? 6 : sp.prec);
      break;
    case 'e':
    case 'E':
      body = fmt::format("{:.{}e}", mag, sp.prec < 0 ? 6 : sp.prec);
      if (verb == 'E') {
        for (auto& c : body) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      }
      break;
    case 'g':
    case 'G':
      if (sp.prec < 0) {
        body = ShortestFloat(mag, a.single());
      } else {
        body = fmt::format("{:.{}g}", mag, sp.prec == 0 ? 1 : sp.prec);
      }
      if (verb == 'G') {
        for (auto& c : body) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      }
      break;
    default:  // 'v'
      body = ShortestFloat(mag, a.single());
      break;
  }
  Pad(out, sp, SignOf(neg, sp), body, true);
}

void AppendRune(std::string& out, uint32_t r) {
  // Surrogates and values past the last code point have no UTF-8 form and become U+FFFD. A
  // negative number such as -1, which the caller's cast turns into 0xFFFFFFFF, ends here too.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// Go's strconv.Quote, byte-wise: printable ASCII as is, the usual escapes,
// other bytes as \xNN (valid UTF-8 above ASCII is kept).
std::string Quote(std::string_view s) {
  std::string q = "\"";
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"':
        q += "\\\"";
        break;
      case '\\':
        q += "\\\\";
        break;
      case '\n':
        q += "\\n";
        break;
      case '\r':
        q += "\\r";
        break;
      case '\t':
        q += "\\t";
        break;
      case '\a':
        q += "\\a";
        break;
      case '\b':
        q += "\\b";
        break;
      case '\f':
        q += "\\f";
        break;
      case '\v':
        q += "\\v";
        break;
      default:
        if (c >= 0x20 && c < 0x7F) {
          q += static_cast<char>(c);
        } else if (c >= 0x80) {
          // Keep a well-formed multi-byte sequence whole.
          size_t n = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
          // The lead byte gave the length; the sequence must fit in the text, and its other bytes
          // must start with the bits 10. A stray 0xFF gets length 0 and is written as \xff.
          bool ok = n > 0 && i + n <= s.size();
          for (size_t k = 1; ok && k < n; ++k) {
            ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
          }
          if (ok) {
            q.append(s.substr(i, n));
            i += n - 1;
          } else {
            q += fmt::format("\\x{:02x}", c);
          }
        } else {
          q += fmt::format("\\x{:02x}", c);
        }
    }
  }
  q += '"';
  return q;
}

// Cuts a text to prec runes.
std::string_view CutRunes(std::string_view s, int prec) {
  if (prec < 0) return s;
  size_t i = 0;
  int n = 0;
  while (i < s.size() && n < prec) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte tells how far to step, so a character is not split: "héllo" with precision 2
    // stops after 3 bytes and gives "hé".
    size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 4;
    i += len;
    ++n;
  }
  // A sequence cut short by the end of the text can push i past it, hence the min.
  return s.substr(0, std::min(i, s.size()));
}

void AppendText(std::string& out, const Directive& sp, std::string_view s) {
  Pad(out, sp, "", CutRunes(s, sp.prec), false);
}

void AppendHexText(std::string& out, const Directive& sp, std::string_view s, bool upper) {
  std::string body;
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  for (unsigned char c : s) {
    body += digits[c >> 4];
    body += digits[c & 15];
  }
  Pad(out, sp, "", body, false);
}

void AppendDefault(std::string& out, const Directive& sp, const Arg& a);

// "%d" given the text "hi" yields "%!d(string=hi)". The value is rendered with an empty Directive,
// so the width and flags of the mismatched directive have no effect on it.
void AppendBadVerb(std::string& out, char verb, const Arg& a) {
  out += "%!";
  out += verb;
  out += '(';
  if (a.kind() == Arg::Kind::kNil) {
    out += "<nil>";
  } else {
    out.append(a.TypeName());
    out += '=';
    AppendDefault(out, Directive{}, a);
  }
  out += ')';
}

// Renders the "%v" form of each kind. Lists, objects and errors already hold their finished text,
// so a precision cuts them like any other text.
void AppendDefault(std::string& out, const Directive& sp, const Arg& a) {
  switch (a.kind()) {
    case Arg::Kind::kNil:
      Pad(out, sp, "", "<nil>", false);
      break;
    case Arg::Kind::kBool:
      Pad(out, sp, "", a.b() ? "true" : "false", false);
      break;
    case Arg::Kind::kInt:
    case Arg::Kind::kUint:
      AppendInteger(out, sp, a, 10, false);
      break;
    case Arg::Kind::kFloat:
      AppendFloat(out, sp, a, 'v');
      break;
    case Arg::Kind::kText:
    case Arg::Kind::kError:
    case Arg::Kind::kList:
    case Arg::Kind::kObject:
      AppendText(out, sp, a.text());
      break;
    case Arg::Kind::kPointer: {
      Directive s2 = sp;
      s2.sharp = true;
      AppendUnsigned(out, s2, false, a.u(), 16, false);
      break;
    }
  }
}

// A case returns once it has written. A kind that the verb does not accept breaks out of the
// switch and reaches AppendBadVerb at the end, as does an unknown verb. A new verb must keep to
// this, or its output would be followed by a fault marker.
void AppendOne(std::string& out, const Directive& sp, char verb, const Arg& a) {
  const auto k = a.kind();
  const bool integer = k == Arg::Kind::kInt || k == Arg::Kind::kUint;
  const bool textual = k == Arg::Kind::kText || k == Arg::Kind::kError || k == Arg::Kind::kList ||
                       k == Arg::Kind::kObject;
  switch (verb) {
    case 'v':
    case 'w':
      AppendDefault(out, sp, a);
      return;
    case 'T':
      AppendText(out, sp, k == Arg::Kind::kNil ? std::string_view("<nil>") : a.TypeName());
      return;
    case 's':
      if (textual) return AppendText(out, sp, a.text());
      break;
    case 'q':
      // The precision cuts the source text before quoting, so the closing quote is not lost and no
      // escape is split. The Directive passed on therefore carries only the width and the
      // alignment.
      if (textual)
        return AppendText(out, Directive{sp.minus, false, false, false, false, sp.width, -1},
                          Quote(CutRunes(a.text(), sp.prec)));
      if (integer) {
        std::string r = "'";
        AppendRune(r, static_cast<uint32_t>(a.u()));
        r += "'";
        return AppendText(out, sp, r);
      }
      break;
    case 'd':
      if (integer) return AppendInteger(out, sp, a, 10, false);
      break;
    case 'x':
    case 'X':
      if (integer || k == Arg::Kind::kPointer) {
        if (k == Arg::Kind::kPointer) return AppendUnsigned(out, sp, false, a.u(), 16, verb == 'X');
        return AppendInteger(out, sp, a, 16, verb == 'X');
      }
      if (textual) return AppendHexText(out, sp, a.text(), verb == 'X');
      break;
    case 'o':
    case 'O':
      if (integer) return AppendInteger(out, sp, a, 8, false);
      break;
    case 'b':
      if (integer) return AppendInteger(out, sp, a, 2, false);
      break;
    case 'c':
      if (integer) {
        std::string r;
        AppendRune(r, static_cast<uint32_t>(a.u()));
        return AppendText(out, sp, r);
      }
      break;
    case 't':
      if (k == Arg::Kind::kBool) return Pad(out, sp, "", a.b() ? "true" : "false", false);
      break;
    case 'f':
    case 'F':
    case 'e':
    case 'E':
    case 'g':
    case 'G':
      if (k == Arg::Kind::kFloat) return AppendFloat(out, sp, a, verb);
      break;
    case 'p':
      if (k == Arg::Kind::kPointer || k == Arg::Kind::kNil) {
        Directive s2 = sp;
        s2.sharp = true;
        return AppendUnsigned(out, s2, false, k == Arg::Kind::kNil ? 0 : a.u(), 16, false);
      }
      break;
    default:
      break;
  }
  AppendBadVerb(out, verb, a);
}

}  // namespace

// A null pointer becomes a nil value. Otherwise the exception is rethrown and caught to get at its
// message, which is copied into owned_ because the text behind what() lives no longer than the
// exception does.
Arg::Arg(const std::exception_ptr& e) : kind_(e ? Kind::kError : Kind::kNil), owns_(true) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    owned_ = ex.what();
  } catch (...) {
    owned_ = "unknown fault";
  }
}

std::string_view Arg::TypeName() const noexcept {
  switch (kind_) {
    case Kind::kNil:
      return "<nil>";
    case Kind::kBool:
      return "bool";
    case Kind::kInt:
      return "int";
    case Kind::kUint:
      return "uint";
    case Kind::kFloat:
      return single_ ? "float32" : "float64";
    case Kind::kText:
      return "string";
    case Kind::kError:
      return "error";
    case Kind::kPointer:
      return "pointer";
    case Kind::kList:
      return "slice";
    case Kind::kObject:
      return "object";
  }
  return "?";
}

// Items take their default form, without quotes: the texts "a b" and "c" give "[a b c]", and an
// empty list gives "[]".
std::string Arg::RenderList(const std::vector<Arg>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ' ';
    AppendDefault(out, Directive{}, items[i]);
  }
  out += ']';
  return out;
}

void AppendFormat(std::string& out, std::string_view format, std::span<const Arg> args) {
  // Index of the next unused argument. A '*' that finds none still advances it, so it can pass
  // args.size(); the tests below use >= and < rather than equality for that reason.
  size_t next = 0;
  const size_t n = format.size();
  size_t i = 0;
  while (i < n) {
    const size_t pct = format.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(format.substr(i));
      break;
    }
    out.append(format.substr(i, pct - i));
    i = pct + 1;
    if (i >= n) {
      out += "%!(NOVERB)";
      break;
    }
    Directive sp;
    // Flags may come in any order and may repeat. A leading 0 is taken here, so "%08d" leaves only
    // "8" for read_number, and minus cancels zero whichever comes first.
    for (; i < n; ++i) {
      const char c = format[i];
      if (c == '-') {
        sp.minus = true;
        sp.zero = false;
      } else if (c == '+') {
        sp.plus = true;
      } else if (c == '#') {
        sp.sharp = true;
      } else if (c == ' ') {
        sp.space = true;
      } else if (c == '0') {
        sp.zero = !sp.minus;
      } else {
        break;
      }
    }
    // Reads a width or a precision at i, from digits or, for '*', from the next argument. With
    // neither present the target keeps its value, so "%.f" stays at the precision 0 set after the
    // dot.
    auto read_number = [&](int& target) {
      if (i < n && format[i] == '*') {
        ++i;
        if (next < args.size() && args[next].kind() == Arg::Kind::kInt) {
          const int64_t v = args[next].i();
          target = static_cast<int>(std::clamp<int64_t>(v < 0 ? -v : v, 0, 1 << 20));
          // The address tells a width from a precision: -5 given for a '*' width means width 5,
          // left-aligned.
          if (v < 0 && &target == &sp.width) sp.minus = true;
        } else {
          out += "%!(BADWIDTH)";
        }
        ++next;
        return;
      }
      int v = -1;
      while (i < n && format[i] >= '0' && format[i] <= '9') {
        v = (v < 0 ? 0 : v) * 10 + (format[i] - '0');
        // Capping after each digit also keeps the next multiplication by 10 within an int.
        if (v > (1 << 20)) v = 1 << 20;  // a width from a typo must not eat memory
        ++i;
      }
      if (v >= 0) target = v;
    };
    read_number(sp.width);
    if (i < n && format[i] == '.') {
      ++i;
      sp.prec = 0;
      read_number(sp.prec);
    }
    if (i >= n) {
      out += "%!(NOVERB)";
      break;
    }
    const char verb = format[i++];
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (next >= args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    AppendOne(out, sp, verb, args[next++]);
  }
  // Left-over arguments are listed at the end: the format "a" with the argument 1 gives "a%!(EXTRA
  // int=1)".
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = next; k < args.size(); ++k) {
      if (k > next) out += ", ";
      if (args[k].kind() == Arg::Kind::kNil) {
        out += "<nil>";
      } else {
        out.append(args[k].TypeName());
        out += '=';
        AppendDefault(out, Directive{}, args[k]);
      }
    }
    out += ')';
  }
}

void AppendJoined(std::string& out, std::span<const Arg> args) {
  for (size_t k = 0; k < args.size(); ++k) {
    // The values "a", 1, 2, "b" give "a1 2b": only the pair 1 and 2 has no text on either side.
    if (k > 0 && !args[k].IsText() && !args[k - 1].IsText()) out += ' ';
    AppendDefault(out, Directive{}, args[k]);
  }
}

}  // namespace vondle::gofmt

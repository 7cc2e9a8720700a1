/*
 * Wraps text in colour sequences under one process-wide switch, and escapes text bound for log
 * lines. The two halves meet in ColourAt, which recognises the sequences Wrap emits, so text
 * coloured earlier survives AppendEscaped.
 */
#include "commonlib/util/ansi/ansi.h"

#include <atomic>

namespace vondle::ansi {
namespace {

std::atomic<bool> g_enable{true};

std::string Wrap(std::string_view colour, std::string_view text) {
  if (!Enabled()) return std::string(text);
  std::string out;
  out.reserve(colour.size() + text.size() + kReset.size());
  out.append(colour);
  out.append(text);
  out.append(kReset);
  return out;
}

// The length of the colour sequence at the head of s, or 0.
size_t ColourAt(std::string_view s) noexcept {
  // A new colour must be listed here too, or AppendEscaped would turn its ESC into "\x1b".
  for (std::string_view c : {kRed, kYellow, kGreen, kReset}) {
    if (s.substr(0, c.size()) == c) return c.size();
  }
  return 0;
}

}  // namespace

// Relaxed order is enough because the flag publishes no other data.
bool Enabled() noexcept { return g_enable.load(std::memory_order_relaxed); }
void SetEnabled(bool on) noexcept { g_enable.store(on, std::memory_order_relaxed); }

std::string Red(std::string_view text) { return Wrap(kRed, text); }
std::string Yellow(std::string_view text) { return Wrap(kYellow, text); }
std::string Green(std::string_view text) { return Wrap(kGreen, text); }

void AppendEscaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  size_t run = 0;  // start of the bytes not yet copied
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Bytes from 0x80 up also pass, which keeps UTF-8 text intact.
    if (c >= 0x20 && c != 0x7f) continue;
    if (c == '\t') continue;
    out.append(text.substr(run, i - run));
    run = i + 1;
    if (c == '\n') {
      out.append("\n\t");
    } else if (c == '\r') {
      out.append("\\r");
    } else if (const size_t n = c == 0x1b ? ColourAt(text.substr(i)) : 0; n > 0) {
      out.append(text.substr(i, n));
      // The loop's own increment supplies the last step: kRed at 0 has 5 bytes, so i becomes 4 and
      // run 5.
      i += n - 1;
      run = i + 1;
    } else {
      out.append("\\x");
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  out.append(text.substr(run));
}

}  // namespace vondle::ansi

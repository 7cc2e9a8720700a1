// The colour switch of the log lines, and the escaping that keeps one log
// line one line.
//
// Red, Yellow and Green wrap a text in the terminal colour sequence of their
// name and the reset sequence while the switch is on (it is on from program
// start; nothing in the agent turns it off).
//
// AppendEscaped copies a text into a log line so that no part of it can
// start a line of its own or drive the terminal: a line feed is followed by
// a tab, a carriage return becomes "\r", every other control byte (ESC, NUL,
// DEL ...) "\xNN", except a tab and the exact colour sequences made here,
// which stay.
//
// Thread safety: the switch is an atomic; the functions are pure.
#pragma once

#include <string>
#include <string_view>

namespace vondle::ansi {

inline constexpr std::string_view kRed = "\x1b[31m";
inline constexpr std::string_view kYellow = "\x1b[33m";
inline constexpr std::string_view kGreen = "\x1b[32m";
inline constexpr std::string_view kReset = "\x1b[0m";

// The switch (true unless a test turned it off).
bool Enabled() noexcept;
void SetEnabled(bool on) noexcept;

std::string Red(std::string_view text);
std::string Yellow(std::string_view text);
std::string Green(std::string_view text);

// Appends text escaped as described above.
void AppendEscaped(std::string& out, std::string_view text);

}  // namespace vondle::ansi

/*
 * Gives the process a private, changeable view of its environment. Changes go into an overlay and
 * never into `environ`, so the C library's getenv does not see them. Lookups ask the overlay first
 * and then `environ`; a removal is an overlay entry without a value, which hides the start-up
 * variable. One mutex covers each lookup, change or listing.
 */
#include "commonlib/util/envutil/envutil.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "commonlib/util/stringutil/stringutil.h"

// POSIX leaves this declaration to the program: a null-terminated array of NAME=value strings.
extern char** environ;

namespace vondle::envutil {

namespace {

// Name -> value, or nullopt for a variable removed since start-up.
using Overlay = std::map<std::string, std::optional<std::string>, std::less<>>;

struct State {
  std::mutex mu;
  Overlay overlay;  // guarded by mu
};

// A function-local static, so that code running during static
// initialisation (the clock's start-up check) can already use it.
State& GetState() {
  static State* s = new State();  // never destroyed: used until exit
  return *s;
}

// A '=' would move the split between name and value in an environment entry, and a zero byte would
// cut the entry short.
bool ValidName(std::string_view name) noexcept {
  return !name.empty() && name.find('=') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// Calls f(name, value) for each start-up variable, in order.
template <class F>
void WalkStartup(F&& f) {
  // f returns false to stop the walk. The views it gets point into the environment's own memory,
  // so what must be kept has to be copied.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const size_t eq = entry.find('=');
    // An entry without '=' counts as a name with an empty value.
    if (eq == std::string_view::npos) {
      if (!f(entry, std::string_view())) return;
    } else if (!f(entry.substr(0, eq), entry.substr(eq + 1))) {
      return;
    }
  }
}

// REQUIRES: state mutex held. The exact-name value: the overlay's entry when
// it has one (found = true even for a removal), else the start-up value.
std::optional<std::string> ExactLocked(const Overlay& overlay, std::string_view name) {
  if (auto it = overlay.find(name); it != overlay.end()) return it->second;
  std::optional<std::string> out;
  WalkStartup([&](std::string_view n, std::string_view v) {
    if (n != name) return true;
    out = std::string(v);
    return false;
  });
  return out;
}

}  // namespace

std::optional<std::string> LookupEnv(std::string_view name) {
  if (!ValidName(name)) return std::nullopt;
  State& s = GetState();
  std::lock_guard<std::mutex> lock(s.mu);
  return ExactLocked(s.overlay, name);
}

// An unset variable and an empty one look alike here; LookupEnv tells them apart.
std::string Getenv(std::string_view name) { return LookupEnv(name).value_or(std::string()); }

bool Setenv(std::string_view name, std::string_view value) {
  // The value may contain '=', since entries are split at the first one only.
  if (!ValidName(name) || value.find('\0') != std::string_view::npos) return false;
  State& s = GetState();
  std::string key(name);
  std::string val(value);
  std::lock_guard<std::mutex> lock(s.mu);
  s.overlay.insert_or_assign(std::move(key), std::optional<std::string>(std::move(val)));
  return true;
}

bool Unsetenv(std::string_view name) {
  if (!ValidName(name)) return false;
  State& s = GetState();
  std::string key(name);
  std::lock_guard<std::mutex> lock(s.mu);
  // The empty entry is stored even for a name that was never set, and the result is still true.
  s.overlay.insert_or_assign(std::move(key), std::optional<std::string>());
  return true;
}

std::optional<std::string> LookupEnvIgnoreCase(std::string_view name) {
  if (!ValidName(name)) return std::nullopt;
  State& s = GetState();
  std::lock_guard<std::mutex> lock(s.mu);
  // An exact match wins over other spellings. A removed exact name gives nothing here, so the
  // search goes on to them.
  if (auto v = ExactLocked(s.overlay, name)) return v;
  for (const auto& [n, v] : s.overlay) {
    if (v && stringutil::EqualsIgnoreCase(n, name)) return v;
  }
  std::optional<std::string> out;
  WalkStartup([&](std::string_view n, std::string_view v) {
    if (!stringutil::EqualsIgnoreCase(n, name)) return true;
    if (s.overlay.find(n) != s.overlay.end()) return true;  // changed or removed since
    out = std::string(v);
    return false;
  });
  return out;
}

std::string GetenvIgnoreCase(std::string_view name) {
  return LookupEnvIgnoreCase(name).value_or(std::string());
}

std::vector<std::pair<std::string, std::string>> Environ() {
  std::vector<std::pair<std::string, std::string>> out;
  State& s = GetState();
  std::lock_guard<std::mutex> lock(s.mu);
  // Overlay names already written at their start-up position, so that a name repeated in `environ`
  // gives its changed value once and the last loop adds only the rest. The keys are views of the
  // overlay's own keys, valid while the lock is held.
  std::map<std::string_view, bool, std::less<>> placed;
  WalkStartup([&](std::string_view n, std::string_view v) {
    if (auto it = s.overlay.find(n); it != s.overlay.end()) {
      if (it->second && placed.emplace(it->first, true).second) {
        out.emplace_back(std::string(n), *it->second);
      }
    } else {
      out.emplace_back(std::string(n), std::string(v));
    }
    return true;
  });
  for (const auto& [n, v] : s.overlay) {
    if (v && placed.find(n) == placed.end()) out.emplace_back(n, *v);
  }
  return out;
}

std::vector<std::string> EnvironBlock() {
  std::vector<std::string> out;
  // Environ takes the mutex itself, so it must not be held here: std::mutex cannot be locked twice
  // by one thread.
  for (auto& [n, v] : Environ()) out.push_back(n + "=" + v);
  return out;
}

}  // namespace vondle::envutil

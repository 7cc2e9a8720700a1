#include "commonlib/util/envutil/envutil.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "commonlib/util/stringutil/stringutil.h"

extern char** environ;

namespace vondle::envutil {

namespace {

// A function-local static, so that code running during static
// initialisation (the clock's start-up check) can already use it.
std::mutex& EnvMutex() {
  static std::mutex* mu = new std::mutex();  // never destroyed: used until exit
  return *mu;
}

bool ValidName(std::string_view name) noexcept {
  return !name.empty() && name.find('=') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// REQUIRES: EnvMutex() held.
const char* FindLocked(const std::string& name) { return ::getenv(name.c_str()); }

}  // namespace

std::optional<std::string> LookupEnv(std::string_view name) {
  if (!ValidName(name)) return std::nullopt;
  const std::string key(name);
  std::lock_guard<std::mutex> lock(EnvMutex());
  const char* v = FindLocked(key);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::string Getenv(std::string_view name) { return LookupEnv(name).value_or(std::string()); }

bool Setenv(std::string_view name, std::string_view value) {
  if (!ValidName(name) || value.find('\0') != std::string_view::npos) return false;
  const std::string key(name);
  const std::string val(value);
  std::lock_guard<std::mutex> lock(EnvMutex());
  return ::setenv(key.c_str(), val.c_str(), 1) == 0;
}

bool Unsetenv(std::string_view name) {
  if (!ValidName(name)) return false;
  const std::string key(name);
  std::lock_guard<std::mutex> lock(EnvMutex());
  return ::unsetenv(key.c_str()) == 0;
}

std::optional<std::string> LookupEnvIgnoreCase(std::string_view name) {
  if (!ValidName(name)) return std::nullopt;
  const std::string key(name);
  std::lock_guard<std::mutex> lock(EnvMutex());
  if (const char* v = FindLocked(key)) return std::string(v);
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    if (stringutil::EqualsIgnoreCase(entry.substr(0, eq), name)) {
      return std::string(entry.substr(eq + 1));
    }
  }
  return std::nullopt;
}

std::string GetenvIgnoreCase(std::string_view name) {
  return LookupEnvIgnoreCase(name).value_or(std::string());
}

std::vector<std::pair<std::string, std::string>> Environ() {
  std::vector<std::pair<std::string, std::string>> out;
  std::lock_guard<std::mutex> lock(EnvMutex());
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const size_t eq = entry.find('=');
    if (eq == std::string_view::npos) {
      out.emplace_back(std::string(entry), std::string());
    } else {
      out.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
    }
  }
  return out;
}

}  // namespace vondle::envutil

/*
 * Works out from the command line and the environment which application type the process runs as,
 * and from that type its home folder, configuration file path and log name. ResolveAppType comes
 * first, since the other choices take its result; the argument list it scans can come from
 * ProcessArguments. Each lookup falls through a fixed order of sources to a built-in default.
 */
#include "app/agent/config/paths.h"

#include <fstream>
#include <iterator>

#include "app/agent/config/key_reader.h"
#include "commonlib/config/properties.h"
#include "commonlib/util/envutil/envutil.h"
#include "commonlib/util/stringutil/stringutil.h"

namespace vondle::agentconfig {

namespace {
std::optional<int32_t> Int32Of(std::string_view s) {
  // The bounds passed to the parser guarantee that the narrowing cast loses nothing.
  if (auto v = ParseDecimal(s, INT32_MIN, INT32_MAX)) return static_cast<int32_t>(*v);
  return std::nullopt;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string Join(std::string_view dir, std::string_view name) {
  std::string out(dir);
  // Adds a slash only where one is lacking: "/a" and "/a/" both give "/a/b" for the name "b". An
  // empty folder leaves the name relative.
  if (!out.empty() && out.back() != '/') out += '/';
  out.append(name);
  return out;
}
}  // namespace

int32_t ResolveAppType(std::span<const std::string> args) {
  std::optional<std::string> value;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string low = Lower(args[i]);
    // The first argument beginning with "-t", in either case, ends the search even when it yields
    // no value. "-t 4" and "-type=4" both give 4, while "-trace" gives nothing and leaves the
    // choice to the environment.
    if (!low.starts_with("-t")) continue;
    if (low == "-t") {
      if (i + 1 < args.size()) value = args[i + 1];
    } else if (const size_t eq = args[i].find('='); eq != std::string::npos) {
      value = args[i].substr(eq + 1);
    }
    break;
  }
  // Text that is not an int32 is no error; the environment and then 3 are tried instead.
  if (value) {
    if (auto t = Int32Of(*value)) return *t;
  }
  if (auto env = envutil::LookupEnvIgnoreCase("VONDLE_APP_TYPE")) {
    if (auto t = Int32Of(*env)) return *t;
  }
  return 3;
}

bool HasLLMSwitch(std::span<const std::string> args) noexcept {
  for (const std::string& a : args) {
    if (a == "--llm" || a == "-llm") return true;
  }
  return false;
}

std::string VondleHomeFor(int32_t app_type) {
  std::string home = envutil::GetenvIgnoreCase("VONDLE_HOME");
  if (home.empty()) home = ".";
  if (app_type == 7 || app_type == 22) {
    // The type's own variable replaces VONDLE_HOME only when it is set and not empty.
    if (std::string h = envutil::GetenvIgnoreCase("VONDLE_DOTNET_HOME"); !h.empty()) home = h;
  } else if (app_type == 4 || app_type == 21) {
    if (std::string h = envutil::GetenvIgnoreCase("VONDLE_PHP_HOME"); !h.empty()) home = h;
  }
  return home;
}

// For types 4 and 21, the PHP folder and PHP file name together decide the path at once. The PHP
// folder alone is weaker: VONDLE_CONFIG_HOME, when set, replaces it. VONDLE_PHP_CONFIG without its
// folder is not read.
std::string ConfFileFor(int32_t app_type) {
  std::string folder;
  if (app_type == 4 || app_type == 21) {
    if (std::string php_home = envutil::GetenvIgnoreCase("VONDLE_PHP_CONFIG_HOME");
        !php_home.empty()) {
      if (std::string php_conf = envutil::GetenvIgnoreCase("VONDLE_PHP_CONFIG");
          !php_conf.empty()) {
        return config::ExpandEnv(Join(php_home, php_conf));
      }
      folder = php_home;
    }
  }
  if (std::string h = envutil::GetenvIgnoreCase("VONDLE_CONFIG_HOME"); !h.empty()) {
    folder = h;
  } else if (folder.empty()) {
    folder = VondleHomeFor(app_type);
  }
  std::string name = envutil::GetenvIgnoreCase("VONDLE_CONFIG");
  if (name.empty()) name = "vondle.conf";
  return config::ExpandEnv(Join(folder, name));
}

std::string_view LogIdFor(int32_t app_type, bool llm_mode) noexcept {
  // Tested before LLM mode, so type 21 in LLM mode still gives "ombrelvix".
  if (app_type >= 20 && app_type <= 22) return "ombrelvix";
  if (llm_mode) return "vondle-llm";
  return "vondle";
}

std::vector<std::string> ProcessArguments() {
  std::vector<std::string> out;
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  if (!in) return out;
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t start = 0;
  for (size_t i = 0; i < all.size(); ++i) {
    // Linux ends each argument with a NUL, so "a\0\0b\0" gives "a", an empty argument and "b". The
    // program name is the first entry.
    if (all[i] != '\0') continue;
    out.push_back(all.substr(start, i - start));
    start = i + 1;
  }
  // Keeps a last piece that has no closing NUL.
  if (start < all.size()) out.push_back(all.substr(start));
  return out;
}

}  // namespace vondle::agentconfig

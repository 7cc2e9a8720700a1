/*
 * Answers questions about the host from registry values or from a child program's printed text,
 * and passes module lists between threads over a bounded queue. A probe's short form picks the
 * process's hive or child runner and hands it to the overload that does the work, which therefore
 * also runs on a substitute. Plain text values share one helper for both failure cases; the
 * framework version has its own path, because a release number must first go through a table. For
 * modules, the sender turns lines into one map per call, and the collector merges the maps until a
 * fixed deadline.
 */
#include "app/dotnet/dotnet.h"

#include <re2/re2.h>

#include "app/util/logutil/logutil.h"
#include "commonlib/util/envutil/envutil.h"
#include "commonlib/util/stringutil/stringutil.h"

namespace vondle::dotnet {
namespace {

constexpr std::string_view kIISKey = "SOFTWARE\\Microsoft\\InetStp\\";
constexpr std::string_view kCurrentVersionKey = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\";
constexpr std::string_view kInstallerKey =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Vondle .NET_is1";
constexpr std::string_view kFrameworkKey =
    "SOFTWARE\\Microsoft\\NET Framework Setup\\NDP\\v4\\Full\\";
constexpr std::string_view kNoFramework = "No 4.5 or later version";
constexpr std::chrono::milliseconds kProbeTimeLimit{10000};

// A text value of a key, with the two failure lines and texts.
struct TextProbe {
  // These are views, so the text behind them must outlive the Probe call; the probes below pass
  // literals and constants.
  std::string_view key;
  std::string_view value;
  std::string_view no_key_code;
  std::string_view no_key_line;
  std::string_view no_key_result;
  std::string_view no_value_code;
  std::string_view no_value_line;
  std::string_view no_value_result;
};

// A missing key and a missing value are logged under different codes. The caller gets only text,
// so it can recognise a failure only by comparing with the fixed results. A value that exists but
// is empty is returned as it is, with no log line.
std::string Probe(const registry::Hive& hive, const TextProbe& p) {
  const std::unique_ptr<registry::Key> key = hive.OpenKey(p.key);
  if (!key) {
    logutil::Infoln(p.no_key_code, p.no_key_line);
    return std::string(p.no_key_result);
  }
  std::optional<std::string> v = key->GetString(p.value);
  if (!v) {
    logutil::Infoln(p.no_value_code, p.no_value_line);
    return std::string(p.no_value_result);
  }
  return std::move(*v);
}

std::string NoFramework() {
  logutil::Infoln("KX7200-07", "error : GetDotnetVersion, No 4.5 or later version");
  return std::string(kNoFramework);
}

}  // namespace

ModuleDependencyQueue& ModuleDependencyChan() {
  // Initialisation runs once even when threads race to the first call. A bare pointer has no
  // destructor to run at exit, so a thread still working then finds the queue intact.
  static ModuleDependencyQueue* const queue = new ModuleDependencyQueue(kModuleDependencyCapacity);
  return *queue;
}

std::string DotnetVersionOfRelease(uint64_t release) {
  struct Row {
    uint64_t at_least;
    const char* version;
  };
  // Rows must stay in descending order, since the first threshold reached wins: 461500 is below
  // 528040 and 461808, reaches 461308 and gives "4.7.1".
  static constexpr Row kRows[] = {
      {528040, ""},      {461808, "4.7.2"}, {461308, "4.7.1"}, {460798, "4.7"},   {394802, "4.6.2"},
      {394254, "4.6.1"}, {393295, "4.6"},   {379893, "4.5.2"}, {378675, "4.5.1"}, {378389, "4.5"},
  };
  for (const Row& r : kRows) {
    if (release >= r.at_least) return r.version;
  }
  return std::string(kNoFramework);
}

std::string GetDotnetVersion() { return GetDotnetVersion(*registry::ProcessHive()); }

std::string GetDotnetVersion(const registry::Hive& hive) {
  // A missing key, Release or Version all end in the same text and log code.
  const std::unique_ptr<registry::Key> key = hive.OpenKey(kFrameworkKey);
  if (!key) return NoFramework();
  const std::optional<uint64_t> release = key->GetInteger("Release");
  if (!release) return NoFramework();
  std::string v = DotnetVersionOfRelease(*release);
  if (!v.empty()) return v;
  std::optional<std::string> version = key->GetString("Version");
  if (!version) return NoFramework();
  return std::move(*version);
}

std::string GetIISVersion() { return GetIISVersion(*registry::ProcessHive()); }

std::string GetIISVersion(const registry::Hive& hive) {
  return Probe(hive, {kIISKey, "VersionString", "KX7200-01", "error : GetIISVersion, IIS Not Found",
                      "IIS Not Found.", "KX7200-02", "error : GetIISVersion, IIS Version Not Found",
                      "IIS Version Not Found."});
}

std::string GetOSProductName() { return GetOSProductName(*registry::ProcessHive()); }

std::string GetOSProductName(const registry::Hive& hive) {
  return Probe(hive, {kCurrentVersionKey, "ProductName", "KX7200-03",
                      "error : GetOSProductName, CurrentVersion Not Found",
                      "CurrentVersion Not Found.", "KX7200-04",
                      "error : GetOSProductName, ProductName Not Found", "ProductName Not Found."});
}

std::string GetOSCurrentBuildNumber() { return GetOSCurrentBuildNumber(*registry::ProcessHive()); }

std::string GetOSCurrentBuildNumber(const registry::Hive& hive) {
  return Probe(hive, {kCurrentVersionKey, "CurrentBuildNumber", "KX7200-05",
                      "error : GetOSCurrentBuildNumber, CurrentVersion Not Found",
                      "CurrentVersion Not Found.", "KX7200-06",
                      "error : GetOSCurrentBuildNumber, CurrentBuildNumber Not Found",
                      "CurrentBuildNumber Not Found."});
}

std::string GetTraceVersion() { return GetTraceVersion(*registry::ProcessHive()); }

std::string GetTraceVersion(const registry::Hive& hive) {
  // Both failures yield the same version-shaped text; only the log code tells them apart.
  return Probe(hive, {kInstallerKey, "DisplayVersion", "KX7201-01",
                      "error : GetTraceVersion, INSTALLER_KEY Not Found", "0.0.0.0", "KX7201-02",
                      "error : GetTraceVersion, Trace Version Not Found", "0.0.0.0"});
}

std::string GetDotnetRuntimeVersion() {
  return GetDotnetRuntimeVersion(process::DefaultChildRunner());
}

std::string GetDotnetRuntimeVersion(const process::ChildRunner& runner) {
  std::string bin = stringutil::TrimEmpty(envutil::Getenv("VONDLE_DOTNET_BIN"));
  if (bin.empty()) bin = "/usr/bin/dotnet";
  process::RunRequest req;
  // Each argument is its own element, so a program path containing blanks stays whole.
  req.argv = {bin, "--info"};
  req.envp = process::ChildEnvironment();
  req.time_limit = kProbeTimeLimit;
  const process::RunResult r = runner.Run(req);
  // Only a failed start discards the output; otherwise whatever was captured is parsed, whatever
  // the exit status.
  return ParseDotnetInfo(r.started ? std::string_view(r.output) : std::string_view());
}

std::string ParseDotnetInfo(std::string_view output) {
  static const RE2 kVersion("(\\d{1,2}\\.\\d{1,2}\\.\\d{1,3})");
  size_t pos = 0;
  // With no final newline, end becomes size() and pos size() + 1, which ends the loop; a pos equal
  // to size() is still valid for substr.
  while (pos <= output.size()) {
    size_t end = output.find('\n', pos);
    if (end == std::string_view::npos) end = output.size();
    const std::string_view line = output.substr(pos, end - pos);
    pos = end + 1;
    // Two blanks are required, so " OS Version: 10.0.19045" is passed over. A matching line
    // without a number does not stop the search.
    if (line.find("  Version") == std::string_view::npos) continue;
    std::string match;
    if (RE2::PartialMatch(line, kVersion, &match)) return match;
  }
  return "Not Found";
}

void SendModuleDependency(const std::vector<std::string>& lines) {
  SendModuleDependency(lines, ModuleDependencyChan());
}

void SendModuleDependency(const std::vector<std::string>& lines, ModuleDependencyQueue& queue) {
  auto data = std::make_unique<ModuleDependencyData>();
  for (const std::string& line : lines) {
    std::vector<std::string> parts = stringutil::Split(line, " ");
    // Parts after the second are ignored: "Lib.A 1.2 x64" stores Lib.A -> 1.2.
    if (parts.size() < 2) continue;
    data->Modules[std::move(parts[0])] = std::move(parts[1]);
  }
  // The map is queued even when no line qualified; the collector then merges nothing from it.
  queue.Put(std::move(data));
}

std::map<std::string, std::string> CollectModuleDependencies() {
  return CollectModuleDependencies(ModuleDependencyChan(), kCollectWindow);
}

std::map<std::string, std::string> CollectModuleDependencies(ModuleDependencyQueue& queue,
                                                             std::chrono::milliseconds window) {
  using Clock = std::chrono::steady_clock;
  std::map<std::string, std::string> out;
  // One deadline for the whole loop keeps a steady stream of items from extending the window.
  const auto end = Clock::now() + window;
  for (;;) {
    // Rounding up turns a remaining 0.4 ms into a 1 ms wait; truncation would give 0 and close the
    // window early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) break;
    ModuleDependencyPtr item = queue.GetTimeout(left);
    // An empty wait does not end the loop by itself; the deadline check above decides.
    if (!item) continue;
    for (auto& [name, version] : item->Modules) out[name] = std::move(version);
  }
  return out;
}

}  // namespace vondle::dotnet

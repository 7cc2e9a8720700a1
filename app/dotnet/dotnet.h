// Environment probes of the .NET host (framework and runtime versions, IIS,
// the operating system's product name and build, the installed profiler's
// version) and the hand-over of the module lists the .NET profilers report.
//
// The registry probes read through a registry::Hive (the process's by
// default: the file hive of VONDLE_REGISTRY_FILE, else the Linux hive,
// which knows only the product name and build). Every probe returns a text
// in every case; a missing key or value gives the fixed texts below and an
// information line in the agent log.
//
// The runtime version runs the program named by VONDLE_DOTNET_BIN (default
// /usr/bin/dotnet) with "--info" directly, no shell, under the probe time
// limit.
//
// Thread safety: the probes hold no state. ModuleDependencyChan is the
// hand-over between the profiler channel's worker (SendModuleDependency,
// which never blocks) and the control loop (CollectModuleDependencies).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "commonlib/util/queue/request_queue.h"
#include "platform/process/child_runner.h"
#include "platform/registry/registry.h"

namespace vondle::dotnet {

struct ModuleDependencyData {
  std::map<std::string, std::string> Modules;
};
using ModuleDependencyPtr = std::unique_ptr<ModuleDependencyData>;
using ModuleDependencyQueue = queue::RequestQueue<ModuleDependencyPtr>;

inline constexpr int64_t kModuleDependencyCapacity = 100;
inline constexpr std::chrono::milliseconds kCollectWindow{3000};

// The process's queue (capacity 100, never destroyed).
ModuleDependencyQueue& ModuleDependencyChan();

std::string GetDotnetVersion();
std::string GetDotnetVersion(const registry::Hive& hive);
// The framework version of a release number; "" for 528040 and above (the
// key's Version value decides), "No 4.5 or later version" below 378389.
std::string DotnetVersionOfRelease(uint64_t release);

std::string GetIISVersion();
std::string GetIISVersion(const registry::Hive& hive);
std::string GetOSProductName();
std::string GetOSProductName(const registry::Hive& hive);
std::string GetOSCurrentBuildNumber();
std::string GetOSCurrentBuildNumber(const registry::Hive& hive);
std::string GetTraceVersion();
std::string GetTraceVersion(const registry::Hive& hive);

std::string GetDotnetRuntimeVersion();
std::string GetDotnetRuntimeVersion(const process::ChildRunner& runner);
// The first version "1.2.3" of the first line containing "  Version" that
// holds one; "Not Found" otherwise.
std::string ParseDotnetInfo(std::string_view output);

// Each line split at every blank; a line of two or more parts gives the
// entry first part -> second part (a later line wins). The map is offered
// to the queue without waiting and dropped when the queue is full.
void SendModuleDependency(const std::vector<std::string>& lines);
void SendModuleDependency(const std::vector<std::string>& lines, ModuleDependencyQueue& queue);

// Everything that reaches the queue within the window (what was already
// waiting included), merged; a later value for a name wins.
std::map<std::string, std::string> CollectModuleDependencies();
std::map<std::string, std::string> CollectModuleDependencies(ModuleDependencyQueue& queue,
                                                             std::chrono::milliseconds window);

}  // namespace vondle::dotnet

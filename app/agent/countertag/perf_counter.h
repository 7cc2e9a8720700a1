// The performance-counter tag task: samples the counters an operator lists
// in perfcounter.json (perf_counter_config.h) and sends one hidden
// TagCountPack per counter instance and cycle.
//
//   auto task = NewTagTaskPerformanceCounter({.identity = &id, .sink = &sink});
//   task->process(cfg, std::move(cycle_pack));  // every tag cycle
//
// Each cycle, while perfcounter.enabled is on, the task first checks the
// file: a change of its modification time (whole seconds), size or inode
// applies it (a rewrite finished within the second of the applied copy is
// seen by its size or inode; a touch that changes nothing else is not). An
// apply reads and decodes the file and rebuilds the counter sets from the
// definitions, keeping the earlier definitions when the file cannot be read
// or decoded. Every rebuild registers the counters in a freshly opened
// query and closes the old one, so a query never grows with reloads; rate
// counters need two samples, so they are absent from the first pack after
// a rebuild. An instance list "*" is expanded at the rebuild and stays as
// found until the file changes. At most perfcounter_max_instances (200)
// instances of a set are sampled, with one line when a set is cut: the
// send lane holds 512 packs, and a thousand processes would crowd the
// other packs out of it.
//
// The counters come through PerfQueries, the wrapper of the host metrics'
// query layer (osinfo: PdhOpenQuery, PdhAddEnglishCounter, ...), which tests
// build over a fixture /proc and /sys root.
//
// Thread safety: the task runs on the tag-counter thread only (task.h); the
// query layer locks itself.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/agent/countertag/perf_counter_config.h"
#include "app/agent/countertag/task.h"
#include "app/agent/data/sink.h"
#include "app/agent/trace/identity.h"
#include "app/osinfo/osinfo.h"
#include "commonlib/util/panicutil/panicutil.h"
#include "platform/perfquery/pdh_types.h"

namespace vondle::countertag {

// The query calls the task makes, named after the wrapper's. Statuses as
// the wrapper returns them: 0 at once, without filling anything, while the
// query layer is not loaded or wmi.enabled is off.
class PerfQueries {
 public:
  virtual ~PerfQueries() = default;
  virtual uint32_t PdhOpenQuery(perfquery::QueryHandle* query) = 0;
  virtual uint32_t PdhCloseQuery(perfquery::QueryHandle query) = 0;
  virtual uint32_t PdhAddEnglishCounter(perfquery::QueryHandle query, std::string_view path,
                                        perfquery::CounterHandle* counter) = 0;
  virtual uint32_t PdhCollectQueryData(perfquery::QueryHandle query) = 0;
  // Formatted as a double, NOCAP100 (values over 100 stay); `value` is
  // filled only when the value's own status is 0.
  virtual uint32_t PdhGetFormattedCounterValueDouble(
      perfquery::CounterHandle counter, osinfo::PDH_FMT_COUNTERVALUE_DOUBLE* value) = 0;
  virtual std::optional<osinfo::Error> ExpandWildCardPath(std::string_view path,
                                                          std::vector<std::string>& out) = 0;
};

// The calls over a host-metrics instance (which must outlive them).
std::shared_ptr<PerfQueries> HostMetricsPerfQueries(osinfo::HostMetrics& metrics);

// One sampled counter of an instance.
struct PerfCounter {
  std::string Counter;      // the field name
  std::string CounterPath;  // "\Set(Instance)\Counter" or "\Set\Counter"
  perfquery::CounterHandle CounterHandle = 0;
};

// The counters of one definition, by instance, in list order.
struct PerfCounterSet {
  std::string CounterSetName;
  std::string Category;
  std::vector<std::pair<std::string, std::vector<PerfCounter>>> Instances;
};

// The instance name of a set without instances.
inline constexpr std::string_view kSingleInstance = "SingleInstance";
// The whole file is bounded beside each set: packs a cycle (one per
// instance) and counters registered, over all sets. A 1 MiB file of small
// definitions would otherwise put thousands of packs a cycle into the
// 512-entry send lane, or register millions of counters; what lies beyond
// either bound is left out, with one line.
inline constexpr size_t kPerfCounterMaxPacks = 400;
inline constexpr size_t kPerfCounterMaxCounters = 10000;
// The timed-call guard's name for a sampling cycle.
inline constexpr std::string_view kPerfCounterGuardName = "taskperformancecounter";

struct PerfCounterSeams {
  const trace::IdentitySource* identity = nullptr;  // required
  data::Sink* sink = nullptr;                       // required
  // Null: the process-wide host metrics.
  std::shared_ptr<PerfQueries> queries;
  // Null: the process-wide guard.
  panicutil::TaskGuard* guard = nullptr;
};

class TagTaskPerformanceCounter final : public Task {
 public:
  // Opens the query (a failure leaves the task without one until the next
  // rebuild).
  explicit TagTaskPerformanceCounter(PerfCounterSeams seams);
  ~TagTaskPerformanceCounter() override;
  TagTaskPerformanceCounter(const TagTaskPerformanceCounter&) = delete;
  TagTaskPerformanceCounter& operator=(const TagTaskPerformanceCounter&) = delete;

  std::string_view Name() const noexcept override { return "TagTaskPerformanceCounter"; }
  // Takes only the pack's time; sends packs of its own.
  void process(const agentconfig::Config& cfg, std::unique_ptr<pack::TagCountPack> p) override;

  // A new query in place of the open one; on failure the open one stays
  // and the error is "pdhOpen error <status in hex>".
  std::optional<osinfo::Error> PdhOpen();
  // Adds a counter to the open query; the handle returned, with the error
  // "PdhAddCounter Error <status in hex>" for a non-zero status.
  perfquery::CounterHandle PdhAddCounter(std::string_view path, std::optional<osinfo::Error>* err);
  // The instance names a wildcard sample path expands to (the text between
  // the first "(" and the first ")" of each path that has both).
  std::optional<osinfo::Error> PdhGetAllInstances(std::string_view sample_path,
                                                  std::vector<std::string>& out);

  // For tests and the benchmark.
  const std::vector<ConfigPerfCounter>& configPerfCounters() const noexcept {
    return ConfigPerfCounters;
  }
  const std::vector<PerfCounterSet>& perfCounters() const noexcept { return PerfCounters; }
  int64_t configLastModTime() const noexcept { return ConfigLastModTime; }
  perfquery::QueryHandle query() const noexcept { return pdhHandle; }

 private:
  // What tells two versions of the file apart.
  struct FileStamp {
    int64_t mtime_sec = -1;
    int64_t size = -1;
    uint64_t inode = 0;
    uint64_t device = 0;
    bool operator==(const FileStamp&) const = default;
  };

  void reloadCheck(const agentconfig::Config& cfg);
  void applyFile(const agentconfig::Config& cfg, const std::string& path);
  void rebuild(const agentconfig::Config& cfg);
  void sample(int64_t time);

  PerfCounterSeams seams_;
  std::vector<ConfigPerfCounter> ConfigPerfCounters;
  int64_t ConfigLastModTime = -1;
  FileStamp applied_;
  perfquery::QueryHandle pdhHandle = 0;
  bool has_query_ = false;
  std::vector<PerfCounterSet> PerfCounters;
  // Scratch of the expansions.
  std::vector<std::string> expanded_;
};

// The task, with its query opened.
std::unique_ptr<TagTaskPerformanceCounter> NewTagTaskPerformanceCounter(PerfCounterSeams seams);

// Reads a file of at most `max` bytes: a regular file (a FIFO or a device
// is refused without blocking). The error names the failing step and its
// reason, never the content.
std::optional<std::string> ReadPerfCounterFile(const std::string& path, int64_t max,
                                               std::string* content);

}  // namespace vondle::countertag

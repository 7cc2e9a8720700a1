// Performance-counter queries over the host's /proc and /sys readings, in
// the shape of the Windows Performance Data Helper: a query holds counters
// named by path ("\Processor(_Total)\% Idle Time"), each collect takes one
// raw sample per counter, and values follow from the last two samples (or
// from one, for plain figures) by the counter's type.
//
//   perfquery::PerfData pdh({.roots = roots});
//   QueryHandle q; CounterHandle c;
//   pdh.OpenQuery(0, &q);
//   pdh.AddEnglishCounter(q, "\\Memory\\Available Bytes", 0, &c);
//   pdh.CollectQueryData(q);
//   PDH_FMT_COUNTERVALUE v; pdh.GetFormattedCounterValue(c, PDH_FMT_DOUBLE, nullptr, &v);
//   pdh.CloseQuery(q);
//
// Statuses follow the helper's (pdh_types.h): a path that is no counter
// path is PDH_CSTATUS_BAD_COUNTERNAME; an unknown object, or another
// machine, PDH_CSTATUS_NO_OBJECT; an unknown counter PDH_CSTATUS_NO_COUNTER;
// an instance that does not exist is added, and reads PDH_CSTATUS_NO_INSTANCE
// (it may appear later). A collect of a query without counters is
// PDH_NO_DATA; a formatted read of a counter that needs two samples after
// one collect is PDH_INVALID_DATA with PDH_CSTATUS_INVALID_DATA in the value.
// The machine prefix may be "\\localhost" or this host's name.
//
// Counter names are the English ones whatever the locale, so AddCounter and
// AddEnglishCounter are the same.
//
// Thread safety: every call may come from any thread; one mutex guards the
// queries and the readings. A query's handles may be used from any thread
// until CloseQuery. A collect that reads the logical disks may wait for the
// statvfs limit (once per hung mount, see procfs::TimedStatvfs), and calls
// from other threads wait with it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "commonlib/util/dateutil/clock.h"
#include "platform/perfquery/counter_path.h"
#include "platform/perfquery/objects.h"
#include "platform/perfquery/pdh_types.h"
#include "platform/procfs/disk_mounts.h"
#include "platform/procfs/os.h"

namespace vondle::perfquery {

class PerfData {
 public:
  struct Options {
    procfs::Roots roots;
    std::shared_ptr<const procfs::Os> os = procfs::SystemOs();
    const dateutil::Clock* clock = &dateutil::DefaultClock();
    // The logical disks, shared with the disk query so that both see one
    // list and one statvfs worker; made from the fields above when null.
    std::shared_ptr<procfs::DiskMounts> mounts;
    std::chrono::milliseconds statvfs_limit{1000};
    // A source read within this many ms serves every collect.
    int64_t reuse_ms = 10;
  };

  explicit PerfData(Options options);
  PerfData(const PerfData&) = delete;
  PerfData& operator=(const PerfData&) = delete;

  uint32_t OpenQuery(uint64_t user_data, QueryHandle* query);
  uint32_t AddCounter(QueryHandle query, std::string_view path, uint64_t user_data,
                      CounterHandle* counter);
  uint32_t AddEnglishCounter(QueryHandle query, std::string_view path, uint64_t user_data,
                             CounterHandle* counter);
  uint32_t RemoveCounter(CounterHandle counter);
  uint32_t CollectQueryData(QueryHandle query);
  // The last sample; `type` (optional) receives the counter's CounterType.
  uint32_t GetRawCounterValue(CounterHandle counter, uint32_t* type, PDH_RAW_COUNTER* value);
  uint32_t GetFormattedCounterValue(CounterHandle counter, uint32_t format, uint32_t* type,
                                    PDH_FMT_COUNTERVALUE* value);
  // The value of the counter's type from two samples: raw1 the newer, raw2
  // the older (may be null for the types that need one sample).
  uint32_t CalculateCounterFromRawValue(CounterHandle counter, uint32_t format,
                                        const PDH_RAW_COUNTER* raw1, const PDH_RAW_COUNTER* raw2,
                                        PDH_FMT_COUNTERVALUE* value);
  uint32_t CloseQuery(QueryHandle query);
  // PDH_CSTATUS_VALID_DATA when the path names a counter of an instance
  // that exists now.
  uint32_t ValidatePath(std::string_view path);
  // Expands "*" and "?" in the instance and counter parts into the full
  // paths, as a list of NUL-terminated UTF-16 texts ended by one more NUL.
  // `length` is in 16-bit units: with no buffer, or one too short, it
  // receives the length needed and the result is PDH_MORE_DATA; otherwise
  // the buffer is filled and the result is 0. A path that matches nothing
  // gives the status of what did not match (object, counter, instance).
  // Flags are accepted and not used.
  uint32_t ExpandWildCardPath(std::string_view path, char16_t* buffer, uint32_t* length,
                              uint32_t flags);

  // Source reads so far (a read serves every collect within the window).
  uint64_t SourceReads() const;
  // Process reads so far: each opens one /proc/<pid>/stat. A collect reads
  // the processes its counters name, plus the new pids; "_Total", a
  // wildcard expansion and a path validation read every process.
  uint64_t ProcessReads() const;
  const std::shared_ptr<procfs::DiskMounts>& mounts() const noexcept { return mounts_; }

 private:
  struct Counter {
    const ObjectDef* object = nullptr;
    const CounterDef* def = nullptr;
    std::string instance;
    bool has_instance = false;
    uint64_t user_data = 0;
    PDH_RAW_COUNTER cur;
    PDH_RAW_COUNTER prev;
    bool has_cur = false;
    bool has_prev = false;
    bool removed = false;
  };
  struct Query {
    uint64_t user_data = 0;
    std::vector<Counter> counters;
  };

  // Resolves a path; the status of the first part that does not resolve.
  uint32_t ResolveLocked(std::string_view path, CounterPath& parsed, const ObjectDef*& object,
                         const CounterDef*& counter) const;
  bool MachineIsLocal(std::string_view machine) const;
  Counter* FindCounterLocked(CounterHandle handle);

  Options options_;
  std::shared_ptr<procfs::DiskMounts> mounts_;
  std::string host_name_;
  mutable std::mutex mu_;
  Snapshot snapshot_;                                             // guarded by mu_
  std::unordered_map<uint64_t, std::unique_ptr<Query>> queries_;  // guarded by mu_
  uint64_t next_query_ = 1;                                       // guarded by mu_
  std::vector<std::string> instances_;                            // scratch, guarded by mu_
  std::vector<std::string_view> processes_;                       // scratch, guarded by mu_
};

}  // namespace vondle::perfquery

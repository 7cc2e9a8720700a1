// The URL normalisers: a transaction's path (ServiceURLPatternDetector) and
// an outbound call's path (URLPatternDetector) are mapped to the configured
// pattern they match (/user/42 -> /user/{id}) before they are hashed and
// counted, so that variable parts do not each become a service.
//
// A pattern is a path in which a segment written in braces stands for any
// one non-empty segment; the patterns live in a PathTree. Each normaliser
// publishes one generation at a time: the tree (immutable) and two bounded
// caches of whole URLs (`noNeedSet`: URLs that stay as they are; `parsedSet`:
// URL -> pattern), each bounded by count and by 4 MiB. A rebuild makes a new
// generation aside and swaps it in whole, so a lookup that started in the old
// tree can only fill the old caches.
//
// Normalize returns the pattern as a shared text, or null when the URL stays
// as it is: a hit allocates nothing, and a pattern handed out survives any
// rebuild.
//
// Settings: both pattern lists are split at ",", each piece trimmed and
// empty pieces dropped. For the service normaliser a piece without "{" marks
// that exact URL as needing no normalisation (it is never looked up, whatever
// the patterns); such exact URLs are kept apart from the bounded cache, so
// that later traffic cannot evict them.
//
// Rebuilds of the service normaliser are at least 10 s apart (steady clock):
// a change that comes sooner is recorded as pending with its due time and
// built by BuildIfDue, which the tracer's timer thread calls every second.
// Normalize never builds.
//
// Thread safety: Normalize may run on any number of threads at once; Run,
// BuildIfDue and the constructors may run beside them (rebuilds are
// serialised by the normaliser's own lock).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "app/agent/trace/text_cache.h"
#include "app/agent/trace/tracer_config.h"
#include "commonlib/util/dateutil/clock.h"
#include "commonlib/util/pathutil/path_tree.h"

namespace vondle::trace {

using PatternPtr = std::shared_ptr<const std::string>;

// One published set of tables of a normaliser.
struct UrlPatternGeneration {
  UrlPatternGeneration(size_t no_need_count, size_t parsed_count)
      : noNeedSet(no_need_count, kCacheBytes), parsedSet(parsed_count, kCacheBytes) {}

  static constexpr size_t kCacheBytes = size_t{4} << 20;

  pathutil::PathTree restUrlTable;  // filled before publication, then read-only
  TextSet exact;                    // configured URLs that need no normalisation
  mutable TextCache<bool> noNeedSet;
  mutable TextCache<PatternPtr> parsedSet;

  // The cached lookup shared by both normalisers.
  PatternPtr Lookup(std::string_view url) const;
};

class ServiceURLPatternDetector {
 public:
  static constexpr int64_t kRebuildSpacingMs = 10000;
  static constexpr size_t kNoNeedCount = 10000;
  static constexpr size_t kParsedCount = 2000;

  // Records the current setting and builds the tables at once.
  ServiceURLPatternDetector(const TracerConfigSource& config, const dateutil::Clock& clock);

  ServiceURLPatternDetector(const ServiceURLPatternDetector&) = delete;
  ServiceURLPatternDetector& operator=(const ServiceURLPatternDetector&) = delete;

  // The pattern of `url`, or null when it stays as it is (also when
  // trace_normalize_enabled is off).
  PatternPtr Normalize(std::string_view url) const;
  PatternPtr Normalize(std::string_view url, const TracerConfig& conf) const;

  // Configuration observer: when trace_normalize_urls (trimmed) or
  // trace_auto_normalize_enabled changed, records both and builds, or marks
  // the build pending when the last one is less than 10 s old.
  void Run();
  // Builds a pending change once its time has come; true when it built.
  bool BuildIfDue();
  // Whether a change waits for BuildIfDue.
  bool Pending() const;

 private:
  std::shared_ptr<const UrlPatternGeneration> Current() const;
  void RequestBuildLocked(int64_t now);
  void BuildLocked(int64_t now);

  const TracerConfigSource& conf;
  const dateutil::Clock& clock_;

  mutable std::mutex gen_mu_;
  std::shared_ptr<const UrlPatternGeneration> gen_;  // guarded by gen_mu_

  mutable std::mutex lock;  // serialises rebuilds; guards the fields below
  std::string last_conf_value;
  bool traceAutoNormalizeEnabled = true;
  bool built_ = false;
  int64_t last_build = 0;  // steady ms of the last rebuild
  bool pending_ = false;
  int64_t due_ = 0;  // steady ms at which the pending build may run
};

class URLPatternDetector {
 public:
  static constexpr size_t kNoNeedCount = 5000;
  static constexpr size_t kParsedCount = 1000;

  // Applies the current setting at once.
  explicit URLPatternDetector(const TracerConfigSource& config);

  URLPatternDetector(const URLPatternDetector&) = delete;
  URLPatternDetector& operator=(const URLPatternDetector&) = delete;

  // The pattern of `url`, or null when it stays as it is (also for an empty
  // URL and when trace_httpc_normalize_enabled is off).
  PatternPtr Normalize(std::string_view url) const;
  PatternPtr Normalize(std::string_view url, const TracerConfig& conf) const;

  // Configuration observer: addUrlList of the current setting.
  void Run();

 private:
  std::shared_ptr<const UrlPatternGeneration> Current() const;
  // Rebuilds when the setting's text changed since the last apply.
  void addUrlList(const TracerConfig& c);

  const TracerConfigSource& conf;

  mutable std::mutex gen_mu_;
  std::shared_ptr<const UrlPatternGeneration> gen_;  // guarded by gen_mu_

  std::mutex lock;  // serialises applies; guards oldSetting
  std::string oldSetting;
  bool applied_ = false;
};

// The process's normalisers (made from ProcessSeams on first use, registered
// as the observers "ServiceURLPatternDetector" and "URLPatternDetector").
ServiceURLPatternDetector& GetInstanceServiceURLPatternDetector();
URLPatternDetector& GetInstanceURLPatternDetector();

}  // namespace vondle::trace

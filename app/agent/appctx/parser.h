// The application-context parsers: each turns a URL path into the name of
// the application context it belongs to (an empty name: none).
//
//   PathDefault "default": the first path segment (two with
//     app_context_path_depth 2), optionally mapped through
//     app_context_path_set ("name@/path" or "/path" items);
//   PathMatch "match": the path set's entry for exactly this path;
//   PathPrefix "prefix": the first entry of the path set whose path is a
//     byte prefix of the path (no segment boundary needed).
//
// Thread safety: Parse may run on any number of threads beside Update.
// PathMatch and PathPrefix guard their tables with a reader-writer lock;
// PathPrefix's two caches (paths with and without a context, 10000 each,
// the earliest pushed out) lock themselves. PathDefault reads the
// configuration snapshot at each Parse.
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/agent/trace/tracer_config.h"
#include "commonlib/util/hmap/string_key_linked_map.h"

namespace vondle::appctx {

class IAppCtx {
 public:
  virtual ~IAppCtx() = default;
  virtual std::string Name() const = 0;
  // `hash` is the CRC-32 text hash of the path (kept for callers; the
  // parsers compare paths themselves).
  virtual std::string Parse(uint32_t hash, std::string_view path) = 0;
  // Re-reads the configuration.
  virtual void Update() = 0;
};

using IAppCtxPtr = std::shared_ptr<IAppCtx>;

class PathDefault final : public IAppCtx {
 public:
  explicit PathDefault(const trace::TracerConfigSource& config) : config_(config) {}
  std::string Name() const override { return "default"; }
  std::string Parse(uint32_t hash, std::string_view path) override;
  void Update() override {}

 private:
  const trace::TracerConfigSource& config_;
};

class PathMatch final : public IAppCtx {
 public:
  explicit PathMatch(const trace::TracerConfigSource& config) : config_(config) {}
  std::string Name() const override { return "match"; }
  std::string Parse(uint32_t hash, std::string_view path) override;
  void Update() override;

 private:
  const trace::TracerConfigSource& config_;
  mutable std::shared_mutex mutex;
  std::unordered_map<std::string, std::string> urlMap;  // guarded by mutex
  uint32_t confHash = 0;                                // guarded by mutex
};

struct NameAndUrl {
  std::string Name;
  std::string URL;
};

class PathPrefix final : public IAppCtx {
 public:
  static constexpr int64_t kCacheMax = 10000;

  explicit PathPrefix(const trace::TracerConfigSource& config);
  std::string Name() const override { return "prefix"; }
  std::string Parse(uint32_t hash, std::string_view path) override;
  void Update() override;

 private:
  const trace::TracerConfigSource& config_;
  mutable std::shared_mutex mutex;
  std::vector<NameAndUrl> list;  // guarded by mutex
  uint32_t confHash = 0;         // guarded by mutex
  // Paths known to have no context, and paths with their context's name.
  // Keyed by the whole path: two paths never share an entry.
  hmap::StringKeyLinkedMap<bool> noNeedSet;
  hmap::StringKeyLinkedMap<std::string> parsedSet;
};

std::unique_ptr<PathPrefix> NewPathPrefix(const trace::TracerConfigSource& config);

}  // namespace vondle::appctx

/*
 * Turns a URL path into a context name in three ways: by cutting leading segments, by exact
 * lookup, or by the first matching prefix. The default parser reads the configuration at each
 * call, while the other two keep tables that Update rebuilds when the hash of the path set text
 * changes. Those tables stay empty until the first Update, so a new parser needs that call before
 * use.
 */
#include "app/agent/appctx/parser.h"

#include <mutex>
#include <utility>

#include "commonlib/util/hash/hash.h"
#include "commonlib/util/stringutil/stringutil.h"

namespace vondle::appctx {

namespace {

std::string_view Trim(std::string_view s) { return stringutil::TrimEmptyView(s); }

uint32_t SetHash(const trace::TracerConfig& c) {
  return static_cast<uint32_t>(hash::HashStr(Trim(c.AppContextPathSet)));
}

// Calls fn(name, path) for each item of the path set: an item without "@"
// names its own path; "name@path" (split at the first "@") only when both
// sides, trimmed, are not empty.
template <class F>
void ForEachNamedPath(const trace::TracerConfig& c, F&& fn) {
  for (const std::string& item : c.AppContextPathList) {
    const size_t at = item.find('@');
    if (at == std::string::npos) {
      fn(std::string_view(item), std::string_view(item));
      continue;
    }
    const std::string_view name = Trim(std::string_view(item).substr(0, at));
    // The rest after the first "@" is kept whole: "a@/b@c" gives the path "/b@c", where
    // PathDefault would take "/b".
    const std::string_view path = Trim(std::string_view(item).substr(at + 1));
    if (!name.empty() && !path.empty()) fn(name, path);
  }
}

}  // namespace

// For "/shop/cart/1" the result is "/shop", or "/shop/cart" at depth 2. A path with too few
// segments, or with an empty segment where the cut would fall, is kept whole.
std::string PathDefault::Parse(uint32_t, std::string_view path) {
  if (path.empty()) return {};
  const trace::TracerConfigPtr c = config_.GetTracerConfig();
  std::string_view result = path;
  // The search starts after the leading slash; a hit at position 1 means an empty first segment,
  // as in "//x".
  const size_t first = path.find('/', 1);
  if (first != std::string_view::npos && first != 1) {
    if (c->AppContextPathDepth == 2) {
      const size_t second = path.find('/', first + 1);
      if (second != std::string_view::npos && second != first + 1) {
        result = path.substr(0, second);
      }
    } else {
      result = path.substr(0, first);
    }
  }
  // Makes "/shop/" and "/shop" one context at depth 2 as well, where the first is not cut. The
  // lone "/" is kept.
  if (result.size() > 1 && result.back() == '/') result.remove_suffix(1);

  if (Trim(c->AppContextPathSet).empty()) return std::string(result);
  // The first matching item wins. Once a path set is configured, a path it does not list has no
  // context.
  for (const std::string& item : c->AppContextPathList) {
    if (item.find('@') == std::string::npos) {
      if (item == result) return std::string(result);
      continue;
    }
    // Split at every "@": the second piece is the path, the first the name.
    const size_t at = item.find('@');
    const size_t next = item.find('@', at + 1);
    const std::string_view url = Trim(
        std::string_view(item).substr(at + 1, next == std::string::npos ? next : next - at - 1));
    if (url == result) return std::string(Trim(std::string_view(item).substr(0, at)));
  }
  return {};
}

std::string PathMatch::Parse(uint32_t, std::string_view path) {
  std::shared_lock<std::shared_mutex> l(mutex);
  const auto it = urlMap.find(std::string(path));
  return it != urlMap.end() ? it->second : std::string();
}

void PathMatch::Update() {
  const trace::TracerConfigPtr c = config_.GetTracerConfig();
  const uint32_t h = SetHash(*c);
  std::unique_lock<std::shared_mutex> l(mutex);
  if (h == confHash) return;
  confHash = h;
  std::unordered_map<std::string, std::string> next;
  ForEachNamedPath(*c, [&](std::string_view name, std::string_view path) {
    // If a path is listed twice, the later name wins, unlike in PathPrefix, where the earlier
    // entry does.
    next[std::string(path)] = std::string(name);
  });
  urlMap.swap(next);
}

PathPrefix::PathPrefix(const trace::TracerConfigSource& config) : config_(config) {
  // The keys are whole request paths, so without a maximum the caches would grow with each new
  // path.
  noNeedSet.SetMax(kCacheMax);
  parsedSet.SetMax(kCacheMax);
}

std::unique_ptr<PathPrefix> NewPathPrefix(const trace::TracerConfigSource& config) {
  return std::make_unique<PathPrefix>(config);
}

std::string PathPrefix::Parse(uint32_t, std::string_view path) {
  // Held across both the list search and the cache writes, so Update cannot clear the caches in
  // between and have a result of the old list stored afterwards.
  std::shared_lock<std::shared_mutex> l(mutex);
  if (noNeedSet.ContainsKey(path)) return {};
  // Stored names are never empty, so an empty answer means "not cached".
  std::string cached = parsedSet.Get(path);
  if (!cached.empty()) return cached;
  // Order decides, not length: with "a@/api" before "b@/api/v2", the path "/api/v2/x" belongs to
  // "a". A more specific prefix has to be listed first.
  for (const NameAndUrl& e : list) {
    if (path.starts_with(e.URL)) {
      parsedSet.Put(path, e.Name);
      return e.Name;
    }
  }
  noNeedSet.Put(path, true);
  return {};
}

void PathPrefix::Update() {
  const trace::TracerConfigPtr c = config_.GetTracerConfig();
  const uint32_t h = SetHash(*c);
  std::unique_lock<std::shared_mutex> l(mutex);
  if (h == confHash) return;
  confHash = h;
  list.clear();
  ForEachNamedPath(*c, [&](std::string_view name, std::string_view path) {
    list.push_back(NameAndUrl{std::string(name), std::string(path)});
  });
  // Cached answers come from the old list, misses included, so both caches go with it.
  noNeedSet.Clear();
  parsedSet.Clear();
}

}  // namespace vondle::appctx

// The counter-query wrappers, the one-counter read and the rate cache.
#include <algorithm>

#include "app/osinfo/osinfo.h"
#include "commonlib/util/gofmt/gofmt.h"
#include "platform/perfquery/counter_path.h"

namespace vondle::osinfo {

// A return of 0 means either success or that PdhReady() was false and nothing was done, and the
// same holds for the other wrappers here. Callers must therefore give their output variables a
// starting value, as CollectQueryDouble does by setting its handles to 0.
uint32_t HostMetrics::PdhOpenQuery(const char* /*data_source*/, uint64_t user_data,
                                   PDH_HQUERY* query) {
  if (!PdhReady()) return 0;
  return perf_.OpenQuery(user_data, query);
}

uint32_t HostMetrics::PdhAddEnglishCounter(PDH_HQUERY query, std::string_view path,
                                           uint64_t user_data, PDH_HCOUNTER* counter) {
  if (!PdhReady()) return 0;
  // Kernels before 6 would take the local-language call; counter names are
  // English on every kernel, so both calls are one.
  if (majorosversion() < 6) return perf_.AddCounter(query, path, user_data, counter);
  return perf_.AddEnglishCounter(query, path, user_data, counter);
}

uint32_t HostMetrics::PdhCollectQueryData(PDH_HQUERY query) {
  if (!PdhReady()) return 0;
  return perf_.CollectQueryData(query);
}

// PDH_FMT_NOCAP100 keeps values above 100 as they are, so a counter summed over several processors
// can read 250. The caller's struct is written only when the sample's own CStatus is 0; otherwise
// it keeps whatever it held, while the call status is still returned. A null value is allowed.
uint32_t HostMetrics::PdhGetFormattedCounterValueDouble(PDH_HCOUNTER counter, uint32_t* type,
                                                        PDH_FMT_COUNTERVALUE_DOUBLE* value) {
  if (!PdhReady()) return 0;
  PDH_FMT_COUNTERVALUE v;
  const uint32_t st =
      perf_.GetFormattedCounterValue(counter, PDH_FMT_DOUBLE | PDH_FMT_NOCAP100, type, &v);
  if (v.CStatus == 0 && value != nullptr) {
    value->CStatus = 0;
    value->DoubleValue = v.DoubleValue;
  }
  return st;
}

uint32_t HostMetrics::PdhGetRawCounterValue(PDH_HCOUNTER counter, uint32_t* type,
                                            PDH_RAW_COUNTER* value) {
  if (!PdhReady()) return 0;
  PDH_RAW_COUNTER raw;
  const uint32_t st = perf_.GetRawCounterValue(counter, type, &raw);
  if (raw.CStatus == 0 && value != nullptr) *value = raw;
  return st;
}

// All three number fields are copied whatever format was asked for, so the caller has to read the
// one that matches its format. When the computed CStatus is not 0, value is left untouched,
// including its CStatus.
uint32_t HostMetrics::PdhCalculateCounterFromRawValue(PDH_HCOUNTER counter, uint32_t format,
                                                      const PDH_RAW_COUNTER* older,
                                                      const PDH_RAW_COUNTER* newer,
                                                      PDH_FMT_COUNTERVALUE* value) {
  if (!PdhReady()) return 0;
  PDH_FMT_COUNTERVALUE v;
  // The platform takes the newer sample first.
  const uint32_t st = perf_.CalculateCounterFromRawValue(counter, format, newer, older, &v);
  if (v.CStatus == 0 && value != nullptr) {
    value->CStatus = 0;
    value->LongValue = v.LongValue;
    value->DoubleValue = v.DoubleValue;
    value->LargeValue = v.LargeValue;
  }
  return st;
}

uint32_t HostMetrics::PdhCloseQuery(PDH_HQUERY query) {
  if (!PdhReady()) return 0;
  return perf_.CloseQuery(query);
}

// Meant to be called twice: first with a null buffer to learn the length, then with a buffer of
// that many char16_t units.
uint32_t HostMetrics::PdhExpandWildCardPath(std::string_view path, char16_t* buffer,
                                            uint32_t* length) {
  if (!PdhReady()) return 0;
  return perf_.ExpandWildCardPath(path, buffer, length, 0);
}

// Splits a list of null-terminated strings that ends with an empty one. For the six units a, 0, b,
// c, 0, 0 the starts are 0, 2 and 5: the first two give "a" and "bc", and the empty string at 5
// ends the loop. A last string without its terminator is still taken, up to the end of the span.
std::vector<std::string> UTF16ToStringArray(std::span<const char16_t> buffer) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < buffer.size()) {
    size_t end = start;
    while (end < buffer.size() && buffer[end] != u'\0') ++end;
    if (end == start) break;
    std::string s;
    perfquery::AppendUtf8(std::u16string_view(buffer.data() + start, end - start), s);
    out.push_back(std::move(s));
    start = end + 1;
  }
  return out;
}

// Clearing out first means a failure leaves it empty and not holding an earlier result. Only a
// first call that answers PDH_MORE_DATA leads to a list; any other status, 0 included, ends in the
// error.
std::optional<Error> HostMetrics::ExpandWildCardPath(std::string_view path,
                                                     std::vector<std::string>& out) {
  out.clear();
  uint32_t length = 0;
  uint32_t st = PdhExpandWildCardPath(path, nullptr, &length);
  if (st == PDH_MORE_DATA) {
    std::vector<char16_t> buf(length);
    st = PdhExpandWildCardPath(path, buf.data(), &length);
    if (st == 0) {
      // length is written again by the second call, so it is capped at the size of the buffer to
      // keep the span from reaching past the allocation.
      out = UTF16ToStringArray(
          std::span<const char16_t>(buf.data(), std::min<size_t>(length, buf.size())));
      return std::nullopt;
    }
  }
  return Error{gofmt::Sprintf("ExpandWildCardPath Failed %d", st)};
}

// A rate needs two samples, and a single call takes only one, so the older one comes from the
// cache under the same path. The first call for a path returns 0 and only stores its sample. Later
// calls give the rate since the previous call, so the caller's polling interval is the averaging
// period.
double HostMetrics::CollectQueryDouble(std::string_view path) {
  if (!PdhReady()) return 0;
  PDH_HQUERY query = 0;
  PdhOpenQuery(nullptr, 0, &query);
  PDH_HCOUNTER counter = 0;
  PdhAddEnglishCounter(query, path, 0, &counter);
  PdhCollectQueryData(query);
  double result = 0;
  PDH_RAW_COUNTER raw;  // all zeros unless the sample is valid
  if (PdhGetRawCounterValue(counter, nullptr, &raw) == 0) {
    if (auto cached = LoadCache(path)) {
      // The cache also holds process snapshots, as std::any, so an entry of another type is passed
      // over and not read as a counter sample.
      if (const auto* older = std::get_if<PDH_RAW_COUNTER>(&*cached)) {
        PDH_FMT_COUNTERVALUE v;
        PdhCalculateCounterFromRawValue(counter, PDH_FMT_DOUBLE, older, &raw, &v);
        if (v.CStatus == 0) result = v.DoubleValue;
      }
    }
    // The save has to follow the load, or the new sample would be compared with itself. It happens
    // even when no rate came out, so that the next call has a starting point.
    SaveCache(path, raw);
  }
  PdhCloseQuery(query);
  return result;
}

std::optional<CacheValue> HostMetrics::LoadCache(std::string_view key) {
  const int64_t now = options_.clock->SteadyNow();
  std::lock_guard lock(rateCacheLock);
  auto it = cacheMap.find(key);
  if (it == cacheMap.end()) return std::nullopt;
  if (now - it->second.used_at >= kCacheForgetMs) {
    // Unread for an hour: what it held no longer describes the path (a
    // mount or process of that name may have come and gone).
    cacheMap.erase(it);
    return std::nullopt;
  }
  // A read counts as use, so a path that is polled steadily does not expire. The value is copied
  // out while the lock is still held, so a later save cannot change what the caller got.
  it->second.used_at = now;
  return it->second.value;
}

void HostMetrics::SaveCache(std::string_view key, CacheValue value) {
  const int64_t now = options_.clock->SteadyNow();
  std::lock_guard lock(rateCacheLock);
  auto it = cacheMap.find(key);
  if (it == cacheMap.end()) {
    it = cacheMap.emplace(std::string(key), CacheEntry{}).first;
  }
  it->second.value = std::move(value);
  it->second.used_at = now;
  // Runs after used_at is set, so the entry just saved has age 0 and survives the sweep.
  ForgetOldLocked(now);
}

// The caller must hold rateCacheLock. After a sweep at 100000 ms, a call at 130000 returns at once
// and one at 160000 sweeps again. A reading earlier than the last sweep also sweeps, which resets
// swept_at_.
void HostMetrics::ForgetOldLocked(int64_t now) {
  // Swept at most once a minute: mount and process churn would otherwise
  // grow the cache for ever.
  if (now - swept_at_ < 60 * 1000 && now >= swept_at_) return;
  swept_at_ = now;
  for (auto it = cacheMap.begin(); it != cacheMap.end();) {
    if (now - it->second.used_at >= kCacheForgetMs) {
      // erase returns the next entry, so the iterator is advanced only in the other branch.
      it = cacheMap.erase(it);
    } else {
      ++it;
    }
  }
}

// Counts expired entries too, until a load or a sweep removes them.
size_t HostMetrics::CacheSize() const {
  std::lock_guard lock(rateCacheLock);
  return cacheMap.size();
}

// ---- free functions on the process-wide instance ----

uint32_t PdhOpenQuery(const char* data_source, uint64_t user_data, PDH_HQUERY* query) {
  return Default().PdhOpenQuery(data_source, user_data, query);
}
uint32_t PdhAddEnglishCounter(PDH_HQUERY query, std::string_view path, uint64_t user_data,
                              PDH_HCOUNTER* counter) {
  return Default().PdhAddEnglishCounter(query, path, user_data, counter);
}
uint32_t PdhCollectQueryData(PDH_HQUERY query) { return Default().PdhCollectQueryData(query); }
uint32_t PdhGetFormattedCounterValueDouble(PDH_HCOUNTER counter, uint32_t* type,
                                           PDH_FMT_COUNTERVALUE_DOUBLE* value) {
  return Default().PdhGetFormattedCounterValueDouble(counter, type, value);
}
uint32_t PdhGetRawCounterValue(PDH_HCOUNTER counter, uint32_t* type, PDH_RAW_COUNTER* value) {
  return Default().PdhGetRawCounterValue(counter, type, value);
}
uint32_t PdhCalculateCounterFromRawValue(PDH_HCOUNTER counter, uint32_t format,
                                         const PDH_RAW_COUNTER* older, const PDH_RAW_COUNTER* newer,
                                         PDH_FMT_COUNTERVALUE* value) {
  // The arguments stay in older, newer order here; the swap to the platform's order happens once,
  // inside the method.
  return Default().PdhCalculateCounterFromRawValue(counter, format, older, newer, value);
}
uint32_t PdhCloseQuery(PDH_HQUERY query) { return Default().PdhCloseQuery(query); }
uint32_t PdhExpandWildCardPath(std::string_view path, char16_t* buffer, uint32_t* length) {
  return Default().PdhExpandWildCardPath(path, buffer, length);
}
std::optional<Error> ExpandWildCardPath(std::string_view path, std::vector<std::string>& out) {
  return Default().ExpandWildCardPath(path, out);
}
double CollectQueryDouble(std::string_view path) { return Default().CollectQueryDouble(path); }
// Counter paths and process snapshots of the default instance share one map, so a caller's own key
// must not collide with either.
std::optional<CacheValue> LoadCache(std::string_view key) { return Default().LoadCache(key); }
void SaveCache(std::string_view key, CacheValue value) {
  Default().SaveCache(key, std::move(value));
}

}  // namespace vondle::osinfo

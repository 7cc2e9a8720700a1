/*
 * Parses configuration key text into lists and hash sets, derives the dependent fields of a
 * snapshot, answers lookups on it and swaps whole snapshots between threads. A filler hands a
 * TracerConfig by value to TracerConfigStore, which runs Finish on it before sharing it as const,
 * so readers need no lock for the lookups. The exception lookups rely on flags that Finish sets
 * and answer false until it has run.
 */
#include "app/agent/trace/tracer_config.h"

#include <algorithm>
#include <utility>

#include "commonlib/util/hash/hash.h"
#include "commonlib/util/stringutil/stringutil.h"

namespace vondle::trace {

namespace {

// Calls fn(piece) for every piece of `text` between delimiter bytes, empty
// pieces (two delimiters in a row) skipped, pieces untrimmed. The delimiters
// of the configuration keys are ASCII.
template <class F>
void ForEachPiece(std::string_view text, std::string_view delims, F&& fn) {
  size_t start = 0;
  // The loop goes one step past the last byte so that the end of the text closes the final piece:
  // "a,,b" yields "a" at i = 1, nothing at i = 2 and "b" at i = 4.
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && delims.find(text[i]) == std::string_view::npos) continue;
    if (i > start) fn(text.substr(start, i - start));
    start = i + 1;
  }
}

std::vector<std::string> TrimmedNonEmpty(std::string_view text) {
  std::vector<std::string> out;
  ForEachPiece(text, ",", [&](std::string_view piece) {
    std::string_view t = stringutil::TrimEmptyView(piece);
    if (!t.empty()) out.emplace_back(t);
  });
  return out;
}

int32_t Hash31(std::string_view s) noexcept {
  // The sets and the exception lookups both hash through here, which keeps stored and queried
  // values comparable.
  return static_cast<int32_t>(static_cast<uint32_t>(stringutil::HashCode(s)));
}

}  // namespace

std::vector<std::string> TracerConfig::ParseList(std::string_view text, std::string_view delims) {
  std::vector<std::string> out;
  // A piece of blanks stays in the list as an empty string, since the skipping happens before
  // trimming: "a, ,b" gives three entries here but two from TrimmedNonEmpty.
  ForEachPiece(text, delims,
               [&](std::string_view piece) { out.emplace_back(stringutil::TrimEmptyView(piece)); });
  return out;
}

HashSet TracerConfig::ParseHashCodeSet(std::string_view text, std::string_view delims) {
  HashSet out;
  ForEachPiece(text, delims, [&](std::string_view piece) {
    std::string_view t = stringutil::TrimEmptyView(piece);
    if (!t.empty()) out.insert(Hash31(t));
  });
  return out;
}

HashSet TracerConfig::ParseCrcSet(std::string_view text) {
  HashSet out;
  for (const auto& piece : TrimmedNonEmpty(text)) out.insert(hash::HashStr(piece));
  return out;
}

TextSet TracerConfig::ParseTextSet(std::string_view text) {
  TextSet out;
  for (auto& piece : TrimmedNonEmpty(text)) out.insert(std::move(piece));
  return out;
}

void TracerConfig::Finish() {
  // Step counts: heavy first, then normal against the lowered heavy count.
  ProfileStepHeavyCount = std::min(ProfileStepHeavyCount, ProfileStepMaxCount);
  // With heavy 1000, normal 800 and max 600, both end at 600; in the other order normal would keep
  // 800 and exceed heavy.
  ProfileStepNormalCount = std::min(ProfileStepNormalCount, ProfileStepHeavyCount);

  // Several switches may be on together; the first match wins: split, then large, then circular.
  if (SplitProfileEnabled) {
    InternalTraceCollectingMode = COLLECTING_MODE_SPLIT;
  } else if (LargeProfileEnabled) {
    InternalTraceCollectingMode = COLLECTING_MODE_LARGE;
  } else if (CircularProfileEnabled) {
    InternalTraceCollectingMode = COLLECTING_MODE_CIRCULAR;
  } else {
    InternalTraceCollectingMode = COLLECTING_MODE_NORMAL;
  }

  if (TxTextErrorLength <= 0) TxTextErrorEnabled = false;

  // Switches that are off while their master switch is off.
  if (!Enabled) {
    StatEnabled = false;
    RealtimeUserEnabled = false;
  }
  // Has to follow the block above, which may just have cleared StatEnabled; that is how Enabled
  // reaches these switches.
  if (!StatEnabled) {
    StatZipEnabled = false;
    Stat1MEnabled = false;
    StatDomainEnabled = false;
    StatMtraceEnabled = false;
    StatLoginEnabled = false;
    StatRefererEnabled = false;
  }
  // The QVR application types have no user or caller meters.
  if (AppType >= 20 && AppType <= 22) {
    RealtimeUserEnabled = false;
    TxCallerMeterEnabled = false;
    SqlDbcMeterEnabled = false;
    HttpcHostMeterEnabled = false;
  }

  HitMapVerEventWarningPercent = std::clamp(HitMapVerEventWarningPercent, 0, 100);
  HitMapVerEventFatalPercent = std::clamp(HitMapVerEventFatalPercent, 0, 100);
  MeterSelfBufferMax = std::max(MeterSelfBufferMax, METER_SELF_BUFFER_MIN);

  // Multiplied as unsigned so that a huge setting wraps instead of overflowing a signed integer;
  // 1200 gives 4800.
  ApdexTime4T = static_cast<int32_t>(static_cast<uint32_t>(ApdexTime) * 4u);

  std::replace(MtraceSpec.begin(), MtraceSpec.end(), ',', '_');
  // Hashed after the replacement, so "a,b" is hashed as "a_b".
  MtraceSpecHash = MtraceSpec.empty() ? 0 : hash::HashStr(MtraceSpec);

  EnableBizExceptions = !BizExceptions.empty() || !BizExceptionNames.empty();
  EnableIgnoreExceptions = !IgnoreExceptions.empty() || !IgnoreExceptionNames.empty();
  if (!TraceSqlNormalizeEnabled) ProfileSqlParamEnabled = true;

  TraceNormalizeUrlList = TrimmedNonEmpty(TraceNormalizeUrls);
  TraceHttpcNormalizeUrlList = TrimmedNonEmpty(TraceHttpcNormalizeUrls);
  AppContextPathList = TrimmedNonEmpty(AppContextPathSet);
}

bool TracerConfig::IsIgnoreHttpMethod(std::string_view method) const noexcept {
  return stringutil::InArray(method, std::span<const std::string>(IgnoreHttpMethod));
}

bool TracerConfig::IsIgnoreTrace(int32_t url_hash, std::string_view service_name) const noexcept {
  if (TraceIgnoreUrlSet.contains(url_hash)) return true;
  std::string_view prefix = stringutil::TrimEmptyView(TraceIgnoreUrlPrefix);
  return !prefix.empty() && service_name.starts_with(TraceIgnoreUrlPrefix);
}

bool TracerConfig::IsBizException(std::string_view class_name) const noexcept {
  if (!EnableBizExceptions) return false;
  // Once names are present they decide alone: a class missing from them is not looked up by hash,
  // even if its hash is in BizExceptions.
  if (!BizExceptionNames.empty())
    return BizExceptionNames.find(class_name) != BizExceptionNames.end();
  return BizExceptions.contains(Hash31(class_name));
}

bool TracerConfig::IsIgnoreException(std::string_view class_name) const noexcept {
  if (!EnableIgnoreExceptions) return false;
  if (!IgnoreExceptionNames.empty()) {
    return IgnoreExceptionNames.find(class_name) != IgnoreExceptionNames.end();
  }
  return IgnoreExceptions.contains(Hash31(class_name));
}

TracerConfigStore::TracerConfigStore() : TracerConfigStore(TracerConfig{}) {}

TracerConfigStore::TracerConfigStore(TracerConfig initial) {
  // Finish must run before the move, as the shared object is const from then on.
  initial.Finish();
  current_ = std::make_shared<const TracerConfig>(std::move(initial));
}

TracerConfigPtr TracerConfigStore::GetTracerConfig() const {
  std::lock_guard<std::mutex> l(mu_);
  return current_;
}

void TracerConfigStore::Publish(TracerConfig next) {
  next.Finish();
  // Declared before the guard and so destroyed after it; Finish and the allocation also stay
  // outside the lock, which covers just the pointer swap.
  auto snap = std::make_shared<const TracerConfig>(std::move(next));
  std::lock_guard<std::mutex> l(mu_);
  current_.swap(snap);
  // The old snapshot is released outside the lock when `snap` goes.
}

}  // namespace vondle::trace

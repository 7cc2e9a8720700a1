/*
 * Maps a concrete URL to the configured pattern it fits, or to null when none applies. Two
 * detectors, each with its own setting, fill a fresh UrlPatternGeneration aside and swap it in
 * under gen_mu_, while lookups work on the generation they picked up. The service detector spaces
 * its rebuilds and leaves an early one pending for BuildIfDue; the other rebuilds within Run.
 * Where both mutexes are held, lock is taken before gen_mu_.
 */
#include "app/agent/trace/url_pattern_detector.h"

#include <exception>
#include <utility>
#include <vector>

#include "app/agent/trace/seams.h"
#include "app/util/logutil/logutil.h"
#include "commonlib/util/stringutil/stringutil.h"

namespace vondle::trace {

namespace {

// Inserts a pattern: its segments, with every segment that begins with "{"
// standing for any one segment. A single segment (no "/") is never a
// pattern.
void AddPattern(pathutil::PathTree& tree, const std::string& pattern) {
  std::vector<std::string_view> segs = pathutil::PathTree::Split(pattern);
  for (auto& s : segs) {
    // Only the segment used for matching is replaced; the value stored below is the original text,
    // so a match on "/user/{id}" returns it with its braces.
    if (!s.empty() && s.front() == '{') s = "*";
  }
  if (segs.size() == 1) return;
  tree.InsertArray(std::span<const std::string_view>(segs),
                   std::make_shared<const std::string>(pattern));
}

}  // namespace

PatternPtr UrlPatternGeneration::Lookup(std::string_view url) const {
  if (restUrlTable.Size() == 0) return nullptr;
  // A literal entry beats a pattern: with "/user/me" and "/user/{id}" configured, "/user/me"
  // yields null.
  if (!exact.empty() && exact.contains(url)) return nullptr;
  if (noNeedSet.Contains(url)) return nullptr;
  if (auto hit = parsedSet.Get(url)) return *hit;
  PatternPtr found = restUrlTable.Find(url);
  if (!found) {
    // Misses and hits can both be remembered because the patterns do not change after publication,
    // and a new generation starts with caches of its own.
    noNeedSet.Put(url, true, 0);
    return nullptr;
  }
  // The text is shared with the tree; the entry costs only its key.
  parsedSet.Put(url, found, 0);
  return found;
}

// ---- ServiceURLPatternDetector

ServiceURLPatternDetector::ServiceURLPatternDetector(const TracerConfigSource& config,
                                                     const dateutil::Clock& clock)
    : conf(config),
      clock_(clock),
      gen_(std::make_shared<const UrlPatternGeneration>(kNoNeedCount, kParsedCount)) {
  std::lock_guard<std::mutex> l(lock);
  const TracerConfigPtr c = conf.GetTracerConfig();
  last_conf_value = stringutil::TrimEmpty(c->TraceNormalizeUrls);
  traceAutoNormalizeEnabled = c->TraceAutoNormalizeEnabled;
  RequestBuildLocked(clock_.SteadyNow());
}

std::shared_ptr<const UrlPatternGeneration> ServiceURLPatternDetector::Current() const {
  std::lock_guard<std::mutex> l(gen_mu_);
  return gen_;
}

PatternPtr ServiceURLPatternDetector::Normalize(std::string_view url) const {
  return Normalize(url, *conf.GetTracerConfig());
}

PatternPtr ServiceURLPatternDetector::Normalize(std::string_view url, const TracerConfig& c) const {
  if (!c.TraceNormalizeEnabled) return nullptr;
  // The temporary pointer keeps the generation alive until Lookup returns, even if a rebuild
  // replaces it meanwhile.
  return Current()->Lookup(url);
}

void ServiceURLPatternDetector::Run() {
  try {
    std::lock_guard<std::mutex> l(lock);
    const TracerConfigPtr c = conf.GetTracerConfig();
    std::string trimmed = stringutil::TrimEmpty(c->TraceNormalizeUrls);
    if (trimmed == last_conf_value && c->TraceAutoNormalizeEnabled == traceAutoNormalizeEnabled) {
      return;
    }
    last_conf_value = std::move(trimmed);
    traceAutoNormalizeEnabled = c->TraceAutoNormalizeEnabled;
    RequestBuildLocked(clock_.SteadyNow());
  } catch (const std::exception& e) {
    logutil::PrintlnError("KX10501", " Recover", e);
  }
}

// Has to be called repeatedly for a deferred build to run on time. True means a build was tried;
// if filling the tables threw, pending_ stays set and the next call tries again.
bool ServiceURLPatternDetector::BuildIfDue() {
  std::lock_guard<std::mutex> l(lock);
  if (!pending_) return false;
  const int64_t now = clock_.SteadyNow();
  if (now < due_) return false;
  BuildLocked(now);
  return true;
}

bool ServiceURLPatternDetector::Pending() const {
  std::lock_guard<std::mutex> l(lock);
  return pending_;
}

void ServiceURLPatternDetector::RequestBuildLocked(int64_t now) {
  if (built_ && now - last_build < kRebuildSpacingMs) {
    pending_ = true;
    // Counted from the last build, not from now, so a run of changes cannot push the build back:
    // with a spacing of 1000 and a last build at 5000, requests at 5200 and 5900 both give 6000.
    due_ = last_build + kRebuildSpacingMs;
    return;
  }
  BuildLocked(now);
}

void ServiceURLPatternDetector::BuildLocked(int64_t now) {
  try {
    // The newest setting, which may be newer than the change that asked.
    const TracerConfigPtr c = conf.GetTracerConfig();
    auto next = std::make_shared<UrlPatternGeneration>(kNoNeedCount, kParsedCount);
    for (const std::string& piece : c->TraceNormalizeUrlList) {
      // From "/health,/user/{id},/{" the first piece goes to exact, the second to the tree, and
      // the third, with two characters, is dropped.
      if (piece.find('{') == std::string::npos) {
        next->exact.insert(piece);
      } else if (piece.size() >= 3) {
        AddPattern(next->restUrlTable, piece);
      }
    }
    built_ = true;
    last_build = now;
    pending_ = false;
    last_conf_value = stringutil::TrimEmpty(c->TraceNormalizeUrls);
    traceAutoNormalizeEnabled = c->TraceAutoNormalizeEnabled;
    // Declared before the guard, so this reference to the old generation goes after gen_mu_ is
    // released and lookups do not wait for its destruction.
    std::shared_ptr<const UrlPatternGeneration> published = std::move(next);
    std::lock_guard<std::mutex> l(gen_mu_);
    gen_.swap(published);
  } catch (const std::exception& e) {
    // The previous tables stay; a pending change stays pending.
    logutil::PrintlnError("KX10400", " Recover", e);
  }
}

// ---- URLPatternDetector

URLPatternDetector::URLPatternDetector(const TracerConfigSource& config)
    : conf(config), gen_(std::make_shared<const UrlPatternGeneration>(kNoNeedCount, kParsedCount)) {
  std::lock_guard<std::mutex> l(lock);
  addUrlList(*conf.GetTracerConfig());
}

std::shared_ptr<const UrlPatternGeneration> URLPatternDetector::Current() const {
  std::lock_guard<std::mutex> l(gen_mu_);
  return gen_;
}

PatternPtr URLPatternDetector::Normalize(std::string_view url) const {
  return Normalize(url, *conf.GetTracerConfig());
}

PatternPtr URLPatternDetector::Normalize(std::string_view url, const TracerConfig& c) const {
  if (!c.TraceHttpcNormalizeEnabled || url.empty()) return nullptr;
  return Current()->Lookup(url);
}

void URLPatternDetector::Run() {
  try {
    std::lock_guard<std::mutex> l(lock);
    addUrlList(*conf.GetTracerConfig());
  } catch (const std::exception& e) {
    logutil::PrintlnError("KX10601", " Recover", e);
  }
}

// The caller holds lock. Unlike in the service detector, pieces without braces go into the tree
// too, and exact stays empty.
void URLPatternDetector::addUrlList(const TracerConfig& c) {
  // The whole text decides, not its hash: two settings with one hash would
  // otherwise leave the older patterns in force.
  if (applied_ && c.TraceHttpcNormalizeUrls == oldSetting) return;
  auto next = std::make_shared<UrlPatternGeneration>(kNoNeedCount, kParsedCount);
  for (const std::string& piece : c.TraceHttpcNormalizeUrlList)
    AddPattern(next->restUrlTable, piece);
  // Recorded once the tree is complete; after a throw above, the next Run still sees a difference
  // and builds again.
  oldSetting = c.TraceHttpcNormalizeUrls;
  applied_ = true;
  std::shared_ptr<const UrlPatternGeneration> published = std::move(next);
  std::lock_guard<std::mutex> l(gen_mu_);
  gen_.swap(published);
}

// ---- The process's normalisers

ServiceURLPatternDetector& GetInstanceServiceURLPatternDetector() {
  // Made once, on the first call, so the process seams must be set by then. The object is not
  // deleted, which keeps the pointer captured by the observer valid.
  static ServiceURLPatternDetector* const d = [] {
    const TracerSeams& s = ProcessSeams();
    auto* p = new ServiceURLPatternDetector(*s.config, *s.clock);
    s.observers->AddConfObserver("ServiceURLPatternDetector", [p] { p->Run(); });
    return p;
  }();
  return *d;
}

URLPatternDetector& GetInstanceURLPatternDetector() {
  // Same lifetime rule as above; no clock is passed because this detector rebuilds without
  // spacing.
  static URLPatternDetector* const d = [] {
    const TracerSeams& s = ProcessSeams();
    auto* p = new URLPatternDetector(*s.config);
    s.observers->AddConfObserver("URLPatternDetector", [p] { p->Run(); });
    return p;
  }();
  return *d;
}

}  // namespace vondle::trace

/*
 * Turns ended transactions into profile records, counts them in the statistics tables and decides
 * which profiles are sent. Workers loop over process, which takes a context from the queue, fills
 * a record with BuildRecord and passes both to SendProfile; sendOut then picks the compressing
 * thread or the sink. A further thread drops the cached SQL text when the hour or the configured
 * reset value changes. InitReset has to run before Start so that this thread has a baseline, and
 * Stop joins all the threads. StartProfileSender wires this up once for the process.
 */
#include "app/agent/trace/profile_sender.h"

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "app/agent/counter/meter/meter_httpc.h"
#include "app/agent/counter/meter/meter_sql.h"
#include "app/agent/stat/keys.h"
#include "app/agent/trace/seams.h"
#include "app/agent/trace/step_handlers.h"
#include "app/agent/trace/url_pattern_detector.h"
#include "app/util/logutil/logutil.h"
#include "commonlib/lang/pack/text_pack.h"
#include "commonlib/lang/service/service.h"
#include "commonlib/util/hash/hash.h"
#include "commonlib/util/stringutil/stringutil.h"

namespace vondle::trace {

namespace {

template <class T>
T& Need(T* p, const char* what) {
  // The constructor binds these peers to references, so a null has to be refused before it is
  // dereferenced. The zip function is optional and is not checked this way.
  if (p == nullptr) throw std::invalid_argument(std::string("ProfileSender: no ") + what);
  return *p;
}

constexpr int64_t kHourMs = 3'600'000;
// A worker's wait for a context is cut into slices of this length so that
// Stop is noticed quickly; one context is still processed at a time.
constexpr int64_t kWorkerSliceMs = 250;

// Whole hours by integer division: 3,599,999 ms gives 0 and 3,600,000 ms gives 1. The result
// serves just to notice that the hour has changed.
int64_t HourOf(int64_t now_ms) noexcept { return now_ms / kHourMs; }

}  // namespace

// An error scores 0 however fast it was. With an ApdexTime of 1200, 1200 ms is satisfied, 1201 to
// 4800 ms is tolerated and 4801 ms scores 0; the product is formed in 64 bits so a large setting
// cannot overflow.
uint8_t ApdexOf(const TracerConfig& conf, int32_t elapsed, uint8_t error_level) noexcept {
  if (error_level >= ERROR_LEVEL_ERROR) return 0;
  if (elapsed <= conf.ApdexTime) return APDEX_SATISFIED;
  if (static_cast<int64_t>(elapsed) <= static_cast<int64_t>(conf.ApdexTime) * 4) {
    return APDEX_TOLERATED;
  }
  return 0;
}

ProfileSender::ProfileSender(const ProfilePeers& p)
    : clock_(Need(p.clock, "clock")),
      sink_(Need(p.sink, "sink")),
      config_(Need(p.config, "config")),
      identity_(Need(p.identity, "identity")),
      queue_(Need(p.queue, "queue")),
      manager_(Need(p.manager, "manager")),
      tables_(Need(p.tables, "tables")),
      sql_(Need(p.sql, "SQL caches")),
      zip_(p.zip) {}

// Destroying a std::thread that is still joinable ends the process, so the threads are joined
// first.
ProfileSender::~ProfileSender() { Stop(); }

void ProfileSender::BuildRecord(const TracerConfig& conf, const TraceContext& ctx,
                                service::TxRecord& rec) const {
  rec.Txid = ctx.ProfileSeq;
  rec.EndTime = ctx.EndTime;
  rec.Elapsed = ctx.Elapsed;
  rec.Service = ctx.ServiceHash;
  if (conf.TxTextTxnameEnabled && ctx.ServiceURL != nullptr)
    rec.TxName.assign(ctx.ServiceURL->Path);
  if (conf.TxTextErrorEnabled && ctx.Thr) {
    rec.ErrorClass = ctx.Thr->ErrorClassName;
    rec.ErrorMessage = stringutil::TruncateRune(ctx.Thr->ErrorMessage, conf.TxTextErrorLength);
  }
  rec.IpAddr = ctx.RemoteIp;
  rec.WClientId = ctx.WClientId;
  rec.UserAgent = ctx.UserAgent;
  rec.OriginUrl = ctx.OriginURL;
  rec.McallerPcode = ctx.McallerPcode;
  rec.McallerOkind = ctx.McallerOkind;
  rec.McallerOid = ctx.McallerOid;
  rec.Mtid = ctx.Mtid;
  rec.Mdepth = ctx.Mdepth;
  rec.Mcaller = ctx.McallerTxid;
  rec.McallerStepId = ctx.McallerStepId;
  rec.Cipher = identity_.GetParamKey()->KeyHash;
  // A negative end reading gives -1, which stays distinct from a measured use of 0.
  rec.CpuTime =
      ctx.EndCpu < 0 ? -1 : static_cast<int32_t>(static_cast<uint64_t>(ctx.EndCpu - ctx.StartCpu));
  // The subtraction is unsigned so that extreme readings wrap instead of overflowing. A start of
  // 100 and an end of 350 give 250.
  rec.Malloc = ctx.EndMalloc < 0 ? -1
                                 : static_cast<int64_t>(static_cast<uint64_t>(ctx.EndMalloc) -
                                                        static_cast<uint64_t>(ctx.StartMalloc));
  rec.SqlCount = ctx.SqlCount;
  rec.SqlTime = ctx.SqlTime;
  rec.SqlFetchCount = ctx.RsCount;
  rec.SqlFetchTime = static_cast<int32_t>(ctx.RsTime);
  rec.DbcTime = ctx.DbcTime;
  if (ctx.Error != 0) rec.Error = ctx.Error;
  rec.ErrorLevel = ctx.ErrorLevel;
  rec.Domain = ctx.HttpHostHash;
  rec.Referer = ctx.Referer;
  rec.HttpcCount = ctx.HttpcCount;
  rec.HttpcTime = ctx.HttpcTime;
  rec.Status = ctx.Status;
  if (!ctx.HttpMethod.empty()) rec.HttpMethod = service::WebMethodName(ctx.HttpMethod);
  // The map is shared with the context, not copied; a context without one gets an empty map, so
  // the record's Fields is not left null.
  rec.Fields = ctx.Fields != nullptr ? ctx.Fields : std::make_shared<value::MapValue>();
  // Has to follow the assignments of Elapsed and ErrorLevel, which it reads from the record.
  rec.Apdex = ApdexOf(conf, rec.Elapsed, rec.ErrorLevel);
}

void ProfileSender::process(int64_t wait_ms) {
  // Held during the wait as well as the work, so several workers take turns rather than run side
  // by side.
  std::lock_guard<std::mutex> l(traceMainLock);
  try {
    const TracerConfigPtr conf = config_.GetTracerConfig();
    if (conf->QueueLogEnabled) logutil::Println("KX551-02", "Profile Queue len=", queue_.Size());
    if (queue_.IsFull()) logutil::Println("KX551-03", "Profile Queue Full", queue_.Size());
    PooledContext ctx = queue_.GetTimeout(wait_ms);
    if (!ctx || ctx->IsStaticContents) return;  // the handle returns the context
    auto profile = std::make_unique<pack::ProfilePack>();
    BuildRecord(*conf, *ctx, profile->Transaction);
    profile->Time = profile->Transaction.EndTime;
    SendProfile(*ctx, std::move(profile));
  } catch (const std::runtime_error& e) {
    // runtime_error derives from std::exception, so its handler must come first. Nothing may
    // escape from here, since an exception leaving a worker's thread function would end the
    // process.
    logutil::PrintlnError("KX551", " Recover ", e);
  } catch (const std::exception& e) {
    logutil::PrintlnError("KX551", " Recover ", e);
    logutil::Println("KX551", "pkg: ", e.what());
  } catch (...) {
    logutil::Println("KX551", " Recover ", "unknown fault");
    logutil::Println("KX551", "pkg: ", "unknown fault");
  }
}

// Returns true once the profile has been handed on; false means it was null, held back or failed.
// A transaction whose profile is held back has still been counted in the tables.
bool ProfileSender::SendProfile(TraceContext& ctx, std::unique_ptr<pack::ProfilePack> profile) {
  try {
    if (!profile) return false;
    const TracerConfigPtr confp = config_.GetTracerConfig();
    const TracerConfig& conf = *confp;
    service::TxRecord& rec = profile->Transaction;
    // A negative time (clock steps between start and end) counts as 0
    // everywhere, not only in the transaction table.
    if (rec.Elapsed < 0) rec.Elapsed = 0;
    const int32_t elapsed = rec.Elapsed;
    const int32_t service = ctx.ServiceHash;
    const bool ctx_error = ctx.Error != 0;

    if (rec.IpAddr != 0) tables_.RemoteIp.IncRemoteIp(rec.IpAddr);
    if (rec.UserAgent != 0) tables_.UserAgent.IncUserAgent(rec.UserAgent);
    if (conf.StatIPURLEnabled && ctx.RemoteIp != 0) {
      // This table judges failure by an error level above 19, while the other per-service tables
      // below go by the context's error code.
      tables_.RemoteIPURL.Add(ctx.RemoteIp, service, elapsed, rec.ErrorLevel > 19);
    }
    if (!ctx.Login.empty()) {
      rec.Login = hash::HashStr(ctx.Login);
      // The record carries just the hash, so the text is sent under the same hash to make it
      // readable.
      sink_.SendHashText(pack::TEXT_LOGIN, rec.Login, ctx.Login);
      if (conf.StatLoginEnabled) tables_.Login.Add(rec.Login, service, elapsed, ctx_error);
    }
    if (conf.StatDomainEnabled && ctx.HttpHostHash != 0) {
      tables_.Domain.Add(ctx.HttpHostHash, service, elapsed, ctx_error);
    }
    if (conf.StatRefererEnabled && ctx.Referer != 0) {
      int32_t key = ctx.Referer;
      const int32_t format = conf.StatRefererFormat;
      // For host shop, port 8080 and path /cart, format 1 keeps shop, format 2 shop:8080/cart and
      // format 3 /cart, the first two behind the protocol if there is one. Any other format, or a
      // missing parsed URL, leaves the hash already in the context as the key.
      if (format >= 1 && format <= 3 && ctx.RefererURL != nullptr) {
        const urlutil::URL& r = *ctx.RefererURL;
        std::string text;
        if (format != 3) {
          if (!r.Protocol.empty()) {
            text += r.Protocol;
            text += "://";
          }
          text += r.Host;
        }
        if (format == 2 && !r.RawPort.empty()) {
          text += ':';
          text += r.RawPort;
        }
        if (format != 1) text += r.Path;
        key = hash::HashStr(text);
        sink_.SendHashText(pack::TEXT_REFERER, key, text);
      }
      tables_.Referer.Add(key, service, elapsed, ctx_error);
    }
    if (conf.StatMtraceEnabled && ctx.McallerPcode != 0) {
      stat::MtraceKEY key;
      key.CallerPcode = ctx.McallerPcode;
      key.CallerOkind = ctx.McallerOkind;
      if (!ctx.McallerSpec.empty()) {
        key.CallerSpec = hash::HashStr(ctx.McallerSpec);
        sink_.SendHashText(pack::TEXT_MTRACE_SPEC, key.CallerSpec, ctx.McallerSpec);
      }
      // Without a caller URL the key keeps its default, whatever hash the context holds.
      if (!ctx.McallerUrl.empty()) key.CallerUrl = ctx.McallerUrlHash;
      key.Url = service;
      rec.McallerPcode = key.CallerPcode;
      rec.McallerSpec = key.CallerSpec;
      rec.McallerUrl = key.CallerUrl;
      tables_.MtCaller.Add(key, elapsed, ctx_error);
    }

    stat::TranxSample sample;
    sample.Elapsed = elapsed;
    sample.Error = rec.Error != 0;
    sample.Apdex = rec.Apdex;
    sample.SqlCount = rec.SqlCount;
    sample.SqlTime = rec.SqlTime;
    sample.SqlFetch = ctx.RsCount;
    sample.SqlFetchTime = ctx.RsTime;
    sample.HttpcCount = rec.HttpcCount;
    sample.HttpcTime = rec.HttpcTime;
    sample.Malloc = rec.Malloc;
    sample.CpuTime = rec.CpuTime;
    // Asked before the table's lock: the collector's lock comes first.
    const bool shipped = ctx.Profile != nullptr && ctx.Profile->HasShipped();
    // Starts as true, so the profile is held back only when the callback below decides so.
    bool send = true;
    tables_.Tranx.GetService(rec.Service, [&](stat::TranxEntry& e) {
      e.Add(sample);
      // A profile counts as dispensable only if all of these hold. Once steps have been shipped
      // ahead, the profile has to follow, because it carries the record and the split count they
      // belong to.
      const bool fast_and_clean = ctx.ProfileActive == 0 && elapsed < conf.ProfileBasetime &&
                                  rec.Error == 0 && ctx.Mtid == 0 && !shipped;
      // The first transaction seen while Profiled is unset is sent even if fast. With a base time
      // of 500, a first one of 20 ms goes out, a second of 20 ms is held back and one of 500 ms
      // goes out again.
      if (e.Profiled && fast_and_clean) {
        send = false;
      } else {
        e.Profiled = true;
      }
    });
    if (!send) return false;

    if (ctx.Profile != nullptr) {
      // This empties the collector, so a second call for the same context would send a profile
      // without steps.
      const std::vector<step::StepPtr> steps = ctx.Profile->GetSteps();
      rec.StepSplitCount = ctx.Profile->GetSplitCount();
      profile->SetProfile(steps);
    }
    rec.Active = ctx.ProfileActive > 0;
    sendOut(conf, std::move(profile));
    sent_.fetch_add(1, std::memory_order_relaxed);
    return true;
  } catch (const std::exception& e) {
    logutil::PrintlnError("KX552", " Recover ", e);
  } catch (...) {
    logutil::Println("KX552", " Recover ", "unknown fault");
  }
  return false;
}

void ProfileSender::sendOut(const TracerConfig& conf, std::unique_ptr<pack::ProfilePack> profile) {
  // Looked up for each profile, so a changed setting takes effect with the next one. A missing
  // function or a null result falls back to the sink.
  ZipProfileThread* zip = conf.TraceZipEnabled && zip_ ? zip_() : nullptr;
  if (zip != nullptr) {
    zip->Add(std::move(profile));
  } else {
    sink_.SendProfile(std::move(profile));
  }
}

void ProfileSender::InitReset() {
  const TracerConfigPtr conf = config_.GetTracerConfig();
  std::lock_guard<std::mutex> l(resetLock);
  // Recording the current hour and reset value keeps the first check from taking the starting
  // state for a change.
  lastDate = HourOf(clock_.Now());
  textReset = conf->TextReset;
}

bool ProfileSender::resetTraceSQL() {
  try {
    const TracerConfigPtr conf = config_.GetTracerConfig();
    const int64_t hour = HourOf(clock_.Now());
    {
      std::lock_guard<std::mutex> l(resetLock);
      // Either trigger is enough. If the baseline was taken at 10:59, the first check after 11:00
      // resets once, and later checks return false until 12:00 or a new TextReset.
      if (hour == lastDate && conf->TextReset == textReset) return false;
      // Stored before the reset and under the lock, so two concurrent callers cannot both act on
      // one change. It also means that a reset that throws is not tried again until the next
      // change.
      lastDate = hour;
      textReset = conf->TextReset;
    }
    logutil::Println("KX555", " SQL Text Reset");
    sql_.resetSqlText();
    return true;
  } catch (const std::exception& e) {
    logutil::PrintlnError("KX554", " Recover:", e);
  } catch (...) {
    logutil::Println("KX554", " Recover:", "unknown fault");
  }
  return false;
}

bool ProfileSender::stopping() const {
  {
    std::lock_guard<std::mutex> l(runLock);
    if (stop_) return true;
  }
  return config_.GetTracerConfig()->Shutdown;
}

void ProfileSender::shutdownWorkers() {
  // Several workers may see the shutdown; the exchange lets the first one through and turns the
  // others away.
  if (shutdownDone_.exchange(true)) return;
  logutil::Infoln("KX211-11", "Shutdown TraceMain");
  queue_.Clear();
  manager_.Clear();
}

void ProfileSender::workerLoop() {
  while (!stopping()) process(kWorkerSliceMs);
  // Stop alone leaves waiting contexts in the queue; they are cleared here only for a configured
  // shutdown.
  if (config_.GetTracerConfig()->Shutdown) shutdownWorkers();
}

void ProfileSender::resetLoop() {
  for (;;) {
    {
      std::unique_lock<std::mutex> l(runLock);
      // The predicate is checked before sleeping and after each wake-up, so an earlier Stop is not
      // missed and a spurious wake-up does not cut the interval short.
      if (runCv.wait_for(l, std::chrono::milliseconds(kResetMs), [this] { return stop_; })) return;
    }
    if (config_.GetTracerConfig()->Shutdown) {
      logutil::Infoln("KX211-12", "Shutdown textReset");
      // Unlike resetTraceSQL, this direct call has no handler of its own, and an exception leaving
      // the thread function would end the process.
      try {
        sql_.resetSqlText();
      } catch (const std::exception& e) {
        logutil::PrintlnError("KX554", " Recover:", e);
      }
      return;
    }
    resetTraceSQL();
  }
}

void ProfileSender::Start() {
  const TracerConfigPtr conf = config_.GetTracerConfig();
  std::lock_guard<std::mutex> l(runLock);
  // A sender that was stopped cannot be started again.
  if (started_ || stop_) return;
  started_ = true;
  const int32_t n =
      conf->QueueProfileProcessThreadCount > 0 ? conf->QueueProfileProcessThreadCount : 1;
  // New threads block on runLock at their first stop check until Start returns, so threads_ is
  // complete before they go on.
  for (int32_t i = 0; i < n; ++i) threads_.emplace_back([this] { workerLoop(); });
  threads_.emplace_back([this] { resetLoop(); });
}

void ProfileSender::Stop() {
  {
    std::lock_guard<std::mutex> l(runLock);
    // Set under the lock so that the reset thread cannot miss the notification between checking
    // stop_ and going to sleep.
    stop_ = true;
    runCv.notify_all();
  }
  // Joined without runLock, which the threads need for their own stop checks. Idle workers wait
  // one after another, so four of them can take about a second to finish. Calling this from one of
  // these threads would make it join itself.
  for (std::thread& t : threads_) {
    if (t.joinable()) t.join();
  }
}

// ---- The process graph.

namespace {

std::atomic<ProfileSender*> g_sender{nullptr};

StepHandlers& ProcessStepHandlers() {
  // Built once on first use and not deleted, so the pointer given to the context manager stays
  // valid for the life of the process.
  static StepHandlers* const h = [] {
    const TracerSeams& s = ProcessSeams();
    stat::Tables& tables = stat::GetInstanceTables();
    StepPeers p;
    p.sink = s.sink;
    p.identity = s.identity;
    p.sql = &GetInstanceSqlCaches();
    p.httpcNormalizer = &GetInstanceURLPatternDetector();
    p.meterSql = &meter::GetInstanceMeterSQL();
    p.meterHttpc = &meter::GetInstanceMeterHTTPC();
    p.statSql = &tables.Sql;
    p.statHttpc = &tables.Httpc;
    p.statError = &tables.Error;
    return new StepHandlers(p);
  }();
  return *h;
}

}  // namespace

void StartProfileSender() {
  static std::mutex startLock;
  std::lock_guard<std::mutex> l(startLock);
  // Later calls do nothing. The pointer is stored last, so an exception on the way leaves it null
  // and a later call tries again.
  if (g_sender.load() != nullptr) return;
  const TracerSeams& s = ProcessSeams();
  const TracerConfigPtr conf = s.config->GetTracerConfig();
  ProfileQueue& queue = GetInstanceProfileQueue();
  if (conf->QueueLogEnabled) {
    logutil::Println("KX550-02", "Profile Queue=", queue.GetCapacity());
    logutil::Println("KX550-03",
                     "Profile Queue thread count=", conf->QueueProfileProcessThreadCount);
  }
  TraceContextManager& manager = GetTraceContextManager();
  manager.SetStepHandler(&ProcessStepHandlers());
  ProfilePeers p;
  p.clock = s.clock;
  p.sink = s.sink;
  p.config = s.config;
  p.identity = s.identity;
  p.queue = &queue;
  p.manager = &manager;
  p.tables = &stat::GetInstanceTables();
  p.sql = &GetInstanceSqlCaches();
  // Passed as a function so that the compressing thread is asked for only when a profile is sent
  // with TraceZipEnabled set.
  p.zip = [] { return &GetInstanceZipProfileThread(); };
  auto* sender = new ProfileSender(p);
  sender->InitReset();
  sender->Start();
  g_sender.store(sender);
}

ProfileSender* ProcessProfileSender() noexcept { return g_sender.load(); }

}  // namespace vondle::trace

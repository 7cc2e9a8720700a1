/*
 * Flattens the agent's nested configuration record into a TracerConfig and keeps the finished
 * result for later readers. ToTracerConfig copies field by field, with the Copy overloads bridging
 * differences of type. GetTracerConfig compares the record pointer, application type and shutdown
 * flag with those behind the kept snapshot and converts again only when one differs. Snapshots are
 * const and shared, so one already in a reader's hands does not change when the next replaces it.
 */
#include "app/agent/trace/agent_tracer_config.h"

#include <utility>

namespace vondle::trace {

namespace {

// Chosen when both sides have exactly the same type; otherwise T cannot be deduced and the
// overload below takes the pair.
template <class T>
void Copy(T& dst, const T& src) {
  dst = src;
}
// Sets of another hash functor, lists into sets and the like.
template <class D, class S>
void Copy(D& dst, const S& src) {
  // The test must be if constexpr: a plain if would also compile the branch below for numbers,
  // which have no begin or end. The cast reports nothing when a value does not fit, so the target
  // field must be wide enough: 70000 put into an int16_t becomes 4464.
  if constexpr (std::is_arithmetic_v<D> && std::is_arithmetic_v<S>) {
    dst = static_cast<D>(src);
  } else {
    // Builds a new container from the elements. When the target is a set, duplicates merge and the
    // list order is lost: a, b, a leaves two elements.
    dst = D(src.begin(), src.end());
  }
}

}  // namespace

TracerConfig ToTracerConfig(const agentconfig::Config& c, int16_t app_type, bool shutdown,
                            const RawKeyLookup& raw) {
  TracerConfig t;
  // A live type of 0 means none is set, so the record's own is used: 0 with a record type of 4
  // gives 4, while 21 with the same record gives 21.
  t.AppType = app_type != 0 ? app_type : c.AppType;
  t.Shutdown = shutdown;
  // Each setting is carried over by its own line. A field left out still compiles and silently
  // keeps TracerConfig's default, so a new setting needs a line here to reach the tracer. Values
  // are copied without a range check.
  Copy(t.Enabled, c.Enabled);
  Copy(t.QueueLogEnabled, c.QueueLogEnabled);
  Copy(t.QueueProfileSize, c.QueueProfileSize);
  Copy(t.QueueProfileProcessThreadCount, c.QueueProfileProcessThreadCount);
  Copy(t.CounterLogEnabled, c.ConfCounter.CounterLogEnabled);
  Copy(t.TxMaxCount, c.TxMaxCount);
  Copy(t.TxDefaultCapacity, c.TxDefaultCapacity);
  Copy(t.TxDefaultLoadFactor, c.TxDefaultLoadFactor);
  // The ConfPHP group is copied whatever the application type is.
  Copy(t.TraceDaemonEnabled, c.ConfPHP.TraceDaemonEnabled);
  Copy(t.TraceDaemonUrls, c.ConfPHP.TraceDaemonUrls);
  Copy(t.TraceCLIEnabled, c.ConfPHP.TraceCLIEnabled);
  Copy(t.TraceNormalizeEnabled, c.TraceNormalizeEnabled);
  Copy(t.OriginUrlQuerystringEnabled, c.OriginUrlQuerystringEnabled);
  Copy(t.StepOriginUrlEnabled, c.StepOriginUrlEnabled);
  Copy(t.ProfileHttpHostEnabled, c.ProfileHttpHostEnabled);
  Copy(t.QueryStringEnabled, c.QueryStringEnabled);
  Copy(t.QueryStringUrls, c.QueryStringUrls);
  Copy(t.QueryStringKeys, c.QueryStringKeys);
  Copy(t.TraceUserAgentEnabled, c.TraceUserAgentEnabled);
  Copy(t.TraceRefererEnabled, c.TraceRefererEnabled);
  Copy(t.TraceUserEnabled, c.TraceUserEnabled);
  Copy(t.TraceIgnoreUrlSet, c.TraceIgnoreUrlSet);
  Copy(t.TraceIgnoreUrlPrefix, c.TraceIgnoreUrlPrefix);
  Copy(t.ProfileSqlParamEnabled, c.ProfileSqlParamEnabled);
  Copy(t.ProfileSqlResourceEnabled, c.ProfileSqlResourceEnabled);
  Copy(t.ProfileSqlCommentEnabled, c.ProfileSqlCommentEnabled);
  Copy(t.ProfileHttpcResourceEnabled, c.ProfileHttpcResourceEnabled);
  Copy(t.ProfileMethodResourceEnabled, c.ProfileMethodResourceEnabled);
  Copy(t.ProfileHttpParameterEnabled, c.ProfileHttpParameterEnabled);
  Copy(t.ProfileHttpParameterUrlPrefix, c.ProfileHttpParameterUrlPrefix);
  Copy(t.TraceErrorCallstackDepth, c.TraceErrorCallstackDepth);
  Copy(t.ErrorSnapEnabled, c.ErrorSnapEnabled);
  // These two are the hash-set forms; the names as text are added at the end.
  Copy(t.BizExceptions, c.BizExceptions);
  Copy(t.IgnoreExceptions, c.IgnoreExceptions);
  Copy(t.ProfileMissingTxidEnabled, c.ConfProfile.ProfileMissingTxidEnabled);
  Copy(t.ProfileMissingTxidMaxTime, c.ConfProfile.ProfileMissingTxidMaxTime);
  Copy(t.ProfileMissingTxidInterval, c.ConfProfile.ProfileMissingTxidInterval);
  Copy(t.ProfileMissingTxidLogEnabled, c.ConfProfile.ProfileMissingTxidLogEnabled);
  Copy(t.DebugProfileMissingTxidEnabled, c.ConfProfile.DebugProfileMissingTxidEnabled);
  Copy(t.TxTextTxnameEnabled, c.ConfTrace.TxTextTxnameEnabled);
  Copy(t.TxTextErrorEnabled, c.ConfTrace.TxTextErrorEnabled);
  Copy(t.TxTextErrorLength, c.ConfTrace.TxTextErrorLength);
  Copy(t.ApdexTime, c.ApdexTime);
  Copy(t.ProfileBasetime, c.ProfileBasetime);
  Copy(t.TraceZipEnabled, c.ConfTrace.TraceZipEnabled);
  Copy(t.TextReset, c.TextReset);
  Copy(t.ProfileStepNormalCount, c.ProfileStepNormalCount);
  Copy(t.ProfileStepHeavyCount, c.ProfileStepHeavyCount);
  Copy(t.ProfileStepMaxCount, c.ProfileStepMaxCount);
  Copy(t.ProfileStepHeavyTime, c.ProfileStepHeavyTime);
  Copy(t.SplitProfileEnabled, c.ConfTrace.SplitProfileEnabled);
  Copy(t.LargeProfileEnabled, c.ConfTrace.LargeProfileEnabled);
  Copy(t.CircularProfileEnabled, c.ConfTrace.CircularProfileEnabled);
  Copy(t.TraceTxSplitQueueSize, c.ConfTrace.TraceTxSplitQueueSize);
  Copy(t.TraceZipQueueSize, c.ConfTrace.TraceZipQueueSize);
  Copy(t.TraceZipMaxWaitTime, c.ConfTrace.TraceZipMaxWaitTime);
  Copy(t.TraceZipMaxBufferSize, c.ConfTrace.TraceZipMaxBufferSize);
  Copy(t.TraceZipMinSize, c.ConfTrace.TraceZipMinSize);
  Copy(t.DebugTraceZipEnabled, c.ConfTrace.DebugTraceZipEnabled);
  Copy(t.DebugTraceZipInterval, c.ConfTrace.DebugTraceZipInterval);
  Copy(t.TraceNormalizeUrls, c.TraceNormalizeUrls);
  Copy(t.TraceAutoNormalizeEnabled, c.TraceAutoNormalizeEnabled);
  Copy(t.TraceHttpcNormalizeEnabled, c.TraceHttpcNormalizeEnabled);
  Copy(t.TraceHttpcNormalizeUrls, c.TraceHttpcNormalizeUrls);
  Copy(t.AppContextEnabled, c.AppContextEnabled);
  Copy(t.AppContextParser, c.AppContextParser);
  Copy(t.AppContextParserReset, c.AppContextParserReset);
  Copy(t.AppContextPathDepth, c.AppContextPathDepth);
  Copy(t.AppContextPathSet, c.AppContextPathSet);
  // TimingSender reads StatEnabled to choose between sending and clearing, and Stat1MEnabled to
  // choose its period length, so both take effect through the next snapshot without restarting its
  // thread.
  Copy(t.StatEnabled, c.ConfStat.StatEnabled);
  Copy(t.StatZipEnabled, c.ConfStat.StatZipEnabled);
  Copy(t.Stat1MEnabled, c.ConfStat.Stat1MEnabled);
  Copy(t.StatIPURLEnabled, c.ConfStat.StatIPURLEnabled);
  Copy(t.StatIPURLMaxCount, c.ConfStat.StatIPURLMaxCount);
  Copy(t.StatDomainEnabled, c.ConfStat.StatDomainEnabled);
  Copy(t.StatDomainMaxCount, c.ConfStat.StatDomainMaxCount);
  Copy(t.StatMtraceEnabled, c.ConfStat.StatMtraceEnabled);
  Copy(t.StatMtraceMaxCount, c.ConfStat.StatMtraceMaxCount);
  Copy(t.StatLoginEnabled, c.ConfStat.StatLoginEnabled);
  Copy(t.StatLoginMaxCount, c.ConfStat.StatLoginMaxCount);
  Copy(t.StatRefererEnabled, c.ConfStat.StatRefererEnabled);
  Copy(t.StatRefererMaxCount, c.ConfStat.StatRefererMaxCount);
  Copy(t.StatRefererFormat, c.ConfStat.StatRefererFormat);
  Copy(t.StatTxMaxCount, c.ConfStat.StatTxMaxCount);
  Copy(t.StatSqlMaxCount, c.ConfStat.StatSqlMaxCount);
  Copy(t.StatHttpcMaxCount, c.ConfStat.StatHttpcMaxCount);
  Copy(t.TxStatusMeterEnabled, c.ConfStat.TxStatusMeterEnabled);
  Copy(t.StatTxStatusEnabled, c.ConfStat.StatTxStatusEnabled);
  Copy(t.StatTxStatusMaxCount, c.ConfStat.StatTxStatusMaxCount);
  Copy(t.StatTxGatewayMaxCount, c.ConfStat.StatTxGatewayMaxCount);
  Copy(t.TxCallerMeterEnabled, c.TxCallerMeterEnabled);
  Copy(t.TxCallerMeterPKindEnabled, c.TxCallerMeterPKindEnabled);
  Copy(t.SqlDbcMeterEnabled, c.SqlDbcMeterEnabled);
  Copy(t.HttpcHostMeterEnabled, c.HttpcHostMeterEnabled);
  Copy(t.RealtimeUserEnabled, c.RealtimeUserEnabled);
  Copy(t.RealtimeUserThinktimeMax, c.RealtimeUserThinktimeMax);
  Copy(t.MeterSelfEnabled, c.MeterSelfEnabled);
  Copy(t.MeterSelfInterval, c.MeterSelfInterval);
  Copy(t.MeterSelfBufferMax, c.MeterSelfBufferMax);
  Copy(t.HitMapVerEventEnabled, c.HitMapVerEventEnabled);
  Copy(t.HitMapVerEventErrorOnly, c.HitMapVerEventErrorOnly);
  Copy(t.HitMapVerEventDuration, c.HitMapVerEventDuration);
  Copy(t.HitMapVerEventWarningPercent, c.HitMapVerEventWarningPercent);
  Copy(t.HitMapVerEventFatalPercent, c.HitMapVerEventFatalPercent);
  Copy(t.HitMapVerEventInterval, c.HitMapVerEventInterval);
  Copy(t.HitMapHorizEventEnabled, c.HitMapHorizEventEnabled);
  Copy(t.HitMapHorizEventErrorOnly, c.HitMapHorizEventErrorOnly);
  Copy(t.HitMapHorizEventBasetime, c.HitMapHorizEventBasetime);
  Copy(t.HitMapHorizEventDuration, c.HitMapHorizEventDuration);
  Copy(t.HitMapHorizEventInterval, c.HitMapHorizEventInterval);
  Copy(t.TraceActiveCallstackDepth, c.TraceActiveCallstackDepth);
  Copy(t.IgnoreHttpMethod, c.IgnoreHttpMethod);
  Copy(t.ProfileHttpHeaderIgnoreKeys, c.ProfileHttpHeaderIgnoreKeys);
  Copy(t.MtraceSpec, c.MtraceSpec);
  Copy(t.TraceSqlNormalizeEnabled, c.TraceSqlNormalizeEnabled);
  // Calling an empty function would throw, so without a look-up the name lists are left as they
  // were constructed.
  if (raw) {
    // The names beside the hash sets: a class is matched by its name.
    t.SetBizExceptions(raw("biz_exceptions"));
    t.SetIgnoreExceptions(raw("ignore_exceptions"));
  }
  return t;
}

// Nothing is converted yet: current_ starts null, which makes the first GetTracerConfig build a
// snapshot.
AgentTracerConfig::AgentTracerConfig(const agentconfig::ConfigSource& source, RawKeyLookup raw)
    : source_(source), raw_(std::move(raw)) {}

TracerConfigPtr AgentTracerConfig::GetTracerConfig() const {
  // Holding the record here keeps it alive through the conversion even if the source publishes
  // another. The variable is declared before the lock guard and so is destroyed after it, which
  // lets the swap below move the old record's release outside the mutex.
  std::shared_ptr<const agentconfig::Config> rec = source_.Get();
  // Relaxed loads are enough because only the values themselves are used. The three reads are not
  // one atomic picture; if a change falls between them, a later call that sees the new value finds
  // a mismatch and converts again.
  const int16_t app = source_.AppType.load(std::memory_order_relaxed);
  const bool down = source_.Shutdown.load(std::memory_order_relaxed);
  std::lock_guard<std::mutex> l(mu_);
  // Records are compared by address, not content, so an equal record published anew is still
  // converted. Because record_ holds a reference, the old address cannot be reused by a new record
  // while it is being compared.
  if (current_ != nullptr && rec == record_ && app == appType_ && down == shutdown_) {
    return current_;
  }
  // Runs with mu_ held, so raw_ must not call GetTracerConfig on this adapter, or it would
  // deadlock. If the conversion throws, the members are still unchanged and the next call tries
  // again.
  TracerConfig t = ToTracerConfig(*rec, app, down, raw_);
  // Must come before the snapshot is stored, since it is const from then on.
  t.Finish();
  current_ = std::make_shared<const TracerConfig>(std::move(t));
  // The old record is let go after the lock.
  std::swap(record_, rec);
  // The values used for the conversion are stored, not fresh reads, so a change made meanwhile
  // still shows as a mismatch.
  appType_ = app;
  shutdown_ = down;
  return current_;
}

}  // namespace vondle::trace

/*
 * Counts transactions per application context between reports and turns the counts into one
 * column-wise pack. A context name comes from the current parser; ended transactions add to one
 * table and running ones to another, both under the write lock. The report reads both tables,
 * builds the pack and clears them in one locked stretch, so each count goes into one report at the
 * most. The configuration observer swaps or refreshes the parser under the same lock, while
 * parsing itself runs on a copied reference.
 */
#include "app/agent/appctx/collector.h"

#include <exception>
#include <mutex>
#include <utility>
#include <vector>

#include "app/agent/trace/seams.h"
#include "app/util/logutil/logutil.h"
#include "commonlib/lang/pack/stat_arith.h"
#include "commonlib/lang/pack/tag_count_pack.h"
#include "commonlib/lang/value/basic_values.h"
#include "commonlib/lang/value/list_value.h"
#include "commonlib/util/dateutil/dateutil.h"
#include "commonlib/util/hash/hash.h"
#include "commonlib/util/iputil/iputil.h"
#include "commonlib/util/stringutil/stringutil.h"

namespace vondle::appctx {

namespace {

using pack::WrapAdd;

std::string_view Trim(std::string_view s) { return stringutil::TrimEmptyView(s); }

// The names the report lists under a path set, in its order: an item
// without "@" names itself; "a@b..." names its first non-empty piece when
// it has at least two.
std::vector<std::string> PathSetNames(const trace::TracerConfig& c) {
  std::vector<std::string> out;
  for (const std::string& item : c.AppContextPathList) {
    if (item.find('@') == std::string::npos) {
      out.push_back(item);
      continue;
    }
    // An item such as "shop@/cart" is looked up in the tables as "shop", the name the parsers
    // return for it, and not by its path.
    std::vector<std::string> pieces = stringutil::Tokenizer(item, "@");
    if (pieces.size() >= 2) out.emplace_back(Trim(pieces[0]));
  }
  return out;
}

}  // namespace

AppCtxStatCollector::AppCtxStatCollector(data::Sink& sink, const trace::TracerConfigSource& config,
                                         const trace::IdentitySource& identity,
                                         const dateutil::Clock& clock)
    : sink_(sink),
      config_(config),
      identity_(identity),
      clock_(clock),
      lastTime(clock.SteadyNow()),
      appCtxParser(std::make_shared<PathDefault>(config)) {}

// The copied shared pointer keeps the parser alive if Run replaces it meanwhile. Parsing after the
// lock is released means a slow lookup holds up neither EndTx nor Process.
std::string AppCtxStatCollector::GetContextPath(uint32_t hash, std::string_view path) const {
  IAppCtxPtr parser;
  {
    std::shared_lock<std::shared_mutex> l(mutex);
    parser = appCtxParser;
  }
  return parser->Parse(hash, path);
}

std::string AppCtxStatCollector::ParserName() const {
  std::shared_lock<std::shared_mutex> l(mutex);
  return appCtxParser->Name();
}

// The table owns the entry, so the raw pointer may be used only while the caller still holds the
// write lock; Process clears the table under that lock. At the limit, names already present go on
// being counted and a new name gets null, until the next report empties the table.
Perf* AppCtxStatCollector::FindOrMakeLocked(Table& t, std::string_view name) {
  std::shared_ptr<Perf> p = t.Get(name);
  if (p == nullptr) {
    if (t.Size() >= kMaxNames) return nullptr;
    p = std::make_shared<Perf>();
    t.Put(name, p);
  }
  return p.get();
}

void AppCtxStatCollector::EndTx(std::string_view name, service::TxRecord& record) {
  if (Trim(name).empty()) return;
  const trace::TracerConfigPtr c = config_.GetTracerConfig();
  const int64_t t = c->ApdexTime <= 0 ? 1200 : c->ApdexTime;
  // Set before the table limit is checked, so the record carries its context even when the table
  // has no room to count it.
  record.AppCtx = std::string(name);
  std::unique_lock<std::shared_mutex> l(mutex);
  Perf* p = FindOrMakeLocked(appCtxTable, name);
  if (p == nullptr) return;
  p->Cnt = WrapAdd(p->Cnt, 1);
  p->TimeSum = WrapAdd(p->TimeSum, int64_t{record.Elapsed});
  // An error counts only as an error, however fast it was. With the fallback threshold of 1200, an
  // elapsed value of 1000 is satisfied, 1201 to 4800 is tolerated, and 4801 adds only to the count
  // and the time sum.
  if (record.Error != 0) {
    p->Err = WrapAdd(p->Err, 1);
  } else if (record.Elapsed <= t) {
    p->Satisfied = WrapAdd(p->Satisfied, 1);
  } else if (record.Elapsed <= 4 * t) {
    p->Tolerated = WrapAdd(p->Tolerated, 1);
  }
}

void AppCtxStatCollector::ActiveTx(std::string_view name, int32_t active_class) {
  if (Trim(name).empty()) return;
  std::unique_lock<std::shared_mutex> l(mutex);
  Perf* p = FindOrMakeLocked(actTable, name);
  if (p == nullptr) return;
  if (active_class == 1) {
    p->Act3 = WrapAdd(p->Act3, 1);
  } else if (active_class == 2) {
    p->Act8 = WrapAdd(p->Act8, 1);
  } else {
    p->Act0 = WrapAdd(p->Act0, 1);
  }
}

// Called at each configuration change, so it must be cheap when nothing relevant changed: the
// parser object is replaced only when its name or the reset number differs from the last applied
// one. While the feature is disabled, the parser and the remembered values stay as they are.
void AppCtxStatCollector::Run() {
  const trace::TracerConfigPtr c = config_.GetTracerConfig();
  std::unique_lock<std::shared_mutex> l(mutex);
  if (!c->AppContextEnabled) return;
  const std::string name(Trim(c->AppContextParser));
  if (name != appCtxParserName || c->AppContextParserReset != appCtxParserReset) {
    appCtxParserName = name;
    appCtxParserReset = c->AppContextParserReset;
    if (name == "match") {
      appCtxParser = std::make_shared<PathMatch>(config_);
    } else if (name == "prefix") {
      appCtxParser = NewPathPrefix(config_);
    } else {
      // A blank or unknown name also ends here. The configured name is remembered as given, so an
      // unknown one does not rebuild the parser at each call.
      appCtxParser = std::make_shared<PathDefault>(config_);
    }
  }
  // A new match or prefix parser starts with no entries. Filling it before the lock is released
  // keeps GetContextPath from taking an empty one.
  appCtxParser->Update();
}

// A fault raised before the tables are cleared leaves the counts and the interval start untouched,
// so the next tick reports them over a longer interval.
void AppCtxStatCollector::Process(int64_t time) noexcept {
  try {
    ProcessOrRaise(time);
  } catch (const std::exception& e) {
    logutil::Println("KX221-01", "AppCtxStatCollector.process Error", e);
  }
}

void AppCtxStatCollector::ProcessOrRaise(int64_t time) {
  const trace::TracerConfigPtr c = config_.GetTracerConfig();
  const int64_t steady = clock_.SteadyNow();
  std::unique_ptr<pack::TagCountPack> p;
  {
    std::unique_lock<std::shared_mutex> l(mutex);
    // Milliseconds to seconds: a difference of 5000 gives 5.0. The passed time only stamps the
    // pack and plays no part in the rates.
    const double interval = static_cast<double>(steady - lastTime) / 1000.0;
    if (interval <= 1.0) return;
    if (appCtxTable.IsEmpty() && actTable.IsEmpty()) {
      // Moving the start forward keeps idle time out of the next interval; otherwise the rates of
      // the first transactions after a quiet spell would be spread over it.
      lastTime = steady;
      return;
    }

    std::vector<std::string> names;
    if (!Trim(c->AppContextPathSet).empty()) {
      for (std::string& n : PathSetNames(*c)) {
        // A configured name without counts in this period gets no row.
        if (appCtxTable.ContainsKey(n) || actTable.ContainsKey(n)) names.push_back(std::move(n));
      }
    } else {
      // Without a path set, the names are the union of both tables: those with ended transactions
      // first, then those seen only as running.
      names = appCtxTable.KeyArray();
      for (std::string& n : actTable.KeyArray()) {
        if (!appCtxTable.ContainsKey(n)) names.push_back(std::move(n));
      }
    }
    if (names.empty()) return;

    const trace::AgentIdentityPtr id = identity_.GetIdentity();
    p = pack::NewTagCountPack();
    p->SetPCODE(id->PCODE);
    p->SetOID(id->OID);
    p->Time = time;
    p->Category = "app_context_stat";
    p->PutTag("oname", id->ONAME);
    p->PutTag("ip", iputil::ToStringInt(id->IP));
    p->PutTag("public_ip", iputil::ToStringInt(id->PUBLIC_IP));
    p->Tags->Put("oid", std::make_shared<value::DecimalValue>(id->OID));
    const std::string parser = appCtxParser->Name();
    p->PutTag("parser", parser.empty() ? std::string("unknown") : parser);
    p->Tags->Put("!rectype", std::make_shared<value::DecimalValue>(2));

    // The lists are parallel columns: position i in each belongs to the same context. The loop
    // must therefore add exactly one value to every list on each pass.
    auto ids = std::make_shared<value::ListValue>();
    auto paths = std::make_shared<value::ListValue>();
    auto active = std::make_shared<value::ListValue>();
    auto active0 = std::make_shared<value::ListValue>();
    auto active3 = std::make_shared<value::ListValue>();
    auto active8 = std::make_shared<value::ListValue>();
    auto tps = std::make_shared<value::ListValue>();
    auto count = std::make_shared<value::ListValue>();
    auto error = std::make_shared<value::ListValue>();
    auto time_sum = std::make_shared<value::ListValue>();
    auto tolerated = std::make_shared<value::ListValue>();
    auto satisfied = std::make_shared<value::ListValue>();
    for (const std::string& n : names) {
      const std::shared_ptr<Perf> ended = appCtxTable.Get(n);
      const std::shared_ptr<Perf> running = actTable.Get(n);
      // A name may be in only one table; the zero counts stand in for the other side so that its
      // columns still get a value.
      const Perf e = ended ? *ended : Perf{};
      const Perf a = running ? *running : Perf{};
      ids->AddLong(hash::HashStr(n));
      paths->AddString(n);
      // Widened before adding, so the sum of three 32-bit counts cannot overflow.
      active->AddLong(int64_t{a.Act0} + a.Act3 + a.Act8);
      active0->AddLong(a.Act0);
      active3->AddLong(a.Act3);
      active8->AddLong(a.Act8);
      // With 20 ended transactions in an interval of 5.0 seconds this is 4.0.
      tps->Add(std::make_shared<value::FloatValue>(static_cast<float>(e.Cnt / interval)));
      count->AddLong(e.Cnt);
      error->AddLong(e.Err);
      time_sum->AddLong(e.TimeSum);
      tolerated->AddLong(e.Tolerated);
      satisfied->AddLong(e.Satisfied);
    }
    p->Put("@id", ids);
    p->Put("path", paths);
    p->Put("active_tx_count", active);
    p->Put("active_tx_0", active0);
    p->Put("active_tx_3", active3);
    p->Put("active_tx_8", active8);
    p->Put("tps", tps);
    p->Put("tx_count", count);
    p->Put("tx_error", error);
    p->Put("tx_time_sum", time_sum);
    p->Put("tx_tolerated", tolerated);
    p->Put("tx_satisfied", satisfied);

    // Cleared under the same lock that covered the reading, so no transaction can be counted in
    // between and lost. This also frees the table for new names.
    appCtxTable.Clear();
    actTable.Clear();
    lastTime = steady;
  }
  // Copied now because the pack is moved into the sink before the log line needs its category.
  const std::string category = p->Category;
  sink_.SendHide(std::move(p));
  if (c->CounterLogEnabled) {
    logutil::Println("Sending AppCtx TagCountPack:", category, "time:", dateutil::DateTime(time));
  }
}

// The static initializer runs once even when several threads arrive together. The collector is
// never deleted, so the pointer held by the observer stays valid. Registering before the first Run
// means a configuration change between the two is not missed.
AppCtxStatCollector& GetIntanceAppCtxStatCollector() {
  static AppCtxStatCollector* const c = [] {
    const trace::TracerSeams& s = trace::ProcessSeams();
    auto* p = new AppCtxStatCollector(*s.sink, *s.config, *s.identity, *s.clock);
    s.observers->AddConfObserver("AppCtxStatCollector", [p] { p->Run(); });
    p->Run();
    return p;
  }();
  return *c;
}

std::string GetContextPath(uint32_t hash, std::string_view path) {
  return GetIntanceAppCtxStatCollector().GetContextPath(hash, path);
}

}  // namespace vondle::appctx

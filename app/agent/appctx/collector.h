// AppCtxStatCollector: per application context, the transactions that ended
// (and those reported running) since the last report, sent at each counter
// tick as one TagCountPack of category "app_context_stat".
//
// The tracer asks GetContextPath for a transaction's context at its start
// and hands the context and the record to EndTx at its end; the counter task
// calls Process with the counter pack's time. Each table keeps at most 1000
// context names a period (further names are not counted): under the default
// parser the names come from client paths.
//
// Process keeps the counts, and the time of the previous report, when the
// interval is 1 s or less or no context is chosen; it starts a new interval
// when it sends a report or finds both tables empty. The interval is read on
// the steady clock, so a server-time change does not distort the rates.
//
// Thread safety: one reader-writer lock guards the tables, the interval
// start and the parser reference. GetContextPath takes the parser under the
// read lock and parses outside it; EndTx, ActiveTx, Process and the parser
// update take the write lock. The pack is sent after the lock is released.
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "app/agent/appctx/parser.h"
#include "app/agent/data/sink.h"
#include "app/agent/trace/identity.h"
#include "app/agent/trace/tracer_config.h"
#include "commonlib/lang/service/tx_record.h"
#include "commonlib/util/dateutil/clock.h"
#include "commonlib/util/hmap/string_key_linked_map.h"

namespace vondle::appctx {

// The counts of one context since the last report.
struct Perf {
  int32_t Act0 = 0;
  int32_t Act3 = 0;
  int32_t Act8 = 0;
  int32_t Cnt = 0;
  int32_t Err = 0;
  int64_t TimeSum = 0;
  int32_t Tolerated = 0;
  int32_t Satisfied = 0;
};

class AppCtxStatCollector {
 public:
  static constexpr int64_t kMaxNames = 1000;

  AppCtxStatCollector(data::Sink& sink, const trace::TracerConfigSource& config,
                      const trace::IdentitySource& identity, const dateutil::Clock& clock);
  AppCtxStatCollector(const AppCtxStatCollector&) = delete;
  AppCtxStatCollector& operator=(const AppCtxStatCollector&) = delete;

  // The context of a URL path under the current parser; empty: none.
  std::string GetContextPath(uint32_t hash, std::string_view path) const;
  // Counts an ended transaction in its context (nothing for a blank name)
  // and sets the record's AppCtx to the name.
  void EndTx(std::string_view name, service::TxRecord& record);
  // Counts a running transaction: class 1 in Act3, 2 in Act8, others Act0.
  void ActiveTx(std::string_view name, int32_t active_class);
  // The periodic report, stamped with `time`. Faults are logged (KX221-01).
  void Process(int64_t time) noexcept;
  // The parser update (configuration observer "AppCtxStatCollector").
  void Run();

  // The current parser's name.
  std::string ParserName() const;

 private:
  using Table = hmap::StringKeyLinkedMap<std::shared_ptr<Perf>>;
  // REQUIRES: mutex held for writing.
  Perf* FindOrMakeLocked(Table& t, std::string_view name);
  void ProcessOrRaise(int64_t time);

  data::Sink& sink_;
  const trace::TracerConfigSource& config_;
  const trace::IdentitySource& identity_;
  const dateutil::Clock& clock_;

  mutable std::shared_mutex mutex;
  Table appCtxTable;                         // guarded by mutex
  Table actTable;                            // guarded by mutex
  int64_t lastTime = 0;                      // guarded by mutex; steady ms
  IAppCtxPtr appCtxParser;                   // guarded by mutex
  std::string appCtxParserName = "default";  // guarded by mutex
  int32_t appCtxParserReset = 0;             // guarded by mutex
};

// The process's collector, made on first use from trace::ProcessSeams(),
// registered as observer "AppCtxStatCollector", its parser updated once.
AppCtxStatCollector& GetIntanceAppCtxStatCollector();

// GetContextPath of the process's collector.
std::string GetContextPath(uint32_t hash, std::string_view path);

}  // namespace vondle::appctx

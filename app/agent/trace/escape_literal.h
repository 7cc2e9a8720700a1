// Statement normalisation behind two caches: every SQL, SQL-parameter and
// result-set pack asks EscapeLiteral for its statement's shape.
//
// A statement is scanned once (sqlutil::EscapeLiteralSQL); its normalised
// text T is announced to the text dictionary (kind 2) under its CRC-32, and
// the result is kept: in nonLiteSql when T equals the statement (nothing to
// hide, no parameters), else in checkedSql with the literals as Param. A
// recurring statement then costs one hash of its text and one or two
// lookups, without scanning, announcing or allocating.
//
// The caches are keyed by the whole statement, so two statements with one
// 31-hash never share an entry (which would hand one transaction's literals
// to another). They are FIFO-bounded by the entry counts of the
// configuration (nonLiteSql 10000, checkedSql 1001) and by 16 MiB each,
// counting each statement, its normalised text and its parameter text.
//
// Thread safety: EscapeLiteral may run on any thread (the tracer calls it
// under its context lock); resetSqlText runs on the reset thread. Each cache
// locks each operation; a scan uses a per-thread scratch buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "app/agent/data/sink.h"
#include "app/agent/trace/text_cache.h"
#include "app/agent/trace/tracer_config.h"

namespace vondle::trace {

struct ParsedSql {
  uint8_t Type = 0;   // statement kind: 'D', 'I', 'S', 'U', '*', or 0
  int32_t Sql = 0;    // HashStr of the normalised text
  std::string Param;  // the literals, comma-separated
};

inline std::shared_ptr<const ParsedSql> NewParsedSql(uint8_t type, int32_t sql, std::string param) {
  return std::make_shared<const ParsedSql>(ParsedSql{type, sql, std::move(param)});
}

class SqlCaches {
 public:
  static constexpr size_t kCheckedCount = 1001;
  static constexpr size_t kNonLiteCount = 10000;
  static constexpr size_t kMaxBytes = size_t{16} << 20;

  SqlCaches(data::Sink& sink, const TracerConfigSource& config);

  SqlCaches(const SqlCaches&) = delete;
  SqlCaches& operator=(const SqlCaches&) = delete;

  // The shape of `statement`; never null. Raises what the sink raises when
  // the announcement fails (the statement is then not cached).
  std::shared_ptr<const ParsedSql> EscapeLiteral(std::string_view statement);

  // Empties both caches (at each hour change, `text_reset` change and at
  // shutdown), so that each statement is scanned and announced again.
  void resetSqlText();

  TextCache<std::shared_ptr<const ParsedSql>> checkedSql{kCheckedCount, kMaxBytes};
  TextCache<std::shared_ptr<const ParsedSql>> nonLiteSql{kNonLiteCount, kMaxBytes};

 private:
  data::Sink& sink_;
  const TracerConfigSource& config_;
};

// The process's caches (built from ProcessSeams on first use).
SqlCaches& GetInstanceSqlCaches();
inline std::shared_ptr<const ParsedSql> EscapeLiteral(std::string_view statement) {
  return GetInstanceSqlCaches().EscapeLiteral(statement);
}
inline void resetSqlText() { GetInstanceSqlCaches().resetSqlText(); }

}  // namespace vondle::trace

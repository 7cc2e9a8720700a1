/*
 * Takes SQL statements apart and caches the results by statement text: nonLiteSql holds those
 * whose text came out unchanged, checkedSql the rest. On a miss the processed text goes to the
 * sink under its hash, and the entry carries the same hash.
 */
#include "app/agent/trace/escape_literal.h"

#include "app/agent/trace/seams.h"
#include "app/util/sqlutil/escape_literal_sql.h"
#include "commonlib/lang/pack/text_pack.h"
#include "commonlib/util/hash/hash.h"

namespace vondle::trace {

namespace {
constexpr size_t kKeepScratch = size_t{1} << 20;
}  // namespace

SqlCaches::SqlCaches(data::Sink& sink, const TracerConfigSource& config)
    : sink_(sink), config_(config) {}

std::shared_ptr<const ParsedSql> SqlCaches::EscapeLiteral(std::string_view statement) {
  // A hit skips the scan, the send and the configuration read, so entries made under an earlier
  // comment setting stay in use while they remain cached.
  if (auto hit = nonLiteSql.Get(statement)) return *hit;
  if (auto hit = checkedSql.Get(statement)) return *hit;

  const TracerConfigPtr conf = config_.GetTracerConfig();
  // Scratch buffers keep their capacity between scans of one thread.
  thread_local std::string t;
  thread_local std::string p;
  sqlutil::EscapeLiteralSQL esc(statement, conf->AppType);
  esc.SetIncludeComment(conf->ProfileSqlCommentEnabled);
  esc.ProcessInto(t, p);

  // An outsized statement does not pin its buffers to the thread.
  struct Shrink {
    ~Shrink() {
      // Swapping with an empty string gives the memory back, which clear() need not do. Capacity
      // up to 1048576 bytes is kept.
      if (t.capacity() > kKeepScratch) std::string().swap(t);
      if (p.capacity() > kKeepScratch) std::string().swap(p);
    }
  } shrink;

  const int32_t hash = hash::HashStr(t);
  sink_.SendHashText(pack::TEXT_SQL, hash, t);

  if (t == statement) {
    auto entry = NewParsedSql(esc.SqlType, hash, std::string());
    nonLiteSql.Put(statement, entry, sizeof(ParsedSql) + t.size());
    return entry;
  }
  auto entry = NewParsedSql(esc.SqlType, hash, p);
  checkedSql.Put(statement, entry, sizeof(ParsedSql) + t.size() + p.size());
  return entry;
}

// A statement seen again after this is scanned anew and its text is sent again.
void SqlCaches::resetSqlText() {
  checkedSql.Clear();
  nonLiteSql.Clear();
}

SqlCaches& GetInstanceSqlCaches() {
  static SqlCaches* const caches = [] {
    const TracerSeams& s = ProcessSeams();
    return new SqlCaches(*s.sink, *s.config);
  }();
  return *caches;
}

}  // namespace vondle::trace

// SqlRec: statistics of one SQL statement on one database connection for one
// period.
//
// Thread safety: none; the statistics table that owns a record serialises
// every access to it.
#pragma once

#include <cstdint>

#include "commonlib/io/data_input_x.h"
#include "commonlib/io/data_output_x.h"

namespace vondle::pack {

struct SqlRec {
  int32_t Dbc = 0;  // hash of the connection URL
  int32_t Sql = 0;  // hash of the SQL text
  uint8_t SqlCrud = 0;
  int32_t CountTotal = 0;
  int32_t CountError = 0;
  int64_t TimeSum = 0;
  int64_t TimeStd = 0;  // sum of squared times
  int32_t TimeMin = 0;
  int32_t TimeMax = 0;
  int64_t FetchCount = 0;
  int64_t FetchTime = 0;
  int64_t UpdateCount = 0;
  int32_t Service = 0;  // hash of the service URL that ran it

  SqlRec& SetDbcSql(int32_t dbc, int32_t sql) noexcept {
    Dbc = dbc;
    Sql = sql;
    return *this;
  }
  // (Dbc << 32) | (Sql as unsigned 32 bits).
  int64_t Key() const noexcept;
  void Merge(const SqlRec& other) noexcept;
  double GetDeviation() const noexcept;

  // The body always carries the marker -1 and Service; Read also accepts the
  // older body without Service (a marker of 0 or above).
  void Write(io::DataOutputX& out) const;
  SqlRec& Read(io::DataInputX& in);

  bool operator==(const SqlRec&) const = default;
};

inline SqlRec NewSqlRec() noexcept { return SqlRec{}; }

}  // namespace vondle::pack

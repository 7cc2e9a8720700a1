// TransactionRec: statistics of one service URL for one period, with its
// per-SQL and per-HTTP-call breakdowns.
//
// Thread safety: none; the statistics table that owns a record serialises
// every access to it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "commonlib/io/data_input_x.h"
#include "commonlib/io/data_output_x.h"
#include "commonlib/lang/pack/time_count_map.h"

namespace vondle::pack {

struct TransactionRec {
  int32_t Hash = 0;  // hash of the service URL
  bool Profiled = false;
  int32_t Count = 0;
  int32_t Error = 0;
  int64_t TimeSum = 0;
  int32_t TimeMax = 0;
  int32_t SqlCount = 0;
  int64_t SqlTime = 0;
  int32_t SqlFetch = 0;
  int64_t SqlFetchTime = 0;
  int32_t HttpcCount = 0;
  int64_t HttpcTime = 0;
  int64_t MallocSum = 0;
  int64_t CpuSum = 0;
  // Absent until a merge or a read fills them.
  std::shared_ptr<TimeCountMap> SqlMap;
  std::shared_ptr<TimeCountMap> HttpcMap;
  int32_t ApdexSatisfied = 0;
  int32_t ApdexTolerated = 0;
  int32_t TimeMin = 0;
  int64_t TimeStd = 0;  // sum of squared times

  TransactionRec& SetUrlHash(int32_t hash) noexcept {
    Hash = hash;
    return *this;
  }
  // Adds the sums, keeps the larger TimeMax, ORs Profiled and merges the
  // breakdowns (copying the other's entries); apdex, TimeMin and TimeStd of
  // this record stay.
  void Merge(const TransactionRec& other);
  // The sums and TimeMax only.
  void MergeForStat(const TransactionRec& other) noexcept;
  std::string ToString() const;
};

inline TransactionRec NewTransactionRec() { return TransactionRec{}; }

// Writes the record at `version`: 3 adds the apdex counts, 4 and above add
// TimeMin and TimeStd. Versions below 2 raise std::invalid_argument before
// anything is written, since no reader accepts them.
void WriteTransactionRec(io::DataOutputX& out, const TransactionRec& r, uint8_t version);
// Reads one record of any version from 2 up; 0 and 1 raise io::DecodeError
// "not supported for a old version".
TransactionRec ReadTransactionRec(io::DataInputX& in);

}  // namespace vondle::pack

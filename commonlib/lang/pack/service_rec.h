// ServiceRec: the older per-service statistics record. The agent only ever
// writes it (StatServicePack::WriteRec); nothing reads it.
//
// Thread safety: none; the statistics table that owns a record serialises
// every access to it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "commonlib/lang/pack/time_count_map.h"

namespace vondle::pack {

struct ServiceRec {
  int32_t Hash = 0;  // hash of the service URL
  bool Profiled = false;
  int32_t Count = 0;
  int32_t Error = 0;
  int32_t Actived = 0;
  int64_t TimeSum = 0;
  int64_t TimeStd = 0;
  int32_t TimeMin = 0;
  int32_t TimeMax = 0;
  int32_t SqlCount = 0;
  int64_t SqlTime = 0;
  int32_t SqlFetch = 0;
  int64_t SqlFetchTime = 0;
  int32_t SqlUpdateRecord = 0;
  int32_t SqlCommitCount = 0;
  int32_t SqlSelect = 0;
  int32_t SqlUpdate = 0;
  int32_t SqlDelete = 0;
  int32_t SqlInsert = 0;
  int32_t SqlOthers = 0;
  int32_t HttpcCount = 0;
  int64_t HttpcTime = 0;
  int64_t MallocSum = 0;
  int64_t CpuSum = 0;
  int32_t Status200 = 0;
  int32_t Status300 = 0;
  int32_t Status400 = 0;
  int32_t Status500 = 0;
  std::shared_ptr<TimeCountMap> SqlMap;
  std::shared_ptr<TimeCountMap> HttpcMap;

  ServiceRec& SetUrlHash(int32_t hash) noexcept {
    Hash = hash;
    return *this;
  }
  void Merge(const ServiceRec& other);
  std::string ToString() const;
};

}  // namespace vondle::pack

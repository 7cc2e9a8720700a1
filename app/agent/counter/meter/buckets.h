// The buckets of the meters: small records of counters and sums for one
// counter interval (or one key of a per-key table). Times are milliseconds.
//
// Counters wrap as 32- or 64-bit two's-complement numbers do (the sums of a
// busy interval must not be undefined behaviour); Add* below do the wrapping.
//
// Thread safety: plain values; the meter that holds one guards it.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <type_traits>

#include "app/agent/counter/meter/meter_table.h"
#include "commonlib/util/hmap/int_int_map.h"

namespace vondle::meter {

// a += b, wrapping.
template <typename T>
inline void WrapAdd(T& a, std::type_identity_t<T> b) noexcept {
  using U = std::make_unsigned_t<T>;
  a = static_cast<T>(static_cast<U>(static_cast<U>(a) + static_cast<U>(b)));
}
template <typename T>
inline void WrapInc(T& a) noexcept {
  WrapAdd(a, T{1});
}

struct BucketSimple {
  int32_t Count = 0;
  int64_t Timesum = 0;
  int64_t DbcSum = 0;
  int64_t SqlSum = 0;
  int64_t HttpcSum = 0;
  int32_t Error = 0;

  bool operator==(const BucketSimple&) const = default;
};

struct SQLBucket {
  int32_t Count = 0;
  int64_t Time = 0;
  int32_t Error = 0;
  int64_t FetchCount = 0;
  int64_t FetchTime = 0;

  bool operator==(const SQLBucket&) const = default;
};

struct HTTPCBucket {
  int32_t Count = 0;
  int64_t Time = 0;
  int32_t Error = 0;

  bool operator==(const HTTPCBucket&) const = default;
};

struct StatusBucket {
  int32_t Count = 0;
  int64_t Time = 0;

  bool operator==(const StatusBucket&) const = default;
};

struct GatewayBucket {
  int32_t Count = 0;
  int32_t ErrCount = 0;
  int64_t Time = 0;
  int64_t GWTime = 0;
  int64_t APITime = 0;

  bool operator==(const GatewayBucket&) const = default;
};

struct LLMBucket {
  int64_t Count = 0;

  bool operator==(const LLMBucket&) const = default;
};

// Connection-pool counts of one interval, by pool URL hash. The maps are
// handed on whole to the counter pack (DbNumActive, DbNumIdle).
struct ConnPoolBucket {
  std::shared_ptr<hmap::IntIntMap> Active = std::make_shared<hmap::IntIntMap>();
  std::shared_ptr<hmap::IntIntMap> InActive = std::make_shared<hmap::IntIntMap>();

  const std::shared_ptr<hmap::IntIntMap>& GetActiveMap() const { return Active; }
  const std::shared_ptr<hmap::IntIntMap>& GetIdleMap() const { return InActive; }
};

// Running calls of one key in three elapsed classes: under 3 s, 3 to under
// 8 s, 8 s and more (int16 counters, as the counter pack carries them).
using Slice = std::array<int16_t, 3>;

// The bound of the SQL, HTTP-call and status tables.
inline constexpr int32_t kStatMax = 107;
// The bound of the caller tables of the service meter.
inline constexpr int32_t kCallerMax = 307;

}  // namespace vondle::meter

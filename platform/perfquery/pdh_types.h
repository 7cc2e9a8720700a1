// Records, statuses and flags of the performance-counter queries, with the
// values and field names of the Windows Performance Data Helper, so that the
// agent's callers and their log lines read the same on this platform.
#pragma once

#include <cstdint>

namespace vondle::perfquery {

using QueryHandle = uint64_t;    // 0 is no query
using CounterHandle = uint64_t;  // 0 is no counter

// Statuses (function results and the CStatus of values).
inline constexpr uint32_t PDH_CSTATUS_VALID_DATA = 0x00000000;
inline constexpr uint32_t PDH_CSTATUS_NEW_DATA = 0x00000001;
inline constexpr uint32_t PDH_CSTATUS_NO_INSTANCE = 0x800007D1;
inline constexpr uint32_t PDH_MORE_DATA = 0x800007D2;
inline constexpr uint32_t PDH_NO_DATA = 0x800007D5;
inline constexpr uint32_t PDH_CALC_NEGATIVE_DENOMINATOR = 0x800007D6;
inline constexpr uint32_t PDH_CALC_NEGATIVE_TIMEBASE = 0x800007D7;
inline constexpr uint32_t PDH_CALC_NEGATIVE_VALUE = 0x800007D8;
inline constexpr uint32_t PDH_CSTATUS_NO_OBJECT = 0xC0000BB8;
inline constexpr uint32_t PDH_CSTATUS_NO_COUNTER = 0xC0000BB9;
inline constexpr uint32_t PDH_CSTATUS_INVALID_DATA = 0xC0000BBA;
inline constexpr uint32_t PDH_INVALID_HANDLE = 0xC0000BBC;
inline constexpr uint32_t PDH_INVALID_ARGUMENT = 0xC0000BBD;
inline constexpr uint32_t PDH_CSTATUS_BAD_COUNTERNAME = 0xC0000BC0;
inline constexpr uint32_t PDH_INVALID_DATA = 0xC0000BC6;

// Value formats.
inline constexpr uint32_t PDH_FMT_LONG = 0x00000100;
inline constexpr uint32_t PDH_FMT_DOUBLE = 0x00000200;
inline constexpr uint32_t PDH_FMT_LARGE = 0x00000400;
inline constexpr uint32_t PDH_FMT_NOSCALE = 0x00001000;
inline constexpr uint32_t PDH_FMT_1000 = 0x00002000;
inline constexpr uint32_t PDH_FMT_NOCAP100 = 0x00008000;

// How a counter's value follows from its raw samples (F = FirstValue,
// S = SecondValue, t = TimeStamp in 100 ns; D = newer minus older).
enum class CounterType : uint32_t {
  RAW = 0x00010100,           // F (one sample is enough)
  RAW_FRACTION = 0x20020400,  // F / S x 100 (one sample; 0 when S is 0)
  RATE = 0x10410500,          // DF per second of Dt
  TIMER_100NS = 0x20510500,   // DF (100 ns of processor time) / Dt x 100
  TIME_PERCENT = 0x20570500,  // DF / DS x 100 (S: the base the time share is of)
  QUEUE_AVG = 0x00550500,     // DF / DS (time-weighted queue over elapsed time)
  AVERAGE = 0x30020400,       // DF / DS (a total per event; 0 without events)
};

// Each counter's value is then multiplied by its scale (ms to s and the like).

struct FILETIME {
  uint32_t LowDateTime = 0;
  uint32_t HighDateTime = 0;
};

inline uint64_t FileTimeValue(const FILETIME& t) noexcept {
  return (static_cast<uint64_t>(t.HighDateTime) << 32) | t.LowDateTime;
}
inline FILETIME MakeFileTime(uint64_t v) noexcept {
  return FILETIME{static_cast<uint32_t>(v), static_cast<uint32_t>(v >> 32)};
}

// One raw sample of a counter.
struct PDH_RAW_COUNTER {
  uint32_t CStatus = 0;
  FILETIME TimeStamp;  // 100 ns; 0 for a sample never taken
  int64_t FirstValue = 0;
  int64_t SecondValue = 0;
  uint32_t MultiCount = 0;
};

// A calculated value: every form is filled, whatever format was asked.
struct PDH_FMT_COUNTERVALUE {
  uint32_t CStatus = 0;
  int32_t LongValue = 0;
  double DoubleValue = 0;
  int64_t LargeValue = 0;
};

}  // namespace vondle::perfquery

/*
 * Turns one or two raw counter samples into a value in double, 32-bit and 64-bit form. Calculate
 * checks the samples, computes by counter type, then applies the scale, the optional factor of
 * 1000 and the cap, in that order. Nothing is kept between calls, so the caller holds the older
 * sample and passes it in again.
 */
#include "platform/perfquery/calculate.h"

#include <cmath>
#include <limits>

namespace vondle::perfquery {
namespace {

bool Valid(const PDH_RAW_COUNTER& s) noexcept {
  return s.CStatus == PDH_CSTATUS_VALID_DATA || s.CStatus == PDH_CSTATUS_NEW_DATA;
}

// Converting an out-of-range double to an integer is undefined, so the limits are tested first.
// The int64_t maximum rounds up to 2^63 as a double, hence >= and not >.
template <class T>
T Saturate(double v) noexcept {
  if (std::isnan(v)) return 0;
  if (v >= static_cast<double>(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
  if (v <= static_cast<double>(std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
  return static_cast<T>(v);
}

uint32_t Fail(uint32_t status, PDH_FMT_COUNTERVALUE& out) {
  out = PDH_FMT_COUNTERVALUE{};
  out.CStatus = status;
  return status;
}

bool Capped(CounterType t) noexcept {
  return t == CounterType::TIME_PERCENT || t == CounterType::TIMER_100NS ||
         t == CounterType::RAW_FRACTION;
}

}  // namespace

bool NeedsTwoSamples(CounterType type) noexcept {
  return type != CounterType::RAW && type != CounterType::RAW_FRACTION;
}

uint32_t Calculate(CounterType type, double scale, uint32_t format, const PDH_RAW_COUNTER* newer,
                   const PDH_RAW_COUNTER* older, PDH_FMT_COUNTERVALUE& out) {
  if (newer == nullptr) return Fail(PDH_INVALID_ARGUMENT, out);
  // The returned code is PDH_INVALID_DATA, while out.CStatus keeps the more exact cause.
  if (!Valid(*newer)) {
    out = PDH_FMT_COUNTERVALUE{};
    out.CStatus = newer->CStatus;
    return PDH_INVALID_DATA;
  }
  double value = 0;
  if (type == CounterType::RAW) {
    value = static_cast<double>(newer->FirstValue);
  } else if (type == CounterType::RAW_FRACTION) {
    value = newer->SecondValue > 0 ? static_cast<double>(newer->FirstValue) * 100.0 /
                                         static_cast<double>(newer->SecondValue)
                                   : 0.0;
  } else {
    if (older == nullptr || !Valid(*older) || FileTimeValue(older->TimeStamp) == 0) {
      Fail(PDH_CSTATUS_INVALID_DATA, out);
      return PDH_INVALID_DATA;
    }
    // Differences in unsigned arithmetic: the counts are unsigned in the kernel.
    const uint64_t t1 = FileTimeValue(newer->TimeStamp);
    const uint64_t t0 = FileTimeValue(older->TimeStamp);
    if (t1 <= t0) return Fail(PDH_CALC_NEGATIVE_DENOMINATOR, out);
    const double dt = static_cast<double>(t1 - t0);
    // The wrapped difference is read as signed: a count that fell from 100 to 40 gives -60 and is
    // refused below.
    const int64_t df = static_cast<int64_t>(static_cast<uint64_t>(newer->FirstValue) -
                                            static_cast<uint64_t>(older->FirstValue));
    const int64_t ds = static_cast<int64_t>(static_cast<uint64_t>(newer->SecondValue) -
                                            static_cast<uint64_t>(older->SecondValue));
    if (df < 0) return Fail(PDH_CALC_NEGATIVE_VALUE, out);
    switch (type) {
      case CounterType::RATE:
        // dt is in 100 ns units, so 1e7 makes it seconds: 50 events over 20,000,000 units give 25
        // per second.
        value = static_cast<double>(df) * 1e7 / dt;
        break;
      case CounterType::TIMER_100NS:
        value = static_cast<double>(df) * 100.0 / dt;
        break;
      case CounterType::TIME_PERCENT:
        if (ds <= 0) return Fail(PDH_CALC_NEGATIVE_DENOMINATOR, out);
        value = static_cast<double>(df) * 100.0 / static_cast<double>(ds);
        break;
      case CounterType::QUEUE_AVG:
        if (ds <= 0) return Fail(PDH_CALC_NEGATIVE_DENOMINATOR, out);
        value = static_cast<double>(df) / static_cast<double>(ds);
        break;
      case CounterType::AVERAGE:
        if (ds < 0) return Fail(PDH_CALC_NEGATIVE_DENOMINATOR, out);
        // An interval without operations is normal for an average and gives 0; only a base that
        // went back is an error.
        value = ds == 0 ? 0.0 : static_cast<double>(df) / static_cast<double>(ds);
        break;
      default:
        break;
    }
  }
  value *= scale;
  if ((format & PDH_FMT_1000) != 0) value *= 1000.0;
  // Capping comes last, so it limits the scaled number.
  if (Capped(type) && (format & PDH_FMT_NOCAP100) == 0 && value > 100.0) value = 100.0;
  out.CStatus = PDH_CSTATUS_VALID_DATA;
  out.DoubleValue = value;
  out.LongValue = Saturate<int32_t>(value);
  out.LargeValue = Saturate<int64_t>(value);
  return PDH_CSTATUS_VALID_DATA;
}

}  // namespace vondle::perfquery

// Summaries (sum, count, min, max of a series) and the metric value.
//
// Conversions to integers saturate at the int64 range, and NaN gives 0.
// Count arithmetic wraps at 32 bits, sums of LongSummary at 64 bits.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "commonlib/lang/value/value.h"

namespace vondle::value {

class SummaryValue : public Value {
 public:
  // Merges other into this summary: nothing changes when other is absent or
  // its count is 0; a summary whose count was 0 takes other's min and max.
  virtual SummaryValue& Add(const SummaryValue* other) = 0;
  // Count + 1.
  virtual void AddCount() = 0;
  // Sum / Count; 0 when Count is 0.
  virtual double DoubleAvg() const = 0;
  virtual double DoubleMax() const = 0;
  virtual double DoubleMin() const = 0;
  virtual double DoubleSum() const = 0;
  virtual int32_t GetCount() const = 0;
  virtual int64_t LongAvg() const = 0;
  virtual int64_t LongMax() const = 0;
  virtual int64_t LongMin() const = 0;
  virtual int64_t LongSum() const = 0;
};

// Code 45: double Sum, int Count, double Min, double Max.
class DoubleSummary final : public SummaryValue {
 public:
  double Sum = 0;
  int32_t Count = 0;
  double Min = 0;
  double Max = 0;

  int CompareTo(const Value* other) const override;
  bool Equals(const Value* other) const override;
  uint8_t GetValueType() const override { return VALUE_DOUBLE_SUMMARY; }
  void Read(io::DataInputX& in) override;
  void Write(io::DataOutputX& out) const override;
  // ToString without its trailing line feed.
  void AppendString(std::string& out) const override;
  // {"sum":..,"count":..,"min":..,"max":..}
  void AppendJson(std::string& out) const override;
  // "[sum= S ,count= C ,min= m ,max= M ]" and a line feed, numbers shortest.
  std::string ToString() const;

  SummaryValue& Add(const SummaryValue* other) override;
  void AddCount() override;
  double DoubleAvg() const override;
  double DoubleMax() const override { return Max; }
  double DoubleMin() const override { return Min; }
  double DoubleSum() const override { return Sum; }
  int32_t GetCount() const override { return Count; }
  int64_t LongAvg() const override;
  int64_t LongMax() const override;
  int64_t LongMin() const override;
  int64_t LongSum() const override;
};

// Code 46: long Sum, int Count, long Min, long Max.
class LongSummary final : public SummaryValue {
 public:
  int64_t Sum = 0;
  int32_t Count = 0;
  int64_t Min = 0;
  int64_t Max = 0;

  int CompareTo(const Value* other) const override;
  bool Equals(const Value* other) const override;
  uint8_t GetValueType() const override { return VALUE_LONG_SUMMARY; }
  void Read(io::DataInputX& in) override;
  void Write(io::DataOutputX& out) const override;
  void AppendString(std::string& out) const override;
  void AppendJson(std::string& out) const override;
  std::string ToString() const;

  SummaryValue& Add(const SummaryValue* other) override;
  void AddCount() override;
  double DoubleAvg() const override;
  double DoubleMax() const override { return static_cast<double>(Max); }
  double DoubleMin() const override { return static_cast<double>(Min); }
  double DoubleSum() const override { return static_cast<double>(Sum); }
  int32_t GetCount() const override { return Count; }
  int64_t LongAvg() const override;
  int64_t LongMax() const override { return Max; }
  int64_t LongMin() const override { return Min; }
  int64_t LongSum() const override { return Sum; }
};

// Code 47: int Count first, then float Sum, Min, Max.
class FloatSummary final : public SummaryValue {
 public:
  float Sum = 0;
  int32_t Count = 0;
  float Min = 0;
  float Max = 0;

  int CompareTo(const Value* other) const override;
  bool Equals(const Value* other) const override;
  uint8_t GetValueType() const override { return FLOAT_SUMMARY; }
  void Read(io::DataInputX& in) override;
  void Write(io::DataOutputX& out) const override;
  // "[sum=%f,count=%d,min=%f,max=%f]".
  void AppendString(std::string& out) const override;
  void AppendJson(std::string& out) const override;

  SummaryValue& Add(const SummaryValue* other) override;
  // The first value sets Sum, Min and Max and Count 1; later ones add to Sum,
  // raise Count and widen Min and Max.
  FloatSummary& AddFloat(float v);
  void AddCount() override;
  double DoubleAvg() const override;
  double DoubleMax() const override { return Max; }
  double DoubleMin() const override { return Min; }
  double DoubleSum() const override { return Sum; }
  int32_t GetCount() const override { return Count; }
  // Divided in single precision.
  int64_t LongAvg() const override;
  int64_t LongMax() const override;
  int64_t LongMin() const override;
  int64_t LongSum() const override;
};

// Code 82. Count 0 is written as the single byte 0; otherwise byte 1,
// Decimal Count, double Sum, then Min, Max and Last narrowed to floats.
class MetricValue final : public Value {
 public:
  int32_t Count = 0;
  double Sum = 0;
  double Min = 0;
  double Max = 0;
  double Last = 0;

  int CompareTo(const Value* other) const override;
  bool Equals(const Value* other) const override;
  uint8_t GetValueType() const override { return VALUE_METRIC; }
  // A first byte other than 1 reads nothing more and leaves the fields.
  void Read(io::DataInputX& in) override;
  void Write(io::DataOutputX& out) const override;
  // "[sum=%.2f,count=%d,min=%.2f,max=%.2f,last=%.2f]".
  void AppendString(std::string& out) const override;
  void AppendJson(std::string& out) const override;

  MetricValue& Add(double v);
  MetricValue& AddLong(int64_t v) { return Add(static_cast<double>(v)); }
  MetricValue& Merge(const MetricValue* other);
  double Avg() const { return Count == 0 ? 0 : Sum / Count; }
  double GetSum() const { return Sum; }
  int32_t GetCount() const { return Count; }
  // Sum when Count is exactly 1.
  double GetMin() const { return Count == 1 ? Sum : Min; }
  double GetMax() const { return Count == 1 ? Sum : Max; }
  double GetLast() const { return Count == 1 ? Sum : Last; }
};

inline std::shared_ptr<DoubleSummary> NewDoubleSummary() {
  return std::make_shared<DoubleSummary>();
}
inline std::shared_ptr<LongSummary> NewLongSummary() { return std::make_shared<LongSummary>(); }
inline std::shared_ptr<FloatSummary> NewFloatSummary() { return std::make_shared<FloatSummary>(); }
inline std::shared_ptr<MetricValue> NewMetricValue() { return std::make_shared<MetricValue>(); }

}  // namespace vondle::value

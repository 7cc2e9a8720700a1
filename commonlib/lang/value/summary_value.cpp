/*
 * Accumulates sum, count, minimum and maximum over a series in double, int64 or float form, plus a
 * metric that also remembers the latest value. The summaries merge through the SummaryValue
 * accessors, so one kind can take in another, with the numbers converted to the receiver's type on
 * the way. A Count of 0 marks Min and Max as not yet meaningful, which is why the adding methods
 * test Count before they change it. Comparison, equality and most of the JSON rendering are shared
 * templates. Each Read takes the fields in exactly the order its Write puts them out, so the two
 * must change together.
 */
#include "commonlib/lang/value/summary_value.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include <fmt/format.h>

#include "commonlib/lang/value/value_format.h"
#include "commonlib/lang/value/value_internal.h"

namespace vondle::value {
namespace {

int32_t AddWrap(int32_t a, int32_t b) {
  // Signed overflow is undefined, so the addition is done unsigned, where it wraps: 2147483647 + 1
  // gives -2147483648.
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}
int64_t AddWrap64(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

// Narrowing beyond the float range gives the infinity of that sign, as IEEE
// arithmetic does (the plain conversion is undefined there).
float NarrowToFloat(double v) {
  // 1e39 becomes infinity. NaN fails both tests and passes through the cast as NaN.
  if (v > FLT_MAX) return INFINITY;
  if (v < -FLT_MAX) return -INFINITY;
  return static_cast<float>(v);
}

// Summaries and the metric order by Sum, larger first; equal when Sum and
// (for summaries) Count match.
template <typename S>
int CompareSums(const S& self, const Value* other, bool with_count) {
  // An absent other gives 1 here, whereas MapValue::CompareTo gives 0.
  if (other == nullptr) return 1;
  if (other->GetValueType() != self.GetValueType()) return internal::CodeDiff(self, *other);
  const auto& o = static_cast<const S&>(*other);
  if (self.Sum == o.Sum && (!with_count || self.Count == o.Count)) return 0;
  // A Sum of 5 against 3 gives -1, so an ascending sort puts the 5 first.
  return self.Sum < o.Sum ? 1 : -1;
}

template <typename S>
bool EqualSums(const S& self, const Value* other) {
  if (other == nullptr || other->GetValueType() != self.GetValueType()) return false;
  const auto& o = static_cast<const S&>(*other);
  // Min, Max and a metric's Last play no part. Count does, also for metrics, so two metrics with
  // Sum 10 and Counts 2 and 5 are unequal although their CompareTo gives 0.
  return self.Sum == o.Sum && self.Count == o.Count;
}

template <typename S>
void AppendSummaryText(std::string& out, const S& s) {
  // The nine parts joined by single blanks.
  out += "[sum= ";
  AppendShortest(out, static_cast<double>(s.Sum));
  fmt::format_to(std::back_inserter(out), " ,count= {} ,min= ", s.Count);
  AppendShortest(out, static_cast<double>(s.Min));
  out += " ,max= ";
  AppendShortest(out, static_cast<double>(s.Max));
  out += " ]";
}

// F is float for FloatSummary, so its numbers render at single precision.
template <typename F>
void AppendSummaryJson(std::string& out, F sum, int32_t count, F min, F max) {
  out += "{\"sum\":";
  AppendJsonNumber(out, sum);
  fmt::format_to(std::back_inserter(out), ",\"count\":{},\"min\":", count);
  AppendJsonNumber(out, min);
  out += ",\"max\":";
  AppendJsonNumber(out, max);
  out += '}';
}

}  // namespace

// --- DoubleSummary

int DoubleSummary::CompareTo(const Value* other) const { return CompareSums(*this, other, true); }
bool DoubleSummary::Equals(const Value* other) const { return EqualSums(*this, other); }
void DoubleSummary::Read(io::DataInputX& in) {
  Sum = in.ReadDouble();
  Count = in.ReadInt();
  Min = in.ReadDouble();
  Max = in.ReadDouble();
}
void DoubleSummary::Write(io::DataOutputX& out) const {
  out.WriteDouble(Sum).WriteInt(Count).WriteDouble(Min).WriteDouble(Max);
}
void DoubleSummary::AppendString(std::string& out) const { AppendSummaryText(out, *this); }
void DoubleSummary::AppendJson(std::string& out) const {
  AppendSummaryJson(out, Sum, Count, Min, Max);
}
std::string DoubleSummary::ToString() const {
  std::string s;
  AppendSummaryText(s, *this);
  s += '\n';
  return s;
}
SummaryValue& DoubleSummary::Add(const SummaryValue* other) {
  // An empty summary still holds Min and Max of 0; merging those would pull a minimum of 3 down to
  // 0.
  if (other == nullptr || other->GetCount() == 0) return *this;
  if (Count == 0) {
    // Taken over rather than compared, because this summary's own 0 is only a starting value:
    // merging a minimum of 5 must give 5, not 0.
    Min = other->DoubleMin();
    Max = other->DoubleMax();
  } else {
    Min = std::min(Min, other->DoubleMin());
    Max = std::max(Max, other->DoubleMax());
  }
  Count = AddWrap(Count, other->GetCount());
  // Added even when Count was 0, so a Sum set beforehand is kept. FloatSummary::AddFloat, by
  // contrast, overwrites Sum on its first value.
  Sum += other->DoubleSum();
  return *this;
}
// Raises Count alone. Whoever calls it keeps Sum, Min and Max up to date, since once Count is not
// 0, Add widens from whatever Min and Max hold.
void DoubleSummary::AddCount() { Count = AddWrap(Count, 1); }
double DoubleSummary::DoubleAvg() const { return Count == 0 ? 0 : Sum / Count; }
int64_t DoubleSummary::LongAvg() const { return Count == 0 ? 0 : SaturatingToInt64(Sum / Count); }
int64_t DoubleSummary::LongMax() const { return SaturatingToInt64(Max); }
int64_t DoubleSummary::LongMin() const { return SaturatingToInt64(Min); }
int64_t DoubleSummary::LongSum() const { return SaturatingToInt64(Sum); }

// --- LongSummary

int LongSummary::CompareTo(const Value* other) const { return CompareSums(*this, other, true); }
bool LongSummary::Equals(const Value* other) const { return EqualSums(*this, other); }
void LongSummary::Read(io::DataInputX& in) {
  Sum = in.ReadLong();
  Count = in.ReadInt();
  Min = in.ReadLong();
  Max = in.ReadLong();
}
void LongSummary::Write(io::DataOutputX& out) const {
  out.WriteLong(Sum).WriteInt(Count).WriteLong(Min).WriteLong(Max);
}
void LongSummary::AppendString(std::string& out) const {
  out += "[sum= ";
  // The integers are printed directly; going through double, as AppendSummaryText does, would lose
  // digits beyond 2^53.
  fmt::format_to(std::back_inserter(out), "{} ,count= {} ,min= {} ,max= {} ]", Sum, Count, Min,
                 Max);
}
void LongSummary::AppendJson(std::string& out) const {
  fmt::format_to(std::back_inserter(out), "{{\"sum\":{},\"count\":{},\"min\":{},\"max\":{}}}", Sum,
                 Count, Min, Max);
}
std::string LongSummary::ToString() const {
  std::string s;
  AppendString(s);
  s += '\n';
  return s;
}
SummaryValue& LongSummary::Add(const SummaryValue* other) {
  if (other == nullptr || other->GetCount() == 0) return *this;
  if (Count == 0) {
    // Another kind of summary is converted here by its own Long accessors, so a DoubleSummary with
    // a minimum of 1e300 contributes the largest int64.
    Min = other->LongMin();
    Max = other->LongMax();
  } else {
    Min = std::min(Min, other->LongMin());
    Max = std::max(Max, other->LongMax());
  }
  Count = AddWrap(Count, other->GetCount());
  // The total wraps on overflow, although a sum converted from a floating-point summary has
  // already been saturated.
  Sum = AddWrap64(Sum, other->LongSum());
  return *this;
}
void LongSummary::AddCount() { Count = AddWrap(Count, 1); }
// The cast comes before the division to keep the fraction: Sum 7 and Count 2 give 3.5.
double LongSummary::DoubleAvg() const { return Count == 0 ? 0 : static_cast<double>(Sum) / Count; }
int64_t LongSummary::LongAvg() const {
  // Divides as double, so a Sum beyond 2^53 may be rounded before the division.
  return Count == 0 ? 0 : SaturatingToInt64(static_cast<double>(Sum) / Count);
}

// --- FloatSummary

int FloatSummary::CompareTo(const Value* other) const { return CompareSums(*this, other, true); }
bool FloatSummary::Equals(const Value* other) const { return EqualSums(*this, other); }
void FloatSummary::Read(io::DataInputX& in) {
  // Count precedes Sum in this body, unlike in the other two summaries.
  Count = in.ReadInt();
  Sum = in.ReadFloat();
  Min = in.ReadFloat();
  Max = in.ReadFloat();
}
void FloatSummary::Write(io::DataOutputX& out) const {
  out.WriteInt(Count).WriteFloat(Sum).WriteFloat(Min).WriteFloat(Max);
}
void FloatSummary::AppendString(std::string& out) const {
  out += "[sum=";
  AppendFixed(out, Sum, 6);
  fmt::format_to(std::back_inserter(out), ",count={},min=", Count);
  AppendFixed(out, Min, 6);
  out += ",max=";
  AppendFixed(out, Max, 6);
  out += ']';
}
void FloatSummary::AppendJson(std::string& out) const {
  AppendSummaryJson(out, Sum, Count, Min, Max);
}
SummaryValue& FloatSummary::Add(const SummaryValue* other) {
  if (other == nullptr || other->GetCount() == 0) return *this;
  // Narrowed before the comparison, so that Min and Max are compared at the precision they are
  // stored in.
  const float omin = NarrowToFloat(other->DoubleMin());
  const float omax = NarrowToFloat(other->DoubleMax());
  if (Count == 0) {
    Min = omin;
    Max = omax;
  } else {
    Min = std::min(Min, omin);
    Max = std::max(Max, omax);
  }
  Count = AddWrap(Count, other->GetCount());
  Sum += NarrowToFloat(other->DoubleSum());
  return *this;
}
FloatSummary& FloatSummary::AddFloat(float v) {
  if (Count == 0) {
    // The first value replaces all three fields, whatever they held while Count was 0.
    Sum = Min = Max = v;
    Count = 1;
  } else {
    // The total is kept in single precision: at 16777216, adding 1 leaves it unchanged.
    Sum += v;
    Count = AddWrap(Count, 1);
    Min = std::min(Min, v);
    Max = std::max(Max, v);
  }
  return *this;
}
void FloatSummary::AddCount() { Count = AddWrap(Count, 1); }
double FloatSummary::DoubleAvg() const { return Count == 0 ? 0 : static_cast<double>(Sum) / Count; }
int64_t FloatSummary::LongAvg() const {
  return Count == 0 ? 0 : SaturatingToInt64(Sum / static_cast<float>(Count));
}
int64_t FloatSummary::LongMax() const { return SaturatingToInt64(Max); }
int64_t FloatSummary::LongMin() const { return SaturatingToInt64(Min); }
int64_t FloatSummary::LongSum() const { return SaturatingToInt64(Sum); }

// --- MetricValue

int MetricValue::CompareTo(const Value* other) const { return CompareSums(*this, other, false); }
bool MetricValue::Equals(const Value* other) const { return EqualSums(*this, other); }
void MetricValue::Read(io::DataInputX& in) {
  if (in.ReadByte() != 1) return;
  // The count is a Decimal on the wire and is cut to its low 32 bits.
  Count = static_cast<int32_t>(in.ReadDecimal());
  Sum = in.ReadDouble();
  Min = in.ReadFloat();
  Max = in.ReadFloat();
  Last = in.ReadFloat();
}
void MetricValue::Write(io::DataOutputX& out) const {
  // Nothing but the marker byte is sent, so a Sum or Last set while Count is 0 does not reach the
  // reader.
  if (Count == 0) {
    out.WriteByte(0);
    return;
  }
  out.WriteByte(1).WriteDecimal(Count).WriteDouble(Sum);
  // Only Sum keeps double precision. A single value of 0.1 reads back with Min near 0.1000000015
  // but Sum still 0.1, and GetMin, GetMax and GetLast answer from Sum when Count is 1.
  out.WriteFloat(NarrowToFloat(Min)).WriteFloat(NarrowToFloat(Max)).WriteFloat(NarrowToFloat(Last));
}
void MetricValue::AppendString(std::string& out) const {
  out += "[sum=";
  AppendFixed(out, Sum, 2);
  fmt::format_to(std::back_inserter(out), ",count={},min=", Count);
  AppendFixed(out, Min, 2);
  out += ",max=";
  AppendFixed(out, Max, 2);
  out += ",last=";
  AppendFixed(out, Last, 2);
  out += ']';
}
void MetricValue::AppendJson(std::string& out) const {
  AppendSummaryJson(out, Sum, Count, Min, Max);
  // Drops the closing brace written by AppendSummaryJson so that "last" can join the same object.
  out.pop_back();
  out += ",\"last\":";
  AppendJsonNumber(out, Last);
  out += '}';
}
MetricValue& MetricValue::Add(double v) {
  if (Count == 0) {
    Count = 1;
    Sum = Min = Max = v;
  } else {
    Count = AddWrap(Count, 1);
    Sum += v;
    Min = std::min(Min, v);
    Max = std::max(Max, v);
  }
  // Set on both paths. Adding 4 and then 1 gives Count 2, Sum 5, Min 1, Max 4 and Last 1.
  Last = v;
  return *this;
}
MetricValue& MetricValue::Merge(const MetricValue* other) {
  if (other == nullptr) return *this;
  if (Count == 0) {
    Count = other->Count;
    Sum = other->Sum;
    Min = other->Min;
    Max = other->Max;
  } else {
    Count = AddWrap(Count, other->Count);
    Sum += other->Sum;
    Min = std::min(Min, other->Min);
    Max = std::max(Max, other->Max);
  }
  // The other metric counts as the later one, so the order of merges decides which Last remains.
  Last = other->Last;
  return *this;
}

}  // namespace vondle::value

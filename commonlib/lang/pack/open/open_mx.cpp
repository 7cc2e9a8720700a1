/*
 * Computes the ids that identify metric series and encodes samples and help records. A sample's
 * label hash is built from its label ids, each made from the hashes of key and value. Both record
 * kinds start with a byte that is written as 0 and ignored on reading.
 */
#include "commonlib/lang/pack/open/open_mx.h"

#include <algorithm>

#include <fmt/format.h>

#include "commonlib/io/decode_budget.h"

#include "commonlib/lang/value/basic_values.h"
#include "commonlib/util/dateutil/dateutil.h"
#include "commonlib/util/hash/hash.h"

namespace vondle::open {

int64_t MakeId(std::string_view key, std::string_view value) noexcept {
  // Widening through int64_t keeps the sign of a negative hash, and unsigned arithmetic makes the
  // overflow well defined. Hashes 2 and 3 give 16337 + 62 + 3 = 16402.
  const auto k = static_cast<uint64_t>(static_cast<int64_t>(hash::HashStr(key)));
  const auto v = static_cast<uint64_t>(static_cast<int64_t>(hash::HashStr(value)));
  return static_cast<int64_t>(uint64_t{16337} + 31 * k + v);
}

void Label::Write(io::DataOutputX& out) const { out.WriteText(Key).WriteText(Value); }

Label Label::ReadStatic(io::DataInputX& in) {
  Label l;
  in.ReadTextInto(l.Key);
  in.ReadTextInto(l.Value);
  return l;
}

int64_t OpenMx::GetLabelHash() noexcept {
  if (label.empty()) return 0;
  uint64_t sum = 0;
  uint64_t product = 1;
  // The reference is not const because Id() stores its result in the label; a Key or Value changed
  // afterwards keeps the old id.
  for (Label& l : label) {
    const auto id = static_cast<uint64_t>(l.Id());
    sum += id;
    // Sum and product do not depend on label order: ids 2 and 3 give 6 + 5 = 11 either way. An id
    // of 0 would wipe out the product, hence the 31.
    product *= id == 0 ? 31 : id;
  }
  return static_cast<int64_t>(product + sum);
}

void OpenMx::Write(io::DataOutputX& out) const {
  const size_t n = std::min(label.size(), kMaxLabels);
  out.WriteByte(0);
  out.WriteText(Metric);
  out.WriteByte(static_cast<uint8_t>(n));
  for (size_t i = 0; i < n; ++i) label[i].Write(out);
  out.WriteLong(timestamp);
  out.WriteDouble(val);
}

OpenMx& OpenMx::Read(io::DataInputX& in) {
  in.ReadByte();
  in.ReadTextInto(Metric);
  const uint8_t n = in.ReadByte();
  if (n != 0) {
    std::vector<Label> labels;
    // The array is charged to the budget before reserve allocates it.
    io::DecodeBudget::Charge(io::ArrayHeap<Label>(n));
    labels.reserve(n);
    for (int i = 0; i < n; ++i) labels.push_back(Label::ReadStatic(in));
    label = std::move(labels);
  }
  timestamp = in.ReadLong();
  val = in.ReadDouble();
  return *this;
}

std::string OpenMx::String() const {
  std::string s = "OpenMx [" + Metric;
  if (!label.empty()) {
    s += " label:[";
    for (const Label& l : label) {
      s += l.Key;
      s += '=';
      s += l.Value;
      s += ',';
    }
    s += ']';
  }
  s += ' ';
  s += dateutil::TimeStamp(timestamp);
  s += fmt::format(" value: {:f}", val);
  return s;
}

OpenMxHelp& OpenMxHelp::Put(std::string k, std::string v) {
  // Read can leave property null, so it is created again here.
  if (!property) property = std::make_shared<value::MapValue>();
  property->Put(std::move(k), std::make_shared<value::TextValue>(std::move(v)));
  return *this;
}

void OpenMxHelp::Write(io::DataOutputX& out) const {
  out.WriteByte(0);
  out.WriteText(Metric);
  if (property) {
    value::WriteMapValue(out, *property);
  } else {
    // A missing map therefore reads back as an empty one, not as null.
    out.WriteByte(value::VALUE_MAP).WriteDecimal(0);  // an empty map
  }
}

OpenMxHelp& OpenMxHelp::Read(io::DataInputX& in) {
  in.ReadByte();
  in.ReadTextInto(Metric);
  property = value::ReadMapValue(in);
  return *this;
}

std::string OpenMxHelp::String() const {
  return " " + Metric + " " + (property ? property->String() : std::string("null"));
}

}  // namespace vondle::open

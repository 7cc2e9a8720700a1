/*
 * Converts stored tag values to plain numbers and serializes what the tagged packs share. Write
 * sends the base part, a zero byte, the category, the tag hash with the tags, and then the second
 * map, which the virtual values() supplies as data or fields. Read follows the same order and
 * hands the received hash to tag_hash_, which later writes rely on.
 */
#include "commonlib/lang/pack/tag_count_pack.h"

#include <cmath>
#include <limits>

#include "commonlib/io/decode_error.h"
#include "commonlib/lang/value/summary_value.h"

namespace vondle::pack {
namespace {

int64_t SaturatingToLong(double d) noexcept {
  // NaN would pass both comparisons below and reach the cast, which is undefined for it.
  if (!std::isfinite(d)) return 0;
  // This literal rounds to 2^63 as a double, so >= catches the first value that no longer fits;
  // the next double below, 2^63 - 1024, still casts exactly.
  if (d >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

std::shared_ptr<value::MapValue> ReadMap(io::DataInputX& in, const char* what) {
  std::shared_ptr<value::MapValue> m = value::ReadMapValue(in);
  if (!m) throw io::DecodeError(std::string(what) + " is not a map value");
  return m;
}

}  // namespace

double TagValueAsFloat(const value::Value* v) noexcept {
  if (v == nullptr) return 0;
  // The casts below are unchecked: they rely on the type code matching the concrete class.
  switch (v->GetValueType()) {
    case value::VALUE_DECIMAL:
      // Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
      return static_cast<double>(static_cast<const value::DecimalValue*>(v)->Val);
    case value::VALUE_DECIMAL_INT:
      return static_cast<const value::IntValue*>(v)->Val;
    case value::VALUE_DECIMAL_LONG:
      return static_cast<double>(static_cast<const value::LongValue*>(v)->Val);
    case value::VALUE_FLOAT:
      return static_cast<const value::FloatValue*>(v)->Val;
    case value::VALUE_DOUBLE:
      return static_cast<const value::DoubleValue*>(v)->Val;
    case value::VALUE_DOUBLE_SUMMARY:
    case value::VALUE_LONG_SUMMARY:
      return static_cast<const value::SummaryValue*>(v)->DoubleAvg();
    default:
      return 0;
  }
}

int64_t TagValueAsLong(const value::Value* v) noexcept {
  if (v == nullptr) return 0;
  switch (v->GetValueType()) {
    case value::VALUE_DECIMAL:
      return static_cast<const value::DecimalValue*>(v)->Val;
    case value::VALUE_DECIMAL_INT:
      return static_cast<const value::IntValue*>(v)->Val;
    case value::VALUE_DECIMAL_LONG:
      return static_cast<const value::LongValue*>(v)->Val;
    case value::VALUE_FLOAT:
      return SaturatingToLong(static_cast<const value::FloatValue*>(v)->Val);
    case value::VALUE_DOUBLE:
      return SaturatingToLong(static_cast<const value::DoubleValue*>(v)->Val);
    case value::VALUE_DOUBLE_SUMMARY:
    case value::VALUE_LONG_SUMMARY:
      // Through the same conversion as the other floating values, so that
      // an average that is not finite gives 0 (not a saturated number).
      return SaturatingToLong(static_cast<const value::SummaryValue*>(v)->DoubleAvg());
    default:
      return 0;
  }
}

void TaggedPackBase::Write(io::DataOutputX& out) {
  // Both maps are reachable as shared pointers and may have been reset; they are dereferenced
  // below, so a null one becomes an empty map that stays in the pack.
  if (!Tags) Tags = std::make_shared<value::MapValue>();
  if (!values()) values() = std::make_shared<value::MapValue>();
  AbstractPack::Write(out);
  out.WriteByte(0);
  out.WriteText(Category);
  // Emits the hash and the tags together, so the tags need no write of their own.
  tag_hash_.Write(out, *Tags);
  value::WriteMapValue(out, *values());
}

void TaggedPackBase::Read(io::DataInputX& in) {
  AbstractPack::Read(in);
  in.ReadByte();
  in.ReadTextInto(Category);
  const int64_t h = in.ReadDecimal();
  // Both maps are parsed into locals first, so a failure in the second leaves the old tags, values
  // and hash in place, though Category has already been replaced.
  std::shared_ptr<value::MapValue> tags = ReadMap(in, "tags");
  std::shared_ptr<value::MapValue> vals = ReadMap(in, "values");
  Tags = std::move(tags);
  values() = std::move(vals);
  // A received 0 with non-empty tags is not kept for long: the next Write computes the hash.
  tag_hash_.Set(h, *Tags);
}

std::string TagCountPack::ToString() const {
  return AbstractPack::ToString() + " [Category=" + Category + ", tags=" + Tags->String() +
         ", data=" + Data->String() + "]";
}

std::string TagLogPack::ToString() const {
  return AbstractPack::ToString() + " [category=" + Category + ",tags=" + Tags->String() +
         ",fields=" + Fields->String() + "]";
}

std::unique_ptr<TagCountPack> NewTagCountPack() { return std::make_unique<TagCountPack>(); }
std::unique_ptr<TagLogPack> NewTagLogPack() { return std::make_unique<TagLogPack>(); }

}  // namespace vondle::pack

/*
 * Encodes and decodes a pack made of a project-wide flag, a table of named integers and an
 * int-keyed map value. Write fills in missing maps so that both parts are present on the wire.
 * Read builds the two maps in locals and installs them together at the end.
 */
#include "commonlib/lang/pack/extension_pack.h"

#include <fmt/format.h>

#include "commonlib/io/decode_budget.h"
#include "commonlib/io/decode_error.h"
#include "commonlib/lang/pack/read_count.h"

namespace vondle::pack {

void ExtensionPack::Write(io::DataOutputX& out) {
  if (!Header) Header = std::make_unique<hmap::StringIntLinkedMap>();
  if (!Value) Value = std::make_shared<value::IntMapValue>();
  AbstractPack::Write(out);
  out.WriteByte(0);
  out.WriteBool(IsProjectWide);
  // The count and the loop both use this one array, so they agree.
  const std::vector<std::string> names = Header->KeyArray();
  out.WriteDecimal(static_cast<int64_t>(names.size()));
  for (const std::string& name : names) {
    out.WriteText(name);
    out.WriteInt(Header->Get(name));
  }
  Value->WriteValue(out);
}

void ExtensionPack::Read(io::DataInputX& in) {
  AbstractPack::Read(in);
  in.ReadByte();
  IsProjectWide = in.ReadBool();
  const int64_t n = in.ReadDecimal();
  // A pair takes at least five bytes (an empty name and its number).
  if (n > 0) CheckedCount(in, n, 5, "extension header");
  // The memory is charged before it is allocated, so an exhausted budget stops the decode first.
  io::DecodeBudget::Charge(
      io::kUniqueCost<hmap::StringIntLinkedMap> +
      io::kSharedCost<hmap::detail::LinkedCore<hmap::StringKeyTraits, int32_t>>);
  auto header = std::make_unique<hmap::StringIntLinkedMap>();
  std::string name;
  for (int64_t i = 0; i < n; ++i) {
    in.ReadTextInto(name);
    header->Put(name, in.ReadInt());
  }
  value::ValuePtr v = value::ReadValue(in);
  auto map = std::dynamic_pointer_cast<value::IntMapValue>(v);
  // The cast gives null for another value type as well as for a null value; throwing here leaves
  // the old Header and Value in place.
  if (!map) throw io::DecodeError("extension value is not an int-keyed map value");
  Header = std::move(header);
  Value = std::move(map);
}

std::string ExtensionPack::ToString() const {
  return fmt::format("ExtensionPack{} isProjectWide={} header={} value={}",
                     AbstractPack::ToString(), IsProjectWide, Header ? Header->ToString() : "null",
                     Value ? Value->String() : "null");
}

std::unique_ptr<ExtensionPack> NewExtensionPack() { return std::make_unique<ExtensionPack>(); }

}  // namespace vondle::pack

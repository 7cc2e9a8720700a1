// Extension metrics: a table of named numbers and an int-keyed map of values.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "commonlib/lang/pack/pack.h"
#include "commonlib/lang/pack/pack_type.h"
#include "commonlib/lang/value/int_map_value.h"
#include "commonlib/util/hmap/string_int_linked_map.h"

namespace vondle::pack {

class ExtensionPack final : public AbstractPack {
 public:
  bool IsProjectWide = false;
  std::unique_ptr<hmap::StringIntLinkedMap> Header = std::make_unique<hmap::StringIntLinkedMap>();
  std::shared_ptr<value::IntMapValue> Value = std::make_shared<value::IntMapValue>();

  int16_t GetPackType() const override { return PACK_EXTENSION; }
  void Write(io::DataOutputX& out) override;
  // The value field must be an int-keyed map value (io::DecodeError
  // otherwise); a header count beyond the bytes left raises it too.
  void Read(io::DataInputX& in) override;
  std::string ToString() const;
};

std::unique_ptr<ExtensionPack> NewExtensionPack();

}  // namespace vondle::pack

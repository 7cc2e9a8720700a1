// Tag metadata: a property map and a JSON text that travels gzipped from
// 100 bytes on.
//
// The mode byte always says what the JSON blob holds: when compression
// fails the text travels plain under mode 1. Reading inflates at most
// kMaxTagMetaJson bytes; a blob that does not inflate leaves Json as it was.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "commonlib/lang/pack/pack.h"
#include "commonlib/lang/pack/pack_type.h"
#include "commonlib/lang/value/map_value.h"

namespace vondle::pack {

inline constexpr uint8_t TAG_META_NO_JSON = 0;
inline constexpr uint8_t TAG_META_PLAIN_JSON = 1;
inline constexpr uint8_t TAG_META_ZIP_JSON = 2;
// JSON texts of this many bytes or more are compressed.
inline constexpr size_t kTagMetaZipThreshold = 100;
// The most a compressed JSON text may inflate to.
inline constexpr size_t kMaxTagMetaJson = 8 * 1024 * 1024;

class TagMetaPack final : public AbstractPack {
 public:
  std::shared_ptr<value::MapValue> Property = std::make_shared<value::MapValue>();
  std::string Json;

  int16_t GetPackType() const override { return PACK_TAG_META; }
  void Write(io::DataOutputX& out) override;
  // The property field must be a map value (io::DecodeError otherwise).
  void Read(io::DataInputX& in) override;
  std::string ToString() const { return "TagMetaPack json=" + Json; }
};

std::unique_ptr<TagMetaPack> NewTagMetaPack();

}  // namespace vondle::pack

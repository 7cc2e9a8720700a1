// An alert: a level, a title, a message and text attributes. Four fields
// travel as reserved attributes ("_uuid_", "_esca_", "_status_",
// "_otype_"), which the writer puts into Attr and the reader takes out again.
//
// The attribute count travels in one byte: a pack with more than 255
// attributes sends the reserved ones and the first of the others, 255 in
// all, so that the count always matches what follows.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "commonlib/lang/pack/pack.h"
#include "commonlib/lang/pack/pack_type.h"
#include "commonlib/util/hmap/string_key_linked_map.h"

namespace vondle::pack {

inline constexpr uint8_t NONE = 0;
inline constexpr uint8_t INFO = 10;
inline constexpr uint8_t WARNING = 20;
inline constexpr uint8_t FATAL = 30;

inline constexpr size_t kMaxEventAttributes = 255;

class EventPack final : public AbstractPack {
 public:
  using AttrMap = hmap::StringKeyLinkedMap<std::string>;

  std::string Uuid;
  bool Escalation = false;
  uint8_t Level = NONE;
  std::string Title;
  std::string Message;
  int32_t Status = 0;
  int32_t Otype = 0;
  std::unique_ptr<AttrMap> Attr = std::make_unique<AttrMap>();
  int64_t Eid = 0;  // not on the wire

  int16_t GetPackType() const override { return PACK_EVENT; }
  void Write(io::DataOutputX& out) override;
  void Read(io::DataInputX& in) override;

  // Gives the pack a new random UUID unless it has one.
  void SetUuid();
  // A size estimate: title and message bytes, 20 per attribute, plus 1.
  int64_t Size() const;
  std::string ToString() const;
};

std::unique_ptr<EventPack> NewEventPack();

}  // namespace vondle::pack

// Tagged measurement packs: a category, tags that identify the measured
// object, and named values. TagCountPack carries data values, TagLogPack
// log fields. Both send the hash of their encoded tags (see tag_hash.h).
//
// Thread safety: none; a pack is built and written by one thread.
#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "commonlib/lang/pack/pack.h"
#include "commonlib/lang/pack/pack_type.h"
#include "commonlib/lang/pack/tag_hash.h"
#include "commonlib/lang/value/basic_values.h"
#include "commonlib/lang/value/map_value.h"

namespace vondle::pack {

// The stored value as float64 / int64: numbers by their code, summaries by
// their average, anything else (and null) 0. Integer results truncate toward
// zero and saturate; NaN and infinities give 0.
double TagValueAsFloat(const value::Value* v) noexcept;
int64_t TagValueAsLong(const value::Value* v) noexcept;

// What the tagged packs share: the category, the tags and their hash, and
// the second map (data or fields).
class TaggedPackBase : public AbstractPack {
 public:
  std::string Category;
  std::shared_ptr<value::MapValue> Tags = std::make_shared<value::MapValue>();

  void PutTag(std::string_view name, std::string text) {
    Tags->Put(name, std::make_shared<value::TextValue>(std::move(text)));
  }
  // The tag's text when it is a TextValue, else "".
  std::string GetTag(std::string_view name) const { return Tags->GetString(name); }

  value::ValuePtr Get(std::string_view name) const { return values()->Get(name); }
  double GetFloat(std::string_view name) const { return TagValueAsFloat(Get(name).get()); }
  int64_t GetLong(std::string_view name) const { return TagValueAsLong(Get(name).get()); }
  bool IsEmpty() const { return values()->IsEmpty(); }
  int64_t Size() const { return values()->Size(); }
  // Empties the data (fields) only.
  void Clear() { values()->Clear(); }

  // Into the data (fields), for every kind but the integers, which each pack
  // stores its own way: bool as the text "true" or "false", float and double
  // as FloatValue and DoubleValue, texts as TextValue, a Value as itself (a
  // null one as the text "<nil>").
  void Put(std::string_view name, bool v) { PutText(name, v ? "true" : "false"); }
  void Put(std::string_view name, float v) {
    PutValue(name, std::make_shared<value::FloatValue>(v));
  }
  void Put(std::string_view name, double v) {
    PutValue(name, std::make_shared<value::DoubleValue>(v));
  }
  void Put(std::string_view name, std::string v) { PutText(name, std::move(v)); }
  void Put(std::string_view name, std::string_view v) { PutText(name, std::string(v)); }
  void Put(std::string_view name, const char* v) { PutText(name, std::string(v ? v : "")); }
  template <typename V>
  requires std::derived_from<V, value::Value>
  void Put(std::string_view name, std::shared_ptr<V> v) {
    if (!v) {
      PutText(name, "<nil>");
      return;
    }
    PutValue(name, std::move(v));
  }

  void Write(io::DataOutputX& out) override;
  // The tags and the data (fields) must be map values; anything else raises
  // io::DecodeError.
  void Read(io::DataInputX& in) override;

 protected:
  virtual const std::shared_ptr<value::MapValue>& values() const = 0;
  virtual std::shared_ptr<value::MapValue>& values() = 0;
  void PutValue(std::string_view name, value::ValuePtr v) { values()->Put(name, std::move(v)); }
  void PutText(std::string_view name, std::string v) {
    PutValue(name, std::make_shared<value::TextValue>(std::move(v)));
  }

  TagHashKeeper tag_hash_;
};

class TagCountPack final : public TaggedPackBase {
 public:
  std::shared_ptr<value::MapValue> Data = std::make_shared<value::MapValue>();

  int16_t GetPackType() const override { return TAG_COUNT; }
  // The hash the pack last wrote or read; 0 before that.
  int64_t GetTagHash() const noexcept { return tag_hash_.Get(); }

  // Every integer kind is stored as a DecimalValue (unsigned 64-bit values
  // keep their bits); the other kinds as TaggedPackBase::Put stores them.
  template <typename T>
  requires std::integral<T> &&(!std::same_as<T, bool>)void Put(std::string_view name, T v) {
    PutValue(name, std::make_shared<value::DecimalValue>(static_cast<int64_t>(v)));
  }
  using TaggedPackBase::Put;
  void PutLong(std::string_view name, int64_t v) {
    PutValue(name, std::make_shared<value::DecimalValue>(v));
  }

  std::string ToString() const;

 protected:
  const std::shared_ptr<value::MapValue>& values() const override { return Data; }
  std::shared_ptr<value::MapValue>& values() override { return Data; }
};

class TagLogPack final : public TaggedPackBase {
 public:
  std::shared_ptr<value::MapValue> Fields = std::make_shared<value::MapValue>();

  int16_t GetPackType() const override { return TAG_LOG; }

  void PutTagLong(std::string_view name, int64_t v) {
    Tags->Put(name, std::make_shared<value::DecimalValue>(v));
  }

  // Signed 32- and 64-bit integers are stored as DecimalValue, the other
  // integer kinds as their text ("5"); the other kinds as TaggedPackBase::Put
  // stores them.
  template <typename T>
  requires std::integral<T> &&(!std::same_as<T, bool>)void Put(std::string_view name, T v) {
    if constexpr (std::is_signed_v<T> && sizeof(T) >= 4) {
      PutValue(name, std::make_shared<value::DecimalValue>(static_cast<int64_t>(v)));
    } else {
      PutText(name, std::to_string(v));
    }
  }
  using TaggedPackBase::Put;

  std::string ToString() const;

 protected:
  const std::shared_ptr<value::MapValue>& values() const override { return Fields; }
  std::shared_ptr<value::MapValue>& values() override { return Fields; }
};

std::unique_ptr<TagCountPack> NewTagCountPack();
std::unique_ptr<TagLogPack> NewTagLogPack();

}  // namespace vondle::pack

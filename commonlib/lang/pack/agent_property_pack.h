// Two tables of text properties of an agent: `table`, the properties, and
// `ctr`, a second table reached through PutCtr and GetCtr. Both travel as a
// Decimal count followed by (Text key, Text value) pairs.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "commonlib/lang/pack/pack.h"
#include "commonlib/lang/pack/pack_type.h"
#include "commonlib/lang/value/map_value.h"
#include "commonlib/util/castutil/castutil.h"
#include "commonlib/util/hmap/string_key_linked_map.h"

namespace vondle::pack {

class AgentPropertyPack final : public AbstractPack {
 public:
  using Table = hmap::StringKeyLinkedMap<std::string>;

  int16_t GetPackType() const override { return PACK_AGENT_PROPERTY; }
  void Write(io::DataOutputX& out) override;
  // A count that cannot fit in the bytes left raises io::DecodeError.
  void Read(io::DataInputX& in) override;

  void Put(std::string_view key, std::string v) { table_->Put(key, std::move(v)); }
  void PutCtr(std::string_view key, std::string v) { ctr_->Put(key, std::move(v)); }
  // The stored text; "" when absent.
  std::string Get(std::string_view key) const { return table_->Get(key); }
  std::string GetCtr(std::string_view key) const { return ctr_->Get(key); }
  // The stored text as a number; 0 when absent or not a number.
  int32_t GetInt(std::string_view key) const { return castutil::CInt(Get(key)); }
  int64_t GetLong(std::string_view key) const { return castutil::CLong(Get(key)); }
  float GetFloat(std::string_view key) const { return castutil::CFloat(Get(key)); }

  // These concern `table` only.
  bool ContainsKey(std::string_view key) const { return table_->ContainsKey(key); }
  int64_t Size() const { return table_->Size(); }
  bool IsEmpty() const { return table_->IsEmpty(); }
  std::unique_ptr<hmap::StringEnumer> Keys() const { return table_->Keys(); }
  void Remove(std::string_view key) { table_->Remove(key); }
  void Clear() { table_->Clear(); }

  // table[key] = the value's text, for every entry in order; null does nothing.
  void PutAll(const value::MapValue* m);
  void PutMapValue(const value::MapValue* m) { PutAll(m); }
  AgentPropertyPack& SetMapValue(const value::MapValue* m) {
    PutAll(m);
    return *this;
  }
  template <typename V>
  void PutAllMap(const hmap::StringKeyLinkedMap<V>& m) {
    for (const std::string& k : m.KeyArray()) table_->Put(k, castutil::CString(m.Get(k)));
  }
  // A new map with a TextValue for every entry of `table`, in order.
  std::shared_ptr<value::MapValue> GetPropertyAsMapValue() const;

  const Table& table() const { return *table_; }
  const Table& ctr() const { return *ctr_; }

  std::string String() const;
  std::string ToPropertyString() const;
  std::string ToFormatString() const;

 private:
  std::unique_ptr<Table> ctr_ = std::make_unique<Table>();
  std::unique_ptr<Table> table_ = std::make_unique<Table>();
};

std::unique_ptr<AgentPropertyPack> NewAgentPropertyPack();

}  // namespace vondle::pack

// ParamPack: a control request or answer of the collection server, and the
// agent's boot-information record.
//
// Body: Int Id; Decimal Request; Decimal Response; the parameters as a map
// body (Decimal count, then per entry the key as Text and the value with its
// code byte), in insertion order.
//
// Thread safety: the table locks each single operation (see MapValue);
// writing walks it without the lock, so a pack is written by the thread that
// filled it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "commonlib/lang/pack/pack.h"
#include "commonlib/lang/pack/pack_type.h"
#include "commonlib/lang/value/map_value.h"

namespace vondle::pack {

class ParamPack final : public AbstractPack {
 public:
  int32_t Id = 0;        // command id
  int64_t Request = 0;   // id of a request awaiting an answer, 0 in an answer
  int64_t Response = 0;  // in an answer, the id of the request it answers
  value::MapValue table;

  int16_t GetPackType() const override { return PACK_PARAMETER; }
  // Replaces the table with the entries read; of two entries with one key
  // the later value wins and the key keeps the first place. A count that the
  // remaining bytes cannot hold raises io::DecodeError.
  void Read(io::DataInputX& in) override;
  void Write(io::DataOutputX& out) override;

  // REQUIRES: v is not null.
  void Put(std::string_view key, value::ValuePtr v) { table.Put(key, std::move(v)); }
  void PutString(std::string_view key, std::string v) { table.PutString(key, std::move(v)); }
  void PutLong(std::string_view key, int64_t v) { table.PutLong(key, v); }
  // The stored value; the shared null value for an absent key, never null.
  value::ValuePtr Get(std::string_view key) const;
  // The text of a text value (code 50); "" otherwise.
  std::string GetString(std::string_view key) const { return table.GetString(key); }
  // The number of a decimal value (code 20); 0 otherwise, also for codes
  // 21 and 22.
  int64_t GetLong(std::string_view key) const { return table.GetLong(key); }
  // Null for an absent key; a value of another kind raises
  // std::invalid_argument.
  std::shared_ptr<value::MapValue> GetMap(std::string_view key) const;
  void Remove(std::string_view key) { table.Remove(key); }
  void Clear() { table.Clear(); }
  // The keys in insertion order.
  std::vector<std::string> Keys() const { return table.KeyArray(); }
  // Puts every entry of m in its order; null changes nothing.
  ParamPack& SetMapValue(const value::MapValue* m);
  // A request becomes its answer: Response = Request, Request = 0, when
  // Request is not 0.
  ParamPack& ToResponse();
  std::string ToString() const;
};

inline std::unique_ptr<ParamPack> NewParamPack() { return std::make_unique<ParamPack>(); }

}  // namespace vondle::pack

// StatHttpcPack (0x0B00): one period's HTTP-call statistics as a block of HttpcRec
// bodies.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "commonlib/lang/pack/httpc_rec.h"
#include "commonlib/lang/pack/pack.h"
#include "commonlib/lang/pack/pack_type.h"
#include "commonlib/lang/pack/stat_record_block.h"

namespace vondle::pack {

class StatHttpcPack : public AbstractPack {
 public:
  // The encoded block: a 16-bit count, then the bodies. Absent until set or
  // read.
  std::optional<io::Bytes> Records;
  int32_t RecordCount = 0;

  int16_t GetPackType() const override { return PACK_STAT_HTTPC; }
  void Write(io::DataOutputX& out) override;
  void Read(io::DataInputX& in) override;

  // Encodes the records in order. More than 65535 records raise
  // std::length_error before anything is written.
  StatHttpcPack& SetRecordsList(std::span<const HttpcRec> items);
  // Takes exactly `size` records from the enumeration (its elements are
  // records or pointers to them) and encodes them; see SetRecordsList.
  template <typename V>
  StatHttpcPack& SetRecords(int64_t size, hmap::Enumeration<V>& items) {
    CheckRecordCount(size, kMaxRecordsUnsigned, "StatHttpcPack");
    Records = EncodeEnumerated<HttpcRec>(
        size, items, [](io::DataOutputX& o, const HttpcRec& r) { r.Write(o); }, "StatHttpcPack");
    RecordCount = static_cast<int32_t>(size);
    return *this;
  }
  // The records decoded from the block; empty when no block was set. Raises
  // io::DecodeError for a block that ends early (or is present but empty).
  std::vector<HttpcRec> GetRecords() const;
  std::string ToString() const;
};

inline StatHttpcPack NewStatHttpcPack() { return StatHttpcPack(); }

}  // namespace vondle::pack

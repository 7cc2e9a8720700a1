// StatErrorPack (0x0C00): one period's error statistics as a block of ErrorRec
// bodies. Its count is read as a signed 16-bit number, so a block holds at
// most 32767 records.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "commonlib/lang/pack/error_rec.h"
#include "commonlib/lang/pack/pack.h"
#include "commonlib/lang/pack/pack_type.h"
#include "commonlib/lang/pack/stat_record_block.h"

namespace vondle::pack {

class StatErrorPack : public AbstractPack {
 public:
  std::optional<io::Bytes> Records;
  int32_t RecordCount = 0;

  int16_t GetPackType() const override { return PACK_STAT_ERROR; }
  void Write(io::DataOutputX& out) override;
  void Read(io::DataInputX& in) override;

  // Encodes the records in order. More than 32767 records raise
  // std::length_error before anything is written.
  void SetRecordsArray(std::span<const ErrorRec> items);
  // Takes exactly `size` records from the enumeration (its elements are
  // records or pointers to them) and encodes them; see SetRecordsArray.
  template <typename V>
  StatErrorPack& SetRecords(int64_t size, hmap::Enumeration<V>& items) {
    CheckRecordCount(size, kMaxRecordsSigned, "StatErrorPack");
    Records = EncodeEnumerated<ErrorRec>(size, items, &StatErrorPack::WriteRec, "StatErrorPack");
    RecordCount = static_cast<int32_t>(size);
    return *this;
  }
  // The records decoded from the block; empty when no block was set. A
  // negative count or a block that ends early raises io::DecodeError.
  std::vector<ErrorRec> GetRecords() const;

  // Int ClassHash, Int Service, Long SnapSeq, Decimal Msg, Decimal Count.
  static void WriteRec(io::DataOutputX& out, const ErrorRec& r);
  static ErrorRec ReadRec(io::DataInputX& in);
  std::string ToString() const { return AbstractPack::ToString(); }
};

inline StatErrorPack NewStatErrorPack() { return StatErrorPack(); }

}  // namespace vondle::pack

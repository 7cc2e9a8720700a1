// StatTransactionPack1 (0x0901): one period's service statistics as a block
// of TransactionRec bodies. The factory has no entry for this code: a reader
// constructs the pack first.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "commonlib/lang/pack/pack.h"
#include "commonlib/lang/pack/pack_type.h"
#include "commonlib/lang/pack/stat_record_block.h"
#include "commonlib/lang/pack/transaction_rec.h"

namespace vondle::pack {

class StatTransactionPack1 : public AbstractPack {
 public:
  std::optional<io::Bytes> Records;
  int32_t RecordCount = 0;
  int32_t Spec = 0;  // chosen by the builder
  // The version the records are written at; not itself on the wire (each
  // record carries its own).
  uint8_t Version = 4;

  int16_t GetPackType() const override { return PACK_STAT_SERVICE_1; }
  // Blob Records, Decimal RecordCount, a reserved byte 0, Decimal Spec.
  void Write(io::DataOutputX& out) override;
  void Read(io::DataInputX& in) override;

  // Encodes the records at Version. More than 65535 records raise
  // std::length_error, a Version below 2 std::invalid_argument, both before
  // the pack changes.
  StatTransactionPack1& SetRecordsList(std::span<const TransactionRec> items);
  // Takes exactly `size` records from the enumeration (its elements are
  // records or pointers to them) and encodes them; see SetRecordsList.
  template <typename V>
  StatTransactionPack1& SetRecords(int64_t size, hmap::Enumeration<V>& items) {
    CheckRecordCount(size, kMaxRecordsUnsigned, "StatTransactionPack1");
    CheckVersion();
    const uint8_t v = Version;
    Records = EncodeEnumerated<TransactionRec>(
        size, items,
        [v](io::DataOutputX& o, const TransactionRec& r) { WriteTransactionRec(o, r, v); },
        "StatTransactionPack1");
    RecordCount = static_cast<int32_t>(size);
    return *this;
  }
  // The records decoded from the block, each by its own version byte; no
  // list when no block was set.
  std::optional<std::vector<TransactionRec>> GetRecords() const;
  std::string ToString() const;

 private:
  // Raises std::invalid_argument for a Version below 2.
  void CheckVersion() const;
};

inline StatTransactionPack1 NewStatTransactionPack1() { return StatTransactionPack1(); }

}  // namespace vondle::pack

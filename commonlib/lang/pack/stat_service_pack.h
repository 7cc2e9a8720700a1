// StatServicePack (0x0900): the older per-service statistics pack, a block
// of ServiceRec bodies. The agent does not build it; it is written only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "commonlib/lang/pack/pack.h"
#include "commonlib/lang/pack/pack_type.h"
#include "commonlib/lang/pack/service_rec.h"
#include "commonlib/lang/pack/stat_record_block.h"

namespace vondle::pack {

class StatServicePack : public AbstractPack {
 public:
  std::optional<io::Bytes> Records;
  int32_t RecordCount = 0;

  int16_t GetPackType() const override { return PACK_STAT_SERVICE; }
  void Write(io::DataOutputX& out) override;
  void Read(io::DataInputX& in) override;

  // Takes exactly `size` records from the enumeration (its elements are
  // records or pointers to them) and writes each with WriteRec. More than
  // 65535 records raise std::length_error before the pack changes.
  template <typename V>
  StatServicePack& SetRecords(int64_t size, hmap::Enumeration<V>& items) {
    CheckRecordCount(size, kMaxRecordsUnsigned, "StatServicePack");
    Records =
        EncodeEnumerated<ServiceRec>(size, items, &StatServicePack::WriteRec, "StatServicePack");
    RecordCount = static_cast<int32_t>(size);
    return *this;
  }

  // Int Hash, Bool Profiled, 26 Decimals, then SqlMap and HttpcMap.
  static void WriteRec(io::DataOutputX& out, const ServiceRec& r);
  std::string ToString() const;
};

inline StatServicePack NewStatServicePack() { return StatServicePack(); }

}  // namespace vondle::pack

// ZipPack: a container that carries a batch of serialised packs, gzip
// compressed when large enough.
//
// Body: byte Status; Decimal RecordCount; Blob Records.
//
// The container is built plain (SetRecords) and compressed by its builder
// (Zip). When compression fails the records stay plain and Status stays
// UN_ZIPPED, so a container never claims to be compressed without holding
// the compressed bytes. GetRecords inflates a compressed container itself,
// never beyond kMaxUnzipSize, the largest frame the server link accepts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "commonlib/io/bytes.h"
#include "commonlib/lang/pack/pack.h"
#include "commonlib/lang/pack/pack_type.h"

namespace vondle::pack {

inline constexpr uint8_t UN_ZIPPED = 0;
inline constexpr uint8_t ZIPPED = 1;

class ZipPack final : public AbstractPack {
 public:
  static constexpr size_t kMaxUnzipSize = 8 * 1024 * 1024;

  // The packs one after another as WritePack writes them, or the gzip form
  // of those bytes; absent in a new pack.
  std::optional<io::Bytes> Records;
  int64_t RecordCount = 0;
  uint8_t Status = UN_ZIPPED;

  int16_t GetPackType() const override { return PACK_ZIP; }
  void Read(io::DataInputX& in) override;
  void Write(io::DataOutputX& out) override;

  // RecordCount = the number of packs, Records = their WritePack bytes in
  // order. Status is not touched. REQUIRES: no null entry.
  ZipPack& SetRecords(std::span<const PackPtr> packs);
  ZipPack& SetRecords(std::span<Pack* const> packs);

  // Compresses Records when Status is UN_ZIPPED and they hold at least
  // min_size bytes; returns whether Status is now ZIPPED. A failure of the
  // compression leaves the records plain and Status UN_ZIPPED.
  bool Zip(int64_t min_size);

  // Null when Records is absent. Otherwise the RecordCount packs of Records
  // (inflated first when Status is ZIPPED), each stamped with this
  // container's Pcode, Oid, Okind and Onode and keeping its own Time.
  // Bad gzip data, plain bytes beyond kMaxUnzipSize, a count that the bytes
  // cannot hold and bad packs raise io::DecodeError, as do packs that would
  // take more memory than the decode's budget (io::DecodeBudget; the
  // inflated bytes count as decoded bytes).
  std::optional<std::vector<PackPtr>> GetRecords() const;
};

inline std::unique_ptr<ZipPack> NewZipPack() { return std::make_unique<ZipPack>(); }

}  // namespace vondle::pack

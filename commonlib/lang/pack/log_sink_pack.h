// Log-sink packs: one log line with a category, tags, content and fields
// (LogSinkPack), and a batch of such packs, gzipped when large
// (LogSinkZipPack).
//
// A LogSinkPack always has its tag and field maps (never null after a read;
// an empty field map travels as "no fields"). It sends the hash of its
// encoded tags, kept in step with them (see tag_hash.h).
//
// Thread safety: none; a pack is built and written by one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "commonlib/io/bytes.h"
#include "commonlib/lang/pack/pack.h"
#include "commonlib/lang/pack/pack_type.h"
#include "commonlib/lang/pack/tag_hash.h"
#include "commonlib/lang/value/map_value.h"

namespace vondle::pack {

class LogSinkPack final : public AbstractPack {
 public:
  std::string Category;
  std::shared_ptr<value::MapValue> Tags = std::make_shared<value::MapValue>();
  int64_t Line = 0;
  std::string Content;
  std::shared_ptr<value::MapValue> Fields = std::make_shared<value::MapValue>();

  int16_t GetPackType() const override { return PACK_LOGSINK; }
  void Write(io::DataOutputX& out) override;
  // A tag or field map behind another code byte than 80 raises
  // io::DecodeError.
  void Read(io::DataInputX& in) override;

  // The hash that was last written, read, set or computed; 0 before.
  int64_t GetTagHash() const noexcept { return tag_hash_.Get(); }
  // A hash of the builder's own for the current tags; kept until they change.
  void SetTagHash(int64_t h) { tag_hash_.Set(h, *Tags); }
  // Encodes the tags, takes their Hash64 as the tag hash and returns the bytes.
  io::Bytes ResetTagHash() { return tag_hash_.Compute(*Tags); }
  io::Bytes GetTabAsBytes() const;
  // The byte 1, Text Content, Decimal Line.
  io::Bytes GetContentBytes() const;
  // The inverse of GetContentBytes; any other array changes nothing, and a
  // malformed one leaves the pack as it was.
  void SetContentBytes(io::ByteSpan b);
  const std::string& GetContent() const { return Content; }
  void SetContent(std::string c) { Content = std::move(c); }
  // Copies Oid, Okind and Onode (those not 0) into the tags "oid", "okind"
  // and "onode" unless a tag of that name exists.
  void TransferOidToTag();

  std::string ToString() const;

 private:
  TagHashKeeper tag_hash_;
};

std::unique_ptr<LogSinkPack> NewLogSinkPack();

inline constexpr uint8_t LOGSINK_ZIP_PLAIN = 0;
inline constexpr uint8_t LOGSINK_ZIP_GZIP = 1;
// The most a compressed batch may inflate to (the largest frame the server
// link accepts).
inline constexpr size_t kMaxLogSinkRecords = 8 * 1024 * 1024;

class LogSinkZipPack final : public AbstractPack {
 public:
  io::Bytes Records;
  int64_t RecordCount = 0;
  uint8_t Status = LOGSINK_ZIP_PLAIN;

  int16_t GetPackType() const override { return PACK_LOGSINK_ZIP; }
  void Write(io::DataOutputX& out) override;
  void Read(io::DataInputX& in) override;

  // Stores the serialised packs, gzipped when Status is still plain and
  // they are at least `min_size` bytes long; Status then says which form
  // is held (a failed compression stores them plain). With Status already
  // set by the caller the bytes are stored as given. RecordCount is the
  // caller's.
  void SetRecords(io::Bytes records, int64_t min_size);
  // The LogSinkPacks of the batch, stamped with this pack's Pcode, Oid,
  // Okind and Onode; other packs are skipped. Empty when the records fail
  // to inflate (or would inflate past kMaxLogSinkRecords). A malformed pack,
  // or packs that would take more memory than the decode's budget
  // (io::DecodeBudget), raise io::DecodeError.
  std::vector<std::unique_ptr<LogSinkPack>> GetRecords() const;
};

std::unique_ptr<LogSinkZipPack> NewLogSinkZipPack();

}  // namespace vondle::pack

// Open-metrics packs: a batch of samples (OpenMxPack) or of help records
// (OpenMxHelpPack), serialised into one record block that travels gzipped
// when it is longer than 100 bytes.
//
// A pack keeps the block it was given or read, so a pack read from the wire
// is forwarded unchanged and a pack written once sends the same block again.
// The `zip` flag always describes the block held: when compression fails the
// block travels plain with the flag 0. Inflating a block stops at
// kMaxInflatedBlock; a block that fails to inflate is decoded as it stands.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "commonlib/io/bytes.h"
#include "commonlib/lang/pack/open/open_mx.h"
#include "commonlib/lang/pack/pack.h"
#include "commonlib/lang/pack/pack_type.h"

namespace vondle::open {

// The common header: the same fields, operations and bytes as every pack's.
using AbstractPack = pack::AbstractPack;

inline constexpr int16_t PACK_OPEN_MX_PACK = pack::PACK_OPEN_MX_PACK;
inline constexpr int16_t PACK_OPEN_MX_HELP_PACK = pack::PACK_OPEN_MX_HELP_PACK;

// Blocks longer than this travel gzipped.
inline constexpr size_t kZipThreshold = 100;
// A block holds at most this many records: its count is a signed Short.
inline constexpr size_t kMaxRecords = 32767;
// The most a compressed block may inflate to (the largest frame the server
// link accepts).
inline constexpr size_t kMaxInflatedBlock = 8 * 1024 * 1024;

template <typename Record, int16_t Code>
class OpenMxPackBase : public AbstractPack {
 public:
  uint8_t zip = 0;
  io::Bytes bytes;
  std::vector<Record> records;

  int16_t GetPackType() const override { return Code; }

  // Keeps the records and encodes them into `bytes` (reset).
  OpenMxPackBase& SetRecords(std::vector<Record> recs) {
    records = std::move(recs);
    reset();
    return *this;
  }
  // The held records; else those decoded from `bytes` (empty without bytes).
  // Raises io::DecodeError for a block that does not decode.
  std::vector<Record>& GetRecords() {
    if (!records.empty() || bytes.empty()) return records;
    return GetUnpack();
  }
  // Decodes `bytes` into a new record array and replaces `records` with it.
  std::vector<Record>& GetUnpack();

  void Write(io::DataOutputX& out) override {
    AbstractPack::Write(out);
    if (bytes.empty()) reset();
    out.WriteByte(zip);
    out.WriteBlob(bytes);
  }
  void Read(io::DataInputX& in) override {
    AbstractPack::Read(in);
    zip = in.ReadByte();
    in.ReadBlobInto(bytes);
  }

  std::string String() const;
  std::string ToStrint() const { return String(); }
  std::string ToString() const { return AbstractPack::ToString(); }

 protected:
  // Encodes `records` into `bytes`, gzipped when longer than kZipThreshold.
  void reset();
};

class OpenMxPack final : public OpenMxPackBase<OpenMx, PACK_OPEN_MX_PACK> {};
class OpenMxHelpPack final : public OpenMxPackBase<OpenMxHelp, PACK_OPEN_MX_HELP_PACK> {};

std::unique_ptr<OpenMxPack> NewOpenMxPack();
std::unique_ptr<OpenMxHelpPack> NewOpenMxHelpPack();

extern template class OpenMxPackBase<OpenMx, PACK_OPEN_MX_PACK>;
extern template class OpenMxPackBase<OpenMxHelp, PACK_OPEN_MX_HELP_PACK>;

}  // namespace vondle::open

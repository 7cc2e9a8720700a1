/*
 * Bundles packs into one block of bytes and takes them apart again. A sender calls SetRecords,
 * then Zip, then Write; a receiver calls Read, then GetRecords. Status says which form Records
 * has, and both Zip and GetRecords decide by it, so the two must change together.
 */
#include "commonlib/lang/pack/zip_pack.h"

#include <fmt/format.h>

#include "commonlib/io/decode_budget.h"
#include "commonlib/io/decode_error.h"
#include "commonlib/lang/pack/pack_util.h"
#include "commonlib/lang/pack/read_count.h"
#include "commonlib/util/compressutil/compressutil.h"

namespace vondle::pack {

void ZipPack::Read(io::DataInputX& in) {
  AbstractPack::Read(in);
  Status = in.ReadByte();
  RecordCount = in.ReadDecimal();
  // A buffer from an earlier Read is reused. After Read, Records is present even if the sender had
  // none.
  if (!Records) Records.emplace();
  in.ReadBlobInto(*Records);
}

void ZipPack::Write(io::DataOutputX& out) {
  AbstractPack::Write(out);
  out.WriteByte(Status).WriteDecimal(RecordCount);
  if (Records) {
    out.WriteBlob(*Records);
  } else {
    // The blob is part of the layout, so absent records go out as an empty one.
    out.WriteBlob(io::ByteSpan());
  }
}

ZipPack& ZipPack::SetRecords(std::span<const PackPtr> packs) {
  io::DataOutputX out;
  for (const PackPtr& p : packs) WritePack(out, *p);
  RecordCount = static_cast<int64_t>(packs.size());
  Records = out.TakeBytes();
  return *this;
}

ZipPack& ZipPack::SetRecords(std::span<Pack* const> packs) {
  io::DataOutputX out;
  for (Pack* p : packs) WritePack(out, *p);
  RecordCount = static_cast<int64_t>(packs.size());
  Records = out.TakeBytes();
  return *this;
}

bool ZipPack::Zip(int64_t min_size) {
  // Already compressed records count as success and are not compressed twice; absent records give
  // false unless Status is ZIPPED.
  if (Status != UN_ZIPPED || !Records) return Status == ZIPPED;
  // The limit is inclusive: with min_size 100, 99 bytes stay plain and 100 are compressed.
  if (static_cast<int64_t>(Records->size()) < min_size) return false;
  compressutil::ZipResult z = compressutil::DoZip(io::ByteSpan(*Records));
  if (!z.Ok()) return false;
  Records = std::move(z.bytes);
  Status = ZIPPED;
  return true;
}

std::optional<std::vector<PackPtr>> ZipPack::GetRecords() const {
  if (!Records) return std::nullopt;
  io::DecodeBudget budget(static_cast<int64_t>(Records->size()));
  // Declared outside the branch because src may point into it until the last pack is read.
  io::Bytes plain;
  io::ByteSpan src(*Records);
  if (Status == ZIPPED) {
    const std::string err = compressutil::UnZipInto(src, kMaxUnzipSize, plain);
    if (!err.empty()) throw io::DecodeError("ZipPack records: " + err);
    // The inflated records are decoded bytes in their own right.
    io::DecodeBudget::AddInput(static_cast<int64_t>(plain.size()));
    // Capacity, not size, is what the buffer really occupies.
    io::DecodeBudget::Charge(io::ArrayHeap<uint8_t>(plain.capacity()));
    src = io::ByteSpan(plain);
  }
  io::DataInputX in(src);
  std::vector<PackPtr> packs;
  // RecordCount comes from the wire, so it is checked against the bytes at hand before it sizes an
  // allocation.
  const size_t room = CheckedCount(in, RecordCount, kMinPackSize, "ZipPack record");
  io::DecodeBudget::Charge(io::ArrayHeap<PackPtr>(room));
  packs.reserve(room);
  for (int64_t i = 0; i < RecordCount; ++i) {
    PackPtr p = ReadPack(in);
    // Replaces whatever identity the inner pack was read with.
    p->SetPCODE(Pcode);
    p->SetOID(Oid);
    p->SetOKIND(Okind);
    p->SetONODE(Onode);
    packs.push_back(std::move(p));
  }
  return packs;
}

}  // namespace vondle::pack

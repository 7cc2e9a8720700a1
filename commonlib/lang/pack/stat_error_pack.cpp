/*
 * Converts error records to and from one encoded block, which is what the pack holds and sends.
 * Setting records encodes them at once, and GetRecords parses the block afresh on each call.
 */
#include "commonlib/lang/pack/stat_error_pack.h"

#include <fmt/format.h>

#include "commonlib/io/decode_error.h"
#include "commonlib/lang/pack/stat_arith.h"
#include "commonlib/lang/pack/stat_record_block.h"

namespace vondle::pack {
namespace {
// Int, Int, Long and two one-byte Decimals.
constexpr size_t kMinErrorBody = 18;
}  // namespace

void StatErrorPack::Write(io::DataOutputX& out) {
  AbstractPack::Write(out);
  WriteRecordBlock(out, Records, RecordCount);
}

void StatErrorPack::Read(io::DataInputX& in) {
  AbstractPack::Read(in);
  ReadRecordBlock(in, Records, RecordCount);
}

// Field order and widths must match ReadRec, as the body carries no tags.
void StatErrorPack::WriteRec(io::DataOutputX& out, const ErrorRec& r) {
  out.WriteInt(r.ClassHash).WriteInt(r.Service).WriteLong(r.SnapSeq);
  out.WriteDecimal(r.Msg).WriteDecimal(r.Count);
}

ErrorRec StatErrorPack::ReadRec(io::DataInputX& in) {
  ErrorRec r;
  r.ClassHash = in.ReadInt();
  r.Service = in.ReadInt();
  r.SnapSeq = in.ReadLong();
  r.Msg = Low32(in.ReadDecimal());
  r.Count = Low32(in.ReadDecimal());
  return r;
}

void StatErrorPack::SetRecordsArray(std::span<const ErrorRec> items) {
  // Checked before Records is touched, so a refused call leaves the earlier block and count in
  // place.
  CheckRecordCount(static_cast<int64_t>(items.size()), kMaxRecordsSigned, "StatErrorPack");
  Records = EncodeRecords<ErrorRec>(items, &StatErrorPack::WriteRec);
  RecordCount = static_cast<int32_t>(items.size());
}

std::vector<ErrorRec> StatErrorPack::GetRecords() const {
  if (!Records) return {};
  io::DataInputX in(*Records);
  // The count comes from the block itself, not from RecordCount. As a signed Short, the bytes FF
  // FF read as -1 and are refused below.
  const int64_t n = in.ReadShort();
  if (n < 0) throw io::DecodeError(fmt::format("StatErrorPack: negative record count {}", n));
  return DecodeRecords<ErrorRec>(in, n, kMinErrorBody, &StatErrorPack::ReadRec);
}

}  // namespace vondle::pack

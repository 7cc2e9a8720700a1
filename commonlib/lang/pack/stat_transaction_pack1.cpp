/*
 * Encodes TransactionRec lists at a chosen version, carries the resulting block together with
 * Spec, and decodes it on request. SetRecordsList checks size and version before it replaces
 * Records and RecordCount; Write and Read then move the block without looking inside.
 */
#include "commonlib/lang/pack/stat_transaction_pack1.h"

#include <stdexcept>

#include <fmt/format.h>

#include "commonlib/lang/pack/stat_arith.h"
#include "commonlib/lang/pack/stat_record_block.h"

namespace vondle::pack {
namespace {
// Int, version byte, twelve one-byte Decimals and two map counts.
constexpr size_t kMinTransactionBody = 19;
}  // namespace

void StatTransactionPack1::Write(io::DataOutputX& out) {
  AbstractPack::Write(out);
  WriteRecordBlock(out, Records, RecordCount);
  // Read consumes one byte here, so dropping it would make Spec start a byte early.
  out.WriteByte(0);
  out.WriteDecimal(Spec);
}

void StatTransactionPack1::Read(io::DataInputX& in) {
  AbstractPack::Read(in);
  ReadRecordBlock(in, Records, RecordCount);
  in.ReadByte();
  Spec = Low32(in.ReadDecimal());
}

StatTransactionPack1& StatTransactionPack1::SetRecordsList(std::span<const TransactionRec> items) {
  CheckRecordCount(static_cast<int64_t>(items.size()), kMaxRecordsUnsigned, "StatTransactionPack1");
  CheckVersion();
  // One copy for the whole block, so its records share a version.
  const uint8_t v = Version;
  Records = EncodeRecords<TransactionRec>(
      items, [v](io::DataOutputX& o, const TransactionRec& r) { WriteTransactionRec(o, r, v); });
  RecordCount = static_cast<int32_t>(items.size());
  return *this;
}

void StatTransactionPack1::CheckVersion() const {
  // Version is a public field that may have changed since construction, hence a check at encoding
  // time.
  if (Version < 2) {
    throw std::invalid_argument(
        fmt::format("StatTransactionPack1: version {} cannot be read back (at least 2)", Version));
  }
}

std::optional<std::vector<TransactionRec>> StatTransactionPack1::GetRecords() const {
  // Tells a block never set from one set with no records, which holds a zero count and gives an
  // empty list.
  if (!Records) return std::nullopt;
  io::DataInputX in(*Records);
  const int64_t n = in.ReadUShort();
  // The minimum body limits the reserve: with 190 bytes left, room is made for at most 10 records,
  // whatever the count says.
  return DecodeRecords<TransactionRec>(in, n, kMinTransactionBody, &ReadTransactionRec);
}

std::string StatTransactionPack1::ToString() const {
  return fmt::format("StatService1 {},records={},spec={},bytes={}", AbstractPack::ToString(),
                     RecordCount, Spec, Records ? Records->size() : 0);
}

}  // namespace vondle::pack

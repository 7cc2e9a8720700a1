/*
 * Encodes a list of records into one block and decodes it again, each on demand. The block is a
 * zero byte, a 16-bit count and the records, held gzipped or plain with a matching flag. Write
 * encodes only when no block is held and GetRecords decodes only when no records are held, so
 * records edited in place reach the wire only after SetRecords encodes them again.
 */
#include "commonlib/lang/pack/open/open_mx_pack.h"

#include <algorithm>

#include <fmt/format.h>

#include "commonlib/io/decode_budget.h"
#include "commonlib/io/decode_error.h"
#include "commonlib/util/compressutil/compressutil.h"

namespace vondle::open {

template <typename Record, int16_t Code>
void OpenMxPackBase<Record, Code>::reset() {
  // Records past the limit stay in the list but not in the block: 40000 records are written as a
  // count of 32767.
  const size_t n = std::min(records.size(), kMaxRecords);
  io::DataOutputX out;
  out.WriteByte(0);
  out.WriteShort(static_cast<int16_t>(n));
  for (size_t i = 0; i < n; ++i) records[i].Write(out);
  if (static_cast<size_t>(out.Size()) > kZipThreshold) {
    compressutil::ZipResult z = compressutil::DoZip(io::ByteSpan(out.ToByteArray()));
    if (z.Ok()) {
      bytes = std::move(z.bytes);
      zip = 1;
      return;
    }
  }
  // Even an empty list leaves a 3-byte block here, so Write does not encode it again.
  bytes = out.TakeBytes();
  zip = 0;
}

template <typename Record, int16_t Code>
std::vector<Record>& OpenMxPackBase<Record, Code>::GetUnpack() {
  if (bytes.empty()) return records;
  io::DecodeBudget budget(static_cast<int64_t>(bytes.size()));
  io::Bytes inflated;
  io::ByteSpan block(bytes);
  if (zip == 1) {
    try {
      if (compressutil::UnZipInto(block, kMaxInflatedBlock, inflated).empty()) {
        io::DecodeBudget::AddInput(static_cast<int64_t>(inflated.size()));
        io::DecodeBudget::Charge(io::ArrayHeap<uint8_t>(inflated.capacity()));
        block = inflated;
      }
    } catch (const io::DecodeError&) {
      // Too large to inflate: decoded as it stands, like any other failure.
    }
  }
  io::DataInputX in(block);
  in.ReadByte();
  // A negative count runs the loop zero times and gives an empty list.
  const int16_t count = in.ReadShort();
  std::vector<Record> out;
  for (int i = 0; i < count; ++i) {
    Record r;
    r.Read(in);
    // Charged before push_back grows the array: at capacity 4 the charge is for 9 records, enough
    // for a doubling to 8.
    if (out.size() == out.capacity()) {
      io::DecodeBudget::Charge(io::ArrayHeap<Record>(2 * out.capacity() + 1));
    }
    out.push_back(std::move(r));
  }
  // Replaced only after the last record is read, so a throw above leaves the old records in place.
  records = std::move(out);
  return records;
}

template <typename Record, int16_t Code>
std::string OpenMxPackBase<Record, Code>::String() const {
  return fmt::format("pack:{} zip:{} bytes:{}",
                     Code == PACK_OPEN_MX_PACK ? "OpenMxPack" : "OpenMxHelpPack", zip,
                     bytes.size());
}

template class OpenMxPackBase<OpenMx, PACK_OPEN_MX_PACK>;
template class OpenMxPackBase<OpenMxHelp, PACK_OPEN_MX_HELP_PACK>;

std::unique_ptr<OpenMxPack> NewOpenMxPack() { return std::make_unique<OpenMxPack>(); }
std::unique_ptr<OpenMxHelpPack> NewOpenMxHelpPack() { return std::make_unique<OpenMxHelpPack>(); }

}  // namespace vondle::open

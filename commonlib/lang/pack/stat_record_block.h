// The record block shared by the statistics packs: a 16-bit record count and
// the record bodies back to back, carried in a Blob beside a Decimal copy of
// the count.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "commonlib/io/data_input_x.h"
#include "commonlib/io/data_output_x.h"
#include "commonlib/io/decode_budget.h"
#include "commonlib/util/hmap/enumer.h"

namespace vondle::pack {

// Largest record count of a block whose count is read unsigned (transaction,
// SQL and HTTP-call records) and signed (error records).
inline constexpr int64_t kMaxRecordsUnsigned = 65535;
inline constexpr int64_t kMaxRecordsSigned = 32767;

// Raises std::length_error when size does not fit the block's count field,
// so that a builder never sends a count that wraps.
inline void CheckRecordCount(int64_t size, int64_t max, const char* pack) {
  if (size < 0 || size > max) {
    throw std::length_error(
        fmt::format("{}: {} records do not fit a block (at most {})", pack, size, max));
  }
}

// Body of a record-block pack: Blob Records (empty when never set), Decimal
// RecordCount.
inline void WriteRecordBlock(io::DataOutputX& out, const std::optional<io::Bytes>& records,
                             int32_t count) {
  if (records) {
    out.WriteBlob(*records);
  } else {
    out.WriteBlob({});
  }
  out.WriteDecimal(count);
}

inline void ReadRecordBlock(io::DataInputX& in, std::optional<io::Bytes>& records, int32_t& count) {
  if (!records) records.emplace();
  in.ReadBlobInto(*records);
  count = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(in.ReadDecimal())));
}

// Writes the count and each record's body; returns the block.
template <typename Rec, typename WriteOne>
io::Bytes EncodeRecords(std::span<const Rec> items, WriteOne write_one) {
  io::DataOutputX out(2 + items.size() * 40);
  out.WriteUShort(static_cast<uint16_t>(items.size()));
  for (const Rec& r : items) write_one(out, r);
  return out.TakeBytes();
}

// The record an enumeration element refers to. Tables hold their records
// behind std::shared_ptr; a null element (what an exhausted enumeration of
// the linked maps yields) raises std::invalid_argument.
template <typename Rec, typename V>
const Rec& RecordOf(const V& v, const char* pack) {
  if constexpr (std::is_convertible_v<const V&, const Rec&>) {
    return v;
  } else {
    if (v == nullptr) {
      throw std::invalid_argument(
          fmt::format("{}: the enumeration holds fewer records than the size given", pack));
    }
    return *v;
  }
}

// Takes exactly `size` elements and writes each record's body behind the
// count. An enumeration that runs out first raises std::invalid_argument:
// HasMoreElements is asked before every element, since an exhausted walk
// over records held by value would yield an all-zero record rather than
// fail (one over pointers yields null, which RecordOf refuses as well).
template <typename Rec, typename V, typename WriteOne>
io::Bytes EncodeEnumerated(int64_t size, hmap::Enumeration<V>& items, WriteOne write_one,
                           const char* pack) {
  io::DataOutputX out(2 + static_cast<size_t>(size) * 40);
  out.WriteUShort(static_cast<uint16_t>(size));
  for (int64_t i = 0; i < size; ++i) {
    if (!items.HasMoreElements()) {
      throw std::invalid_argument(
          fmt::format("{}: the enumeration holds fewer records than the size given", pack));
    }
    const V v = items.NextElement();
    write_one(out, RecordOf<Rec>(v, pack));
  }
  return out.TakeBytes();
}

// Reads `count` bodies from `in`. The reserve is bounded by what the bytes
// left can hold, so a forged count costs no memory; a block that ends early
// raises io::DecodeError from the first read that finds nothing left.
template <typename Rec, typename ReadOne>
std::vector<Rec> DecodeRecords(io::DataInputX& in, int64_t count, size_t min_body,
                               ReadOne read_one) {
  io::DecodeBudget budget(in);
  std::vector<Rec> out;
  const int64_t fit = in.Remaining() / static_cast<int64_t>(min_body);
  const auto room = static_cast<size_t>(std::max<int64_t>(0, std::min(count, fit)));
  io::DecodeBudget::Charge(io::ArrayHeap<Rec>(room));
  out.reserve(room);
  for (int64_t i = 0; i < count; ++i) {
    if (out.size() == out.capacity()) {
      io::DecodeBudget::Charge(io::ArrayHeap<Rec>(2 * out.capacity() + 1));
    }
    out.push_back(read_one(in));
  }
  return out;
}

}  // namespace vondle::pack

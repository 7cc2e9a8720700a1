// StatGeneralPack (0x0910, and 0x0911 with the start time of its data): one
// named statistics table in column form. Every column is a typed list under
// a column name; row i is the i-th element of every column.
//
// The pack keeps the encoded table beside the columns and converts between
// the two only when it must: a built pack is encoded at its first Write and
// writes those same bytes from then on; a read pack keeps its table encoded
// until a caller asks for the columns.
//
// Thread safety: a pack is filled and sent from one thread. Decoding a held
// table (GetDataTable, Get, Iterate), encoding it (Write) and replacing the
// column table (Sort) run under the pack's mutex, so two threads that ask
// for the columns decode them once. A decode that fails leaves the pack as
// it was (columns and bytes).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "commonlib/lang/list/typed_list.h"
#include "commonlib/lang/pack/pack.h"
#include "commonlib/lang/pack/pack_type.h"
#include "commonlib/util/hmap/string_key_linked_map.h"

namespace vondle::pack {

using AnyListPtr = std::shared_ptr<list::AnyList>;
using ColumnTable = hmap::StringKeyLinkedMap<AnyListPtr>;

// The encoded table stays below 2^23 bytes (its size travels in an Int3);
// a table has at most 32767 columns (a signed Short).
inline constexpr int64_t kMaxGeneralTableBytes = (int64_t{1} << 23) - 1;
inline constexpr int64_t kMaxGeneralColumns = 32767;

class StatGeneralPack : public AbstractPack {
 public:
  explicit StatGeneralPack(int16_t pack_type = PACK_STAT_GENERAL);
  StatGeneralPack(const StatGeneralPack&) = delete;
  StatGeneralPack& operator=(const StatGeneralPack&) = delete;

  std::string Id;
  int64_t DataStartTime = 0;  // epoch ms; on the wire unless the type is 0x0910

  int16_t GetPackType() const override { return packType; }
  // Raises std::length_error, before anything is written, for a table that
  // does not fit its size field or column count.
  void Write(io::DataOutputX& out) override;
  // Keeps the table encoded; does not clear the columns.
  void Read(io::DataInputX& in) override;

  // Stores the list under the name (a present name keeps its position).
  void Put(std::string_view name, AnyListPtr list);
  // Decodes a held table, then the column; null when there is none.
  AnyListPtr Get(std::string_view name);
  // Decodes a held table; the column table.
  std::shared_ptr<ColumnTable> GetDataTable();
  bool IsEmpty() const;
  using RowHandler = std::function<void(const std::vector<std::string>& names,
                                        const std::vector<AnyListPtr>& lists, int64_t row)>;
  // Decodes a held table; then handler(names, lists, row) for each row of the
  // first column.
  void Iterate(const RowHandler& handler);
  // Reorder the rows by one column (ties by a second). They work on the
  // columns held now: a read table must be decoded first, and bytes already
  // encoded are not redone.
  void Sort(std::string_view name, bool asc);
  void SortAnyList(std::string_view name1, bool asc1, std::string_view name2, bool asc2);
  std::string ToString() const;

  // The encoded table held (empty when none), and its length.
  const io::Bytes& DataBytes() const { return dataBytes; }
  int32_t DataBytesSize() const { return dataBytesSize; }

 private:
  // Decodes dataBytes into data when a table is held. REQUIRES: lock held.
  void DecodeLocked();
  // The column table as it stands, without decoding.
  std::shared_ptr<ColumnTable> GetColumnsHeld() const;

  io::Bytes dataBytes;
  int32_t dataBytesSize = 0;
  std::shared_ptr<ColumnTable> data;
  mutable std::mutex lock;
  int16_t packType;
};

std::unique_ptr<StatGeneralPack> NewStatGeneralPack();
std::unique_ptr<StatGeneralPack> NewStatGeneralPackType(int16_t t);

// A new table (101 buckets) whose every column is the old column filtered by
// the positions that sorting the named column gives; column order kept. The
// table itself is returned when the column is missing.
std::shared_ptr<ColumnTable> Sort(const std::shared_ptr<ColumnTable>& table, std::string_view name,
                                  bool asc);
// The same, ordered by column name1 and ties by column name2.
std::shared_ptr<ColumnTable> SortAnyList(const std::shared_ptr<ColumnTable>& table,
                                         std::string_view name1, bool asc1, std::string_view name2,
                                         bool asc2);

}  // namespace vondle::pack

/*
 * Keeps a table of named columns in two forms, live lists and encoded bytes, and converts between
 * them on demand under one mutex. Write encodes the columns when no bytes are held; Read stores
 * bytes, and the first call that needs columns decodes them and drops the bytes, so a later Write
 * encodes anew. Sorting builds a fresh table from reordered columns and swaps it in, leaving the
 * old table unchanged for callers that still hold it.
 */
#include "commonlib/lang/pack/stat_general_pack.h"

#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "commonlib/io/decode_budget.h"
#include "commonlib/io/decode_error.h"
#include "commonlib/lang/list/typed_list.h"

namespace vondle::pack {
namespace {

std::shared_ptr<ColumnTable> NewColumnTable() { return hmap::NewStringKeyLinkedMap<AnyListPtr>(); }

// The columns in order, as (name, list) pairs.
std::vector<std::pair<std::string, AnyListPtr>> Columns(const ColumnTable& t) {
  std::vector<std::pair<std::string, AnyListPtr>> out;
  out.reserve(static_cast<size_t>(t.Size()));
  auto e = t.Entries();
  while (e->HasMoreElements()) {
    auto n = e->NextElement();
    if (n) out.emplace_back(n->GetKey(), n->GetValue());
  }
  return out;
}

// Lays the table out as a Short count, then name, type byte and body for each column. DecodeLocked
// reads the same layout.
io::Bytes EncodeTable(const ColumnTable& t) {
  // The count is taken from this snapshot and not from the table, so it matches the columns
  // written below.
  const auto cols = Columns(t);
  // A count of 32768 would turn into -32768 in the signed Short.
  if (static_cast<int64_t>(cols.size()) > kMaxGeneralColumns) {
    throw std::length_error(fmt::format("StatGeneralPack: {} columns, at most {} fit", cols.size(),
                                        kMaxGeneralColumns));
  }
  io::DataOutputX out;
  out.WriteShort(static_cast<int16_t>(cols.size()));
  for (const auto& [name, l] : cols) {
    if (!l)
      throw std::invalid_argument(fmt::format("StatGeneralPack: column {} holds no list", name));
    out.WriteText(name);
    // The type goes before the body because the reader must create the right kind of list before
    // it can read into it.
    out.WriteByte(l->GetType());
    l->Write(out);
  }
  if (out.Size() > kMaxGeneralTableBytes) {
    throw std::length_error(fmt::format("StatGeneralPack: a table of {} bytes, at most {} fit",
                                        out.Size(), kMaxGeneralTableBytes));
  }
  return out.TakeBytes();
}

}  // namespace

// The type is fixed here because it decides whether Write and Read handle a start time after the
// table.
StatGeneralPack::StatGeneralPack(int16_t pack_type) : data(NewColumnTable()), packType(pack_type) {}

std::unique_ptr<StatGeneralPack> NewStatGeneralPack() {
  return std::make_unique<StatGeneralPack>(PACK_STAT_GENERAL);
}

std::unique_ptr<StatGeneralPack> NewStatGeneralPackType(int16_t t) {
  return std::make_unique<StatGeneralPack>(t);
}

void StatGeneralPack::Write(io::DataOutputX& out) {
  std::lock_guard<std::mutex> l(lock);
  // Encoded before any byte goes out, so that a table that does not fit
  // raises with the output untouched.
  if (data->Size() > 0 && dataBytes.empty()) {
    // Bytes already held are sent as they are, so repeated writes do not encode again.
    dataBytes = EncodeTable(*data);
    dataBytesSize = static_cast<int32_t>(dataBytes.size());
  }
  AbstractPack::Write(out);
  out.WriteText(Id);
  // A pack with neither columns nor bytes sends length 0 here.
  out.WriteInt3(dataBytesSize);
  out.WriteBytes(dataBytes);
  // The start time follows the table as a Decimal inside its own Blob. Read makes the same test,
  // so the receiving pack must be built with the matching type before it reads.
  if (packType != PACK_STAT_GENERAL) {
    io::DataOutputX t(9);
    t.WriteDecimal(DataStartTime);
    out.WriteBlob(t.ToByteArray());
  }
}

void StatGeneralPack::Read(io::DataInputX& in) {
  AbstractPack::Read(in);
  in.ReadTextInto(Id);
  const int32_t n = in.ReadInt3();
  // Read into a local first: if this throws, the table held before stays in place, and the mutex
  // is not held during input.
  io::Bytes b = in.ReadBytesExact(n);
  {
    std::lock_guard<std::mutex> l(lock);
    dataBytes = std::move(b);
    dataBytesSize = n;
  }
  if (packType != PACK_STAT_GENERAL) {
    const io::Bytes blob = in.ReadBlob();
    io::DataInputX t(blob);
    DataStartTime = t.ReadDecimal();
  }
}

void StatGeneralPack::DecodeLocked() {
  // An empty held table (what a pack without columns writes) has nothing
  // to decode.
  if (dataBytes.empty()) {
    dataBytesSize = 0;
    return;
  }
  io::DataInputX in(dataBytes);
  io::DecodeBudget budget(in);
  const int16_t c = in.ReadShort();
  // Columns collect here first, so a failure halfway leaves both the column table and the bytes
  // untouched.
  std::vector<std::pair<std::string, AnyListPtr>> cols;
  for (int i = 0; i < c; ++i) {
    std::string name = in.ReadText();
    AnyListPtr l = list::CreateAnyList(in.ReadByte());
    // Held by a shared reference from here on.
    io::DecodeBudget::Charge(io::HeapBlock(16));
    l->Read(in);
    // The growth is charged before emplace_back allocates. A capacity of 4 charges room for 9
    // pairs, and the added 1 makes a capacity of 0 count too.
    if (cols.size() == cols.capacity()) {
      io::DecodeBudget::Charge(
          io::ArrayHeap<std::pair<std::string, AnyListPtr>>(2 * cols.capacity() + 1));
    }
    cols.emplace_back(std::move(name), std::move(l));
  }
  // Committed only now that the whole table has been read.
  for (auto& [name, l] : cols) data->Put(name, std::move(l));
  // Dropping the bytes makes the next decode return at once and lets the next Write encode the
  // columns.
  dataBytes = io::Bytes();
  dataBytesSize = 0;
}

// Changes the columns only and takes no lock; bytes already held are neither decoded nor dropped.
void StatGeneralPack::Put(std::string_view name, AnyListPtr list) {
  data->Put(name, std::move(list));
}

AnyListPtr StatGeneralPack::Get(std::string_view name) {
  std::lock_guard<std::mutex> l(lock);
  DecodeLocked();
  return data->Get(name);
}

std::shared_ptr<ColumnTable> StatGeneralPack::GetDataTable() {
  std::lock_guard<std::mutex> l(lock);
  DecodeLocked();
  return data;
}

// Looks at both forms without decoding, so a pack just read with a table counts as filled.
bool StatGeneralPack::IsEmpty() const {
  std::lock_guard<std::mutex> l(lock);
  return dataBytesSize == 0 && data->Size() == 0;
}

// Names and lists are copied under the lock and the handler runs after its release, so a handler
// may call back into the pack without deadlock.
void StatGeneralPack::Iterate(const RowHandler& handler) {
  std::vector<std::string> names;
  std::vector<AnyListPtr> lists;
  {
    std::lock_guard<std::mutex> l(lock);
    DecodeLocked();
    for (auto& [name, list] : Columns(*data)) {
      names.push_back(std::move(name));
      lists.push_back(std::move(list));
    }
  }
  if (lists.empty() || !lists.front()) return;
  // The first column alone sets the row count; a handler must allow for a later column that is
  // null or shorter.
  const int64_t rows = lists.front()->Size();
  for (int64_t row = 0; row < rows; ++row) handler(names, lists, row);
}

void StatGeneralPack::Sort(std::string_view name, bool asc) {
  // The pack:: prefix is needed because the member Sort hides the free function. Sorting runs
  // outside the mutex, which is taken again for the swap.
  std::shared_ptr<ColumnTable> sorted = pack::Sort(GetColumnsHeld(), name, asc);
  std::lock_guard<std::mutex> l(lock);
  data = std::move(sorted);
}

void StatGeneralPack::SortAnyList(std::string_view name1, bool asc1, std::string_view name2,
                                  bool asc2) {
  std::shared_ptr<ColumnTable> sorted =
      pack::SortAnyList(GetColumnsHeld(), name1, asc1, name2, asc2);
  std::lock_guard<std::mutex> l(lock);
  data = std::move(sorted);
}

// Takes the mutex itself, and std::mutex is not recursive, so call it before locking, as both sort
// methods do.
std::shared_ptr<ColumnTable> StatGeneralPack::GetColumnsHeld() const {
  std::lock_guard<std::mutex> l(lock);
  return data;
}

// Nothing is decoded here: a pack just read shows data=0 beside a non-zero length.
std::string StatGeneralPack::ToString() const {
  std::lock_guard<std::mutex> l(lock);
  return fmt::format("StatGeneralPack {}packType={},data={},length={},bytes={}",
                     AbstractPack::ToString(), packType, data->Size(), dataBytesSize,
                     dataBytes.size());
}

namespace {

// Applies one list of positions to every column so that rows stay together. Keys 30, 10, 20 sorted
// ascending give positions 1, 2, 0, and a column a, b, c becomes b, c, a. A null column stays null
// under its name.
std::shared_ptr<ColumnTable> Rebuild(const ColumnTable& table,
                                     const std::vector<int64_t>& positions) {
  auto out = NewColumnTable();
  for (const auto& [name, l] : Columns(table)) {
    out->Put(name, l ? AnyListPtr(l->Filtering(positions)) : AnyListPtr());
  }
  return out;
}

}  // namespace

std::shared_ptr<ColumnTable> Sort(const std::shared_ptr<ColumnTable>& table, std::string_view name,
                                  bool asc) {
  const AnyListPtr key = table->Get(name);
  if (!key) return table;
  return Rebuild(*table, key->Sorting(asc));
}

std::shared_ptr<ColumnTable> SortAnyList(const std::shared_ptr<ColumnTable>& table,
                                         std::string_view name1, bool asc1, std::string_view name2,
                                         bool asc2) {
  const AnyListPtr key = table->Get(name1);
  const AnyListPtr child = table->Get(name2);
  // The tie-break reads the child at every position of the key column.
  if (!key || !child || child->Size() < key->Size()) return table;
  return Rebuild(*table, key->SortingAnyList(asc1, child.get(), asc2));
}

}  // namespace vondle::pack

/*
 * Nests whole packs inside one pack by handing each entry to ReadPack or WritePack behind a shared
 * count. Read replaces the list and charges its storage to the decode budget.
 */
#include "commonlib/lang/pack/composite_pack.h"

#include "commonlib/io/decode_budget.h"
#include "commonlib/lang/pack/pack_util.h"
#include "commonlib/lang/pack/read_count.h"

namespace vondle::pack {

void CompositePack::Read(io::DataInputX& in) {
  AbstractPack::Read(in);
  const int16_t n = in.ReadShort();
  pack.clear();
  const size_t room = CheckedCount(in, n, kMinPackSize, "pack");
  io::DecodeBudget::Charge(io::ArrayHeap<PackPtr>(room));
  pack.reserve(room);
  for (int i = 0; i < n; ++i) {
    if (pack.size() == pack.capacity()) {
      // Growth is charged before push_back reallocates; the added 1 covers a capacity of 0.
      io::DecodeBudget::Charge(io::ArrayHeap<PackPtr>(2 * pack.capacity() + 1));
    }
    pack.push_back(ReadPack(in));
  }
}

void CompositePack::Write(io::DataOutputX& out) {
  AbstractPack::Write(out);
  // Null entries are skipped, so the count always matches the packs behind it.
  size_t n = 0;
  for (const PackPtr& p : pack) {
    if (p && n < kMaxPacks) ++n;
  }
  out.WriteShort(static_cast<int16_t>(n));
  size_t written = 0;
  for (const PackPtr& p : pack) {
    if (!p) continue;
    // Stops once n packs are out: for A, null, B the count is 2 and both are written.
    if (written++ == n) break;
    WritePack(out, *p);
  }
}

}  // namespace vondle::pack

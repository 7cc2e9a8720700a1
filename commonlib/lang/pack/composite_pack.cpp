#include "commonlib/lang/pack/composite_pack.h"

#include <algorithm>

#include "commonlib/lang/pack/pack_util.h"
#include "commonlib/lang/pack/read_count.h"

namespace vondle::pack {

void CompositePack::Read(io::DataInputX& in) {
  AbstractPack::Read(in);
  const int16_t n = in.ReadShort();
  pack.clear();
  pack.reserve(CheckedCount(in, n, kMinPackSize, "pack"));
  for (int i = 0; i < n; ++i) pack.push_back(ReadPack(in));
}

void CompositePack::Write(io::DataOutputX& out) {
  AbstractPack::Write(out);
  const size_t n = std::min(pack.size(), kMaxPacks);
  out.WriteShort(static_cast<int16_t>(n));
  for (size_t i = 0; i < n; ++i) WritePack(out, *pack[i]);
}

}  // namespace vondle::pack

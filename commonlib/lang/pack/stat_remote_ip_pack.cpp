#include "commonlib/lang/pack/stat_remote_ip_pack.h"

#include <vector>

namespace vondle::pack {

void WriteKeyCountTable(io::DataOutputX& out, const hmap::IntIntLinkedMap& t) {
  // One walk gives both the count and the pairs, so they always agree.
  std::vector<std::pair<int32_t, int32_t>> pairs;
  pairs.reserve(static_cast<size_t>(t.Size()));
  auto e = t.Entries();
  while (e->HasMoreElements()) {
    if (auto n = e->NextElement()) pairs.emplace_back(n->GetKey(), n->GetValue());
  }
  out.WriteDecimal(static_cast<int64_t>(pairs.size()));
  for (const auto& [k, v] : pairs) out.WriteInt(k).WriteInt(v);
}

void ReadKeyCountTable(io::DataInputX& in, hmap::IntIntLinkedMap& t) {
  const int64_t n = in.ReadDecimal();
  // Each pair that reads whole takes eight bytes; the loop ends with the
  // input at the latest.
  for (int64_t i = 0; i < n; ++i) {
    const int32_t k = in.ReadInt();
    const int32_t v = in.ReadInt();
    t.Put(k, v);
  }
}

}  // namespace vondle::pack

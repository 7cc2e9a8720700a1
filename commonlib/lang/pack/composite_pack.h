// CompositePack: a list of packs carried without compression.
//
// Body: Short n; n packs, each as WritePack writes it. The count is a signed
// 16-bit number, so a writer sends at most the first 32767 packs (null
// entries are skipped). Nested
// containers are bounded by ReadPack (kMaxPackNesting).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "commonlib/lang/pack/pack.h"
#include "commonlib/lang/pack/pack_type.h"

namespace vondle::pack {

class CompositePack final : public AbstractPack {
 public:
  static constexpr size_t kMaxPacks = 32767;

  std::vector<PackPtr> pack;

  int16_t GetPackType() const override { return PACK_COMPOSITE; }
  void Read(io::DataInputX& in) override;
  void Write(io::DataOutputX& out) override;
};

inline std::unique_ptr<CompositePack> NewCompositePack() {
  return std::make_unique<CompositePack>();
}

}  // namespace vondle::pack

// ActiveStackPack: one snapshot of the call stack of a running transaction.
//
// Body: byte version (1); Long Seq; Long ProfileSeq; Int Service;
// Int CallStackHash; int array CallStack; Decimal Elapsed. The older form
// (version 0) has no Elapsed.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "commonlib/lang/pack/pack.h"
#include "commonlib/lang/pack/pack_type.h"

namespace vondle::pack {

class ActiveStackPack final : public AbstractPack {
 public:
  int64_t Seq = 0;                 // id of this snapshot, random bits from the builder
  int64_t ProfileSeq = 0;          // the running transaction's profile id
  int32_t Service = 0;             // hash of its service name
  std::vector<int32_t> CallStack;  // hashes of the stack lines, one per frame
  int32_t CallStackHash = 0;       // exclusive-or of all CallStack entries
  int32_t Elapsed = 0;             // ms from the transaction's start to the snapshot

  int16_t GetPackType() const override { return PACK_ACTIVESTACK_1; }
  void Read(io::DataInputX& in) override;
  void Write(io::DataOutputX& out) override;
};

inline std::unique_ptr<ActiveStackPack> NewActiveStackPack() {
  return std::make_unique<ActiveStackPack>();
}

}  // namespace vondle::pack

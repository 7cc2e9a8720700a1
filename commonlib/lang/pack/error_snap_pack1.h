// ErrorSnapPack1: the steps and error stack captured at the first occurrence
// of an error in a statistics period.
//
// Body: Long Seq; Blob Profile; Blob Stack; byte AppendType;
// Decimal AppendHash.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "commonlib/io/bytes.h"
#include "commonlib/lang/pack/pack.h"
#include "commonlib/lang/pack/pack_type.h"
#include "commonlib/lang/step/step.h"

namespace vondle::pack {

class ErrorSnapPack1 final : public AbstractPack {
 public:
  int64_t Seq = 0;    // the error statistics record keeps it as its SnapSeq
  io::Bytes Profile;  // serialised steps up to the error
  io::Bytes Stack;    // the error's stack as an int array of line hashes
  uint8_t AppendType = 0;
  int32_t AppendHash = 0;

  int16_t GetPackType() const override { return PACK_ERROR_SNAP_1; }
  void Read(io::DataInputX& in) override;
  void Write(io::DataOutputX& out) override;

  void SetProfile(std::span<const step::StepPtr> steps) { Profile = step::ToBytesStep(steps); }
  void SetProfile(std::span<const step::Step* const> steps) { Profile = step::ToBytesStep(steps); }
  // Stack = the int array form (a Short count, then 4 bytes per entry).
  void SetStack(std::span<const int32_t> stack);
};

inline std::unique_ptr<ErrorSnapPack1> NewErrorSnapPack1() {
  return std::make_unique<ErrorSnapPack1>();
}

}  // namespace vondle::pack

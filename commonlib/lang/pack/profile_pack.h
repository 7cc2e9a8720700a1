// ProfilePack: a finished transaction's summary and its steps;
// ProfileStepSplitPack: a chunk of the steps of a long profile, sent apart.
//
// ProfilePack body: the TxRecord (version byte 10, then its Blob); Blob Steps.
// ProfileStepSplitPack body: byte 0; Long Txid; Decimal Inx; Blob Steps.
// The steps travel as raw bytes and are not parsed on reading.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "commonlib/io/bytes.h"
#include "commonlib/lang/pack/pack.h"
#include "commonlib/lang/pack/pack_type.h"
#include "commonlib/lang/service/tx_record.h"
#include "commonlib/lang/step/step.h"

namespace vondle::pack {

class ProfilePack final : public AbstractPack {
 public:
  service::TxRecord Transaction;
  io::Bytes Steps;  // the serialised step list

  int16_t GetPackType() const override { return PACK_PROFILE; }
  // A TxRecord version below 10 raises io::DecodeError "not supported
  // version TxRecord".
  void Read(io::DataInputX& in) override;
  void Write(io::DataOutputX& out) override;

  void SetProfile(std::span<const step::StepPtr> steps);
  void SetProfile(std::span<const step::Step* const> steps);
};

class ProfileStepSplitPack final : public AbstractPack {
 public:
  int64_t Txid = 0;  // Txid of the transaction whose steps these are
  int64_t Inx = 0;   // index of the chunk
  io::Bytes Steps;

  int16_t GetPackType() const override { return PACK_PROFILE_STEP_SPLIT; }
  void Read(io::DataInputX& in) override;
  void Write(io::DataOutputX& out) override;

  ProfileStepSplitPack& SetProfile(std::span<const step::StepPtr> steps);
  ProfileStepSplitPack& SetProfile(std::span<const step::Step* const> steps);
};

inline std::unique_ptr<ProfilePack> NewProfilePack() { return std::make_unique<ProfilePack>(); }
inline std::unique_ptr<ProfileStepSplitPack> NewProfileStepSplitPack() {
  return std::make_unique<ProfileStepSplitPack>();
}

}  // namespace vondle::pack

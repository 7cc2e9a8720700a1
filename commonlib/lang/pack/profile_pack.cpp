/*
 * Reads and writes two packs that carry a step list as an opaque blob. SetProfile serialises the
 * steps at once through a buffer reused per thread, so steps changed afterwards do not alter the
 * pack until it is called again.
 */
#include "commonlib/lang/pack/profile_pack.h"

namespace vondle::pack {
namespace {

// 1 MiB: a scratch buffer whose capacity is larger is dropped after use, a smaller one is kept for
// the next call.
constexpr size_t kMaxKeptScratch = 1 << 20;

// Replaces dst with the step list, reusing its capacity.
template <typename Span>
void StepsInto(io::Bytes& dst, Span steps) {
  thread_local io::DataOutputX out;
  // The buffer still holds the previous call's steps, which would otherwise come first in this
  // list.
  out.Clear();
  step::ToBytesStepInto(out, steps);
  // Copied rather than moved, so that the scratch buffer keeps its capacity.
  dst.assign(out.ToByteArray().begin(), out.ToByteArray().end());
  // One huge profile must not pin its buffer to the thread for good.
  if (out.ToByteArray().capacity() > kMaxKeptScratch) out = io::DataOutputX();
}

}  // namespace

void ProfilePack::Read(io::DataInputX& in) {
  AbstractPack::Read(in);
  // Resets the record before it is filled, so no value from an earlier read stays behind.
  Transaction.Clear();
  Transaction.Read(in);
  in.ReadBlobInto(Steps);
}

void ProfilePack::Write(io::DataOutputX& out) {
  AbstractPack::Write(out);
  Transaction.Write(out);
  out.WriteBlob(Steps);
}

void ProfilePack::SetProfile(std::span<const step::StepPtr> steps) { StepsInto(Steps, steps); }
void ProfilePack::SetProfile(std::span<const step::Step* const> steps) { StepsInto(Steps, steps); }

void ProfileStepSplitPack::Read(io::DataInputX& in) {
  AbstractPack::Read(in);
  in.ReadByte();  // layout byte, 0 from writers; ignored
  Txid = in.ReadLong();
  Inx = in.ReadDecimal();
  in.ReadBlobInto(Steps);
}

void ProfileStepSplitPack::Write(io::DataOutputX& out) {
  AbstractPack::Write(out);
  out.WriteByte(0).WriteLong(Txid).WriteDecimal(Inx).WriteBlob(Steps);
}

ProfileStepSplitPack& ProfileStepSplitPack::SetProfile(std::span<const step::StepPtr> steps) {
  StepsInto(Steps, steps);
  return *this;
}
ProfileStepSplitPack& ProfileStepSplitPack::SetProfile(std::span<const step::Step* const> steps) {
  StepsInto(Steps, steps);
  return *this;
}

}  // namespace vondle::pack

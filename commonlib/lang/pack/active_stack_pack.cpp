/*
 * Moves one call-stack snapshot to and from the wire behind the common pack header, with Read and
 * Write keeping the same field order.
 */
#include "commonlib/lang/pack/active_stack_pack.h"

namespace vondle::pack {

void ActiveStackPack::Read(io::DataInputX& in) {
  AbstractPack::Read(in);
  const uint8_t version = in.ReadByte();
  Seq = in.ReadLong();
  ProfileSeq = in.ReadLong();
  Service = in.ReadInt();
  CallStackHash = in.ReadInt();
  CallStack = in.ReadIntArray();
  // Version 0 ends after the array, so Elapsed then keeps its earlier value.
  if (version != 0) Elapsed = static_cast<int32_t>(in.ReadDecimal());
}

void ActiveStackPack::Write(io::DataOutputX& out) {
  AbstractPack::Write(out);
  out.WriteByte(1).WriteLong(Seq).WriteLong(ProfileSeq).WriteInt(Service).WriteInt(CallStackHash);
  out.WriteIntArray(CallStack);
  out.WriteDecimal(Elapsed);
}

}  // namespace vondle::pack

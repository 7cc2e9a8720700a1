/*
 * Encodes and decodes a captured error in one fixed field order, which Read and Write must share,
 * since the body carries no field names to resynchronise on.
 */
#include "commonlib/lang/pack/error_snap_pack1.h"

namespace vondle::pack {

void ErrorSnapPack1::Read(io::DataInputX& in) {
  AbstractPack::Read(in);
  Seq = in.ReadLong();
  in.ReadBlobInto(Profile);
  in.ReadBlobInto(Stack);
  AppendType = in.ReadByte();
  AppendHash = static_cast<int32_t>(in.ReadDecimal());
}

void ErrorSnapPack1::Write(io::DataOutputX& out) {
  AbstractPack::Write(out);
  out.WriteLong(Seq)
      .WriteBlob(Profile)
      .WriteBlob(Stack)
      .WriteByte(AppendType)
      .WriteDecimal(AppendHash);
}

void ErrorSnapPack1::SetStack(std::span<const int32_t> stack) {
  // Reserves the exact encoded size: three hashes take 2 + 4 * 3 = 14 bytes.
  io::DataOutputX out(2 + 4 * stack.size());
  out.WriteIntArray(stack);
  Stack = out.TakeBytes();
}

}  // namespace vondle::pack

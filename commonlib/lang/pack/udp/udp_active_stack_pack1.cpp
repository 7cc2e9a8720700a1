/*
 * Read and Write both run the base class's part first and then move one text; they must keep the
 * same order for a written body to read back.
 */
#include "commonlib/lang/pack/udp/udp_active_stack_pack1.h"

namespace vondle::udp {

void UdpActiveStackPack1::Read(io::DataInputX& in) {
  AbstractPack::Read(in);
  in.ReadTextShortLengthInto(Stack);
}

void UdpActiveStackPack1::Write(io::DataOutputX& out) {
  AbstractPack::Write(out);
  out.WriteTextShortLength(Stack);
}

void UdpActiveStackPack1::Clear() noexcept {
  AbstractPack::Clear();
  ResetText(Stack);
  Flush = false;
}

std::string UdpActiveStackPack1::ToString() const {
  std::string s = AbstractPack::ToString();
  s += ",data=";
  s += Stack;
  return s;
}

}  // namespace vondle::udp

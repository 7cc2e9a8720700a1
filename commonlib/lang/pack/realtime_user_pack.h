// RealtimeUserPack (0x0F00): the serialised distinct-user sketch of one
// interval (the bytes of a HyperLogLog), carried as one Blob.
#pragma once

#include <cstdint>
#include <string>

#include "commonlib/lang/pack/pack.h"
#include "commonlib/lang/pack/pack_type.h"

namespace vondle::pack {

class RealtimeUserPack : public AbstractPack {
 public:
  io::Bytes Logbits;

  int16_t GetPackType() const override { return PACK_REALTIME_USER; }
  void Write(io::DataOutputX& out) override {
    AbstractPack::Write(out);
    out.WriteBlob(Logbits);
  }
  void Read(io::DataInputX& in) override {
    AbstractPack::Read(in);
    in.ReadBlobInto(Logbits);
  }
  std::string ToString() const { return AbstractPack::ToString(); }
};

inline RealtimeUserPack NewRealtimeUserPack() { return RealtimeUserPack(); }

}  // namespace vondle::pack

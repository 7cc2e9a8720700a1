// The body that the message pack (code 11) and the secure-message pack
// (code 13) share after the head: Hash, Value, Desc. The writer cuts Hash and
// Desc to the given limits (0: whole).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "commonlib/lang/pack/udp/abstract_pack.h"
#include "commonlib/lang/pack/udp/number_text.h"

namespace vondle::udp {

template <uint8_t Code, size_t HashLimit, size_t DescLimit>
class MessagePackBase : public AbstractPack {
 public:
  static constexpr uint8_t kPackType = Code;

  std::string Hash;
  std::string Value;
  std::string Desc;

  void Clear() noexcept override {
    AbstractPack::Clear();
    ResetText(Hash);
    ResetText(Value);
    ResetText(Desc);
    Flush = false;
  }
  uint8_t GetPackType() const override { return kPackType; }
  void Process() override {}  // nothing to derive
  void Read(io::DataInputX& in) override {
    AbstractPack::Read(in);
    BodyReader r(in);
    Body(r);
  }
  void Write(io::DataOutputX& out) override {
    AbstractPack::Write(out);
    BodyWriter w(out);
    Body(w);
  }
  std::string ToString() const override {
    std::string s = AbstractPack::ToString();
    s += ",hash=";
    s += Hash;
    s += ",value=";
    s += Value;
    s += ",desc=";
    s += Desc;
    return s;
  }

 private:
  template <class F>
  void Body(F& f) {
    f.Text(Hash, HashLimit);
    f.Text(Value);
    f.Text(Desc, DescLimit);
  }
};

}  // namespace vondle::udp

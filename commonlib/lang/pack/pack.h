// The server pack contract and its common header.
//
// A serialised pack is its 16-bit type code followed by what Write produces:
// the header, then the body. WritePack writes the code; a pack's Read and
// Write begin at the header.
//
// Thread safety: packs carry no lock. A pack is built, filled and serialised
// by one thread at a time; once handed to another thread (a send queue, a
// container) its former owner does not change it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "commonlib/io/data_input_x.h"
#include "commonlib/io/data_output_x.h"

namespace vondle::pack {

class Pack {
 public:
  virtual ~Pack() = default;

  virtual int64_t GetPCODE() const = 0;
  virtual int16_t GetPackType() const = 0;
  virtual int64_t GetTime() const = 0;
  // Reads the header, then the body. Raises io::DecodeError on bad input.
  // Untrusted bytes go through ReadPack/ToPack, which bound the memory a
  // decode may take (io::DecodeBudget); a direct call runs under the budget
  // of the caller's decode, or none.
  virtual void Read(io::DataInputX& in) = 0;
  virtual void SetOID(int32_t oid) = 0;
  virtual void SetOKIND(int32_t okind) = 0;
  virtual void SetONODE(int32_t onode) = 0;
  virtual void SetPCODE(int64_t pcode) = 0;
  virtual void SetTime(int64_t time) = 0;
  // Writes the header, then the body. Non-const: some packs keep the encoded
  // form they produce so that a pack written twice writes the same bytes.
  virtual void Write(io::DataOutputX& out) = 0;
};

using PackPtr = std::unique_ptr<Pack>;

// The common header embedded in (the base of) nearly every pack.
class AbstractPack : public Pack {
 public:
  int64_t Pcode = 0;
  int32_t Oid = 0;
  int32_t Okind = 0;
  int32_t Onode = 0;
  int64_t Time = 0;

  int64_t GetPCODE() const override { return Pcode; }
  int64_t GetTime() const override { return Time; }
  void SetOID(int32_t oid) override { Oid = oid; }
  void SetOKIND(int32_t okind) override { Okind = okind; }
  void SetONODE(int32_t onode) override { Onode = onode; }
  void SetPCODE(int64_t pcode) override { Pcode = pcode; }
  void SetTime(int64_t time) override { Time = time; }

  // The header alone: the short form when Okind and Onode are both 0,
  // otherwise the long form behind the marker byte 9.
  void Read(io::DataInputX& in) override;
  void Write(io::DataOutputX& out) override;
  std::string ToString() const;
};

}  // namespace vondle::pack

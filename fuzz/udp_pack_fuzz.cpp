// ToPack for every profiler pack type over a range of versions, then the
// writer: what a read pack writes must read back, to the last byte, and
// write the same bytes again (reader and writer symmetric in every family).
//
// Input: [type code][version selector][4 version bytes if selected][body]
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "commonlib/io/decode_error.h"
#include "commonlib/lang/pack/udp/udp_pack.h"

namespace {

using vondle::udp::UdpPackPtr;

// Every family boundary and layout threshold, with its neighbours.
constexpr int32_t kVersions[] = {-1,    0,     10100, 10101, 10102, 10103, 10104, 10105, 10106,
                                 10107, 10108, 10109, 10110, 10111, 10112, 20000, 20001, 20101,
                                 20102, 20103, 20104, 20105, 20106, 30000, 30001, 30101, 30102,
                                 30103, 40000, 40001, 50000, 50001, 50099, 50100, 50101, 60000,
                                 60001, 60100, 60101, 60102, 60200};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t type = data[0];  // codes without a pack type raise the fault
  int32_t ver;
  size_t off = 2;
  const size_t nver = sizeof(kVersions) / sizeof(kVersions[0]);
  if (data[1] < nver) {
    ver = kVersions[data[1]];
  } else {
    if (size < 6) return 0;
    uint32_t u = 0;
    for (int i = 0; i < 4; ++i) u = u << 8 | data[2 + i];
    ver = static_cast<int32_t>(u);
    off = 6;
  }
  vondle::io::ByteSpan body(data + off, size - off);
  UdpPackPtr p;
  try {
    p = vondle::udp::ToPack(type, ver, body);
  } catch (const vondle::io::DecodeError&) {
    return 0;
  }
  (void)p->ToString();
  vondle::io::DataOutputX first;
  p->Write(first);
  // Read back without Process (which may rewrite fields: masking, marks).
  UdpPackPtr q = vondle::udp::CreatePack(type, ver);
  vondle::io::DataInputX in(first.ToByteArray());
  q->Read(in);
  if (in.Remaining() != 0) std::abort();
  vondle::io::DataOutputX second;
  q->Write(second);
  if (first.ToByteArray() != second.ToByteArray()) std::abort();
  vondle::udp::ClosePack(std::move(p));
  vondle::udp::ClosePack(std::move(q));
  return 0;
}

// Builds profiler datagrams for the dispatcher tests: items (type, version,
// length, body) with bodies written by the packs' own writers or as plain
// short-length texts.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "commonlib/io/data_output_x.h"
#include "commonlib/lang/pack/udp/abstract_pack.h"
#include "commonlib/lang/pack/udp/udp_pack.h"

namespace vondle::testing {

using Bytes = std::vector<uint8_t>;

inline void PutBe32(Bytes& b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
}

// One item whose length field says `len` (the body's size unless given).
inline Bytes Item(uint8_t type, int32_t ver, const Bytes& body, int64_t len = -1) {
  Bytes b;
  b.push_back(type);
  PutBe32(b, static_cast<uint32_t>(ver));
  PutBe32(b, static_cast<uint32_t>(len < 0 ? static_cast<int64_t>(body.size()) : len));
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The body of a transaction pack of `type` with id `txid`, written by the
// pack's own writer at `ver`.
inline Bytes TxBody(uint8_t type, int64_t txid, int32_t ver = udp::UDP_PACK_VERSION) {
  udp::UdpPackPtr p = udp::CreatePack(type, ver);
  static_cast<udp::AbstractPack*>(p.get())->Txid = txid;
  io::DataOutputX out;
  p->Write(out);
  return out.TakeBytes();
}

inline Bytes TxItem(uint8_t type, int64_t txid, int32_t ver = udp::UDP_PACK_VERSION) {
  return Item(type, ver, TxBody(type, txid, ver));
}

// Short-length texts back to back (the reply bodies).
inline Bytes Texts(std::initializer_list<std::string_view> texts) {
  io::DataOutputX out;
  for (std::string_view t : texts) out.WriteTextShortLength(t);
  return out.TakeBytes();
}

inline Bytes TextItem(uint8_t type, std::initializer_list<std::string_view> texts) {
  return Item(type, udp::UDP_PACK_VERSION, Texts(texts));
}

}  // namespace vondle::testing

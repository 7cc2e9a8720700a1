// Creating packs from their type codes, and packs to bytes and back.
#pragma once

#include <cstdint>
#include <string_view>

#include "commonlib/io/bytes.h"
#include "commonlib/lang/pack/pack.h"
#include "commonlib/lang/pack/pack_type.h"

namespace vondle::pack {

// Packs inside packs (containers) nest at most this deep; deeper input
// raises io::DecodeError.
inline constexpr int kMaxPackNesting = 8;

// A new empty pack for a code the agent reads; null for every other code.
PackPtr CreatePack(int16_t code);
io::DataOutputX& WritePack(io::DataOutputX& out, Pack& p);
// Reads a code and the pack behind it. An unknown code, bad bytes or packs
// nested deeper than kMaxPackNesting raise io::DecodeError. A decode of its
// own unless one is under way on this thread (the packs of a container join
// it): what it allocates is bounded per input byte (io::DecodeBudget), and
// input that would need more raises io::DecodeError.
PackPtr ReadPack(io::DataInputX& in);
io::Bytes ToBytesPack(Pack& p);
PackPtr ToPack(io::ByteSpan b);
// ToBytesPack filled with zero bytes up to a multiple of block_len.
io::Bytes ToBytesPackECB(Pack& p, int64_t block_len);
std::string_view GetPackTypeString(int16_t code);

}  // namespace vondle::pack

// IPv4 addresses as 32-bit integers, 4 bytes and dotted text, and the host's
// own address list.
//
// All functions may be called from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "commonlib/io/bytes.h"

namespace vondle::iputil {

// Dotted decimal of the first 4 bytes; "0.0.0.0" for an empty array. Raises
// io::DecodeError for a non-empty array of fewer than 4 bytes.
std::string ToString(io::ByteSpan ip);
// The address whose bytes are the integer's, most significant first
// (10.1.2.3 is 0x0A010203).
std::string ToStringFrInt(int32_t ip);
inline std::string ToStringInt(int32_t ip) { return ToStringFrInt(ip); }

// 4 bytes of a dotted text: exactly four pieces, each a decimal integer
// (optional sign) of which the low 8 bits are kept; a piece that is not a
// number gives 0, and a text that is not four pieces gives 4 zero bytes.
io::Bytes ToBytes(std::string_view ip);

// The first 4 bytes as a big-endian integer; 0 for an empty array. Raises
// io::DecodeError for a non-empty array of fewer than 4 bytes.
int32_t ToInt(io::ByteSpan ip);

// Every address of every interface that is up, loopback addresses left out,
// IPv4 and IPv6 alike, in the order the system lists the interfaces, joined
// by ","; empty text when the interfaces cannot be listed.
std::string GetIPsToString();

}  // namespace vondle::iputil

// gzip of pack payloads and of the batched containers of the server link.
//
// DoZip writes one gzip member (DEFLATE at the default level). UnZip reads a
// gzip stream of one or more members to its end. Both report a failure in the
// result's `err` and raise nothing, with one exception: the inflated bytes
// come from the network or from other processes, so UnZip stops at a
// caller-given limit and raises io::DecodeError once the plain bytes would
// exceed it.
//
// Thread safety: every function may be called from any thread. Each thread
// keeps one deflate and one inflate stream that are reset between calls, so
// repeated calls on one thread allocate only their output.
#pragma once

#include <cstddef>
#include <string>

#include "commonlib/io/bytes.h"

namespace vondle::compressutil {

struct ZipResult {
  io::Bytes bytes;
  std::string err;  // empty on success
  bool Ok() const { return err.empty(); }
};

// The error of DoZip for an absent input.
inline constexpr const char* kNilInputError = "error input data is nil ";

ZipResult DoZip(io::ByteSpan data);
// An absent input (nullptr), as opposed to an empty one, gives kNilInputError.
ZipResult DoZip(const io::Bytes* data);

// Replaces `out` with the gzip member of `data`, reusing its capacity.
// Returns the error text, empty on success.
std::string DoZipInto(io::ByteSpan data, io::Bytes& out);

// Inflates every member of `data`. A bad or missing header, bad data, a
// failing checksum or a truncated stream give empty bytes and the error.
// Raises io::DecodeError when the plain bytes exceed `limit`.
ZipResult UnZip(io::ByteSpan data, size_t limit);
ZipResult UnZip(const io::Bytes* data, size_t limit);

// As UnZip, into `out` (its capacity reused); returns the error text. `out`
// is empty on error and unspecified when the limit fault is raised.
std::string UnZipInto(io::ByteSpan data, size_t limit, io::Bytes& out);

}  // namespace vondle::compressutil

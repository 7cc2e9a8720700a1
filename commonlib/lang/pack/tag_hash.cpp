#include "commonlib/lang/pack/tag_hash.h"

#include "commonlib/io/decode_budget.h"
#include "commonlib/util/hash/hash.h"

namespace vondle::pack {
namespace {

// Encoding scratch of the writing thread, so that steady-state writes
// allocate nothing. Never used re-entrantly: encoding a map writes no pack.
io::DataOutputX& Scratch() {
  thread_local io::DataOutputX scratch(256);
  scratch.Clear();
  return scratch;
}

constexpr size_t kKeepScratchBytes = 64 * 1024;

void Trim(io::DataOutputX& scratch) {
  if (scratch.ToByteArray().capacity() > kKeepScratchBytes) scratch = io::DataOutputX(256);
}

}  // namespace

void TagHashKeeper::Set(int64_t h, const value::MapValue& tags) {
  io::DataOutputX& s = Scratch();
  value::WriteMapValue(s, tags);
  // Set by a pack's Read: the copy is part of the decode.
  io::DecodeBudget::Charge(io::ArrayHeap<uint8_t>(s.ToByteArray().size()));
  encoded_.assign(s.ToByteArray().begin(), s.ToByteArray().end());
  known_ = true;
  hash_ = h;
  Trim(s);
}

io::Bytes TagHashKeeper::Compute(const value::MapValue& tags) {
  io::DataOutputX out;
  value::WriteMapValue(out, tags);
  encoded_ = out.ToByteArray();
  known_ = true;
  hash_ = hash::Hash64(encoded_);
  return out.TakeBytes();
}

void TagHashKeeper::Write(io::DataOutputX& out, const value::MapValue& tags) {
  io::DataOutputX& s = Scratch();
  value::WriteMapValue(s, tags);
  const io::Bytes& now = s.ToByteArray();
  const bool empty = tags.IsEmpty();
  if (!known_ || now != encoded_) {
    hash_ = empty ? 0 : hash::Hash64(now);
    encoded_.assign(now.begin(), now.end());
    known_ = true;
  } else if (hash_ == 0 && !empty) {
    hash_ = hash::Hash64(now);
  }
  out.WriteDecimal(hash_);
  out.WriteBytes(now);
  Trim(s);
}

}  // namespace vondle::pack

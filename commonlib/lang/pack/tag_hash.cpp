#include "commonlib/lang/pack/tag_hash.h"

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
  fp_ = hash::Hash64(s.ToByteArray());
  fp_valid_ = true;
  hash_ = h;
  Trim(s);
}

io::Bytes TagHashKeeper::Compute(const value::MapValue& tags) {
  io::DataOutputX out;
  value::WriteMapValue(out, tags);
  fp_ = hash::Hash64(out.ToByteArray());
  fp_valid_ = true;
  hash_ = fp_;
  return out.TakeBytes();
}

void TagHashKeeper::Write(io::DataOutputX& out, const value::MapValue& tags) {
  io::DataOutputX& s = Scratch();
  value::WriteMapValue(s, tags);
  const int64_t fp = hash::Hash64(s.ToByteArray());
  const bool empty = tags.IsEmpty();
  if (!fp_valid_ || fp != fp_) {
    hash_ = empty ? 0 : fp;
    fp_ = fp;
    fp_valid_ = true;
  } else if (hash_ == 0 && !empty) {
    hash_ = fp;
  }
  out.WriteDecimal(hash_);
  out.WriteBytes(s.ToByteArray());
  Trim(s);
}

}  // namespace vondle::pack

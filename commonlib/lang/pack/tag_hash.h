// The tag hash of the tagged and log-sink packs: Hash64 of the tags exactly
// as they travel (code byte 80, then the map body).
//
// A pack keeps its hash (the one it computed, read or was given) only while
// its tags stay as they were when the hash was taken: the keeper remembers
// the encoded tags and, on every write, takes a new hash when the tags
// encode differently in any way (whatever changed them). So the hash a pack sends
// always belongs to the tags it sends, while a pack read from the wire and
// forwarded unchanged keeps the hash it carried.
//
// Thread safety: none; the keeper belongs to its pack.
#pragma once

#include <cstdint>

#include "commonlib/io/bytes.h"
#include "commonlib/io/data_output_x.h"
#include "commonlib/lang/value/map_value.h"

namespace vondle::pack {

class TagHashKeeper {
 public:
  int64_t Get() const noexcept { return hash_; }
  // Takes `h` as the hash of the current `tags` (read from the wire, or a
  // hash of the builder's own).
  void Set(int64_t h, const value::MapValue& tags);
  // Forgets the hash; the next write computes it from the tags.
  void Reset() noexcept {
    hash_ = 0;
    known_ = false;
  }
  // Computes and keeps the hash of `tags`, and returns their encoded bytes.
  io::Bytes Compute(const value::MapValue& tags);
  // Writes the Decimal hash, then the tags (code byte included), refreshing
  // the hash first when the tags changed since it was taken. A pack without
  // tags sends 0 unless it was given another hash for them.
  void Write(io::DataOutputX& out, const value::MapValue& tags);

 private:
  int64_t hash_ = 0;
  io::Bytes encoded_;  // the tags as encoded when hash_ was taken
  bool known_ = false;
};

}  // namespace vondle::pack

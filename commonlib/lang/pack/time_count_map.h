// The per-key breakdowns (SQL, HTTP calls) of the transaction and service
// records: an IntKeyMap of TimeCount, written in the map's walk order.
#pragma once

#include <cstdint>
#include <memory>

#include "commonlib/io/data_input_x.h"
#include "commonlib/io/data_output_x.h"
#include "commonlib/lang/pack/time_count.h"
#include "commonlib/util/hmap/int_key_map.h"

namespace vondle::pack {

using TimeCountMap = hmap::IntKeyMap<std::shared_ptr<TimeCount>>;

inline int64_t TimeCountMapSize(const TimeCountMap& m) { return m.Size(); }

// Merges `other` into `into`: nothing for an absent or empty other; a new map
// (capacity the other's size, load factor 1) of copies when `into` is
// absent; otherwise each key's counts are added, and keys new to `into` get
// a copy. No TimeCount is ever shared between the two. A null value raises
// std::invalid_argument.
void MergeTimeCountMap(std::shared_ptr<TimeCountMap>& into, const TimeCountMap* other);

// Decimal count n, then n times (Int key, TimeCount body); absent is count 0.
void WriteTimeCountMap(io::DataOutputX& out, const TimeCountMap* m);
// Null for a count of 0 or less. The initial capacity is the count, bounded
// by what the bytes left can hold.
std::shared_ptr<TimeCountMap> ReadTimeCountMap(io::DataInputX& in);

}  // namespace vondle::pack

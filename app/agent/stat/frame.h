// What the statistics tables share: the wrapping sums, and sending a
// period's records in packs small enough for their record blocks.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <utility>

#include "app/agent/data/sink.h"
#include "commonlib/lang/pack/stat_arith.h"
#include "commonlib/util/hmap/enumer.h"

namespace vondle::stat {

using pack::WrapAdd;

// Sends `total` records taken from `records` in packs of at most
// `per_pack` each: make() gives an empty pack with its fields set, which is
// filled by SetRecords and handed to the sink. A record block counts its
// records in 16 bits, so a larger table (an unbounded or raised bound) goes
// out in several packs instead of one that its encoder would refuse.
template <class V, class Make>
void SendRecordPacks(data::Sink& sink, int64_t total, hmap::Enumeration<V>& records,
                     int64_t per_pack, Make&& make) {
  while (total > 0) {
    const int64_t n = std::min(total, per_pack);
    auto p = make();
    p->SetRecords(n, records);
    sink.Send(std::move(p));
    total -= n;
  }
}

}  // namespace vondle::stat

/*
 * Merges, writes and reads maps of TimeCount by key. Merging and writing first take the entries
 * out through EntriesOf, which refuses a null value, so a bad map is found before the target map
 * or the output is touched. Reading charges the decode budget ahead of the map and of each entry.
 */
#include "commonlib/lang/pack/time_count_map.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

#include "commonlib/io/decode_budget.h"

namespace vondle::pack {
namespace {

// Int key and three one-byte Decimals: the shortest entry that reads whole.
constexpr int64_t kMinEntry = 7;

std::vector<TimeCountMap::Entry> EntriesOf(const TimeCountMap& m) {
  std::vector<TimeCountMap::Entry> out;
  out.reserve(static_cast<size_t>(m.Size()));
  auto e = m.Entries();
  while (e->HasMoreElements()) {
    TimeCountMap::Entry x = e->NextElement();
    if (!x.Value) {
      throw std::invalid_argument(fmt::format("breakdown key {} holds no TimeCount", x.Key));
    }
    out.push_back(std::move(x));
  }
  return out;
}

}  // namespace

void MergeTimeCountMap(std::shared_ptr<TimeCountMap>& into, const TimeCountMap* other) {
  if (other == nullptr || other->Size() == 0) return;
  // The list also keeps the walk apart from the changes when both arguments name the same map.
  const auto entries = EntriesOf(*other);
  if (!into) {
    auto m =
        hmap::NewIntKeyMap<std::shared_ptr<TimeCount>>(static_cast<int64_t>(entries.size()), 1.0f);
    for (const auto& e : entries) m->Put(e.Key, std::make_shared<TimeCount>(*e.Value));
    into = std::move(m);
    return;
  }
  for (const auto& e : entries) {
    // A key that holds a null in `into` counts as new here and gets a copy.
    if (std::shared_ptr<TimeCount> mine = into->Get(e.Key)) {
      mine->Merge(*e.Value);
    } else {
      into->Put(e.Key, std::make_shared<TimeCount>(*e.Value));
    }
  }
}

void WriteTimeCountMap(io::DataOutputX& out, const TimeCountMap* m) {
  if (m == nullptr) {
    out.WriteDecimal(0);
    return;
  }
  const auto entries = EntriesOf(*m);
  out.WriteDecimal(static_cast<int64_t>(entries.size()));
  for (const auto& e : entries) {
    out.WriteInt(e.Key);
    e.Value->Write(out);
  }
}

std::shared_ptr<TimeCountMap> ReadTimeCountMap(io::DataInputX& in) {
  const int64_t n = in.ReadDecimal();
  if (n <= 0) return nullptr;
  // The count is only a claim, so the bytes left cap the buckets: a count of 1000 with 70 bytes
  // left gives 10. The loop below still runs to n.
  const int64_t buckets = std::min(n, in.Remaining() / kMinEntry);
  // With fewer than 7 bytes left buckets is 0, yet one slot is charged.
  io::DecodeBudget::Charge(io::kSharedCost<TimeCountMap> + io::ArrayHeap<void*>(static_cast<size_t>(
                                                               std::max<int64_t>(buckets, 1))));
  auto m = hmap::NewIntKeyMap<std::shared_ptr<TimeCount>>(buckets, 1.0f);
  using Node = hmap::detail::PlainCore<hmap::detail::IntSupplementalTraits,
                                       std::shared_ptr<TimeCount>>::Node;
  for (int64_t i = 0; i < n; ++i) {
    const int32_t key = in.ReadInt();
    io::DecodeBudget::Charge(io::kSharedCost<TimeCount> + io::kUniqueCost<Node>);
    auto t = std::make_shared<TimeCount>();
    t->Read(in);
    m->Put(key, std::move(t));
  }
  return m;
}

}  // namespace vondle::pack

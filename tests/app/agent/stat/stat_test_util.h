// Readers of the statistics packs that a RecordingSink has decoded, for the
// tests of this directory.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "commonlib/lang/list/any_list.h"
#include "commonlib/lang/pack/stat_general_pack.h"
#include "commonlib/util/hmap/int_int_linked_map.h"
#include "tests/support/app/recording_sink.h"

namespace vondle::stattest {

// Epoch ms of 2024-01-15 12:00:00 UTC (a five-minute boundary).
inline constexpr int64_t kNoon = 1705320000000;
inline constexpr int64_t kMinute = 60000;

template <class P>
P* As(const fake::SentPack& sp) {
  auto* p = dynamic_cast<P*>(sp.pack.get());
  EXPECT_NE(p, nullptr) << "pack of type " << sp.type << " is not the type expected";
  return p;
}

// A general statistics table as it arrived: the columns in order, with
// their kinds, and the rows.
struct Table {
  std::string id;
  int16_t type = 0;
  int64_t time = 0;
  int64_t start = 0;
  std::vector<std::string> names;
  std::vector<uint8_t> kinds;  // list::ANYLIST_INT or ANYLIST_LONG
  std::vector<std::vector<int64_t>> rows;
};

inline Table ReadTable(const fake::SentPack& sp) {
  Table t;
  auto* p = As<pack::StatGeneralPack>(sp);
  if (p == nullptr) return t;
  t.id = p->Id;
  t.type = p->GetPackType();
  t.time = p->Time;
  t.start = p->DataStartTime;
  auto cols = p->GetDataTable();
  t.names = cols->KeyArray();
  int64_t n = -1;
  for (const std::string& name : t.names) {
    auto l = cols->Get(name);
    t.kinds.push_back(l->GetType());
    if (n < 0) n = l->Size();
    EXPECT_EQ(l->Size(), n) << "column " << name << " of " << t.id;
  }
  for (int64_t r = 0; r < n; ++r) {
    std::vector<int64_t> row;
    for (const std::string& name : t.names) row.push_back(cols->Get(name)->GetLong(r));
    t.rows.push_back(row);
  }
  return t;
}

// Key -> count pairs of a count map, in order.
inline std::vector<std::pair<int32_t, int32_t>> Pairs(const hmap::IntIntLinkedMap& m) {
  std::vector<std::pair<int32_t, int32_t>> out;
  for (int32_t k : m.KeyArray()) out.emplace_back(k, m.Get(k));
  return out;
}

}  // namespace vondle::stattest

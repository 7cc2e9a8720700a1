#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "commonlib/lang/list/typed_list.h"
#include "commonlib/lang/pack/pack_util.h"
#include "commonlib/lang/pack/stat_general_pack.h"

namespace vondle::pack {
namespace {

// Two threads that ask a read pack for its columns at once decode the table
// once between them and see the same columns.
TEST(StatGeneralPackThreadTest, ConcurrentGetDataTableDecodesOnce) {
  StatGeneralPack built;
  auto col = list::NewIntListDefault();
  for (int i = 0; i < 1000; ++i) col->AddInt(i);
  built.Put("n", std::move(col));
  const io::Bytes bytes = ToBytesPack(built);
  for (int round = 0; round < 50; ++round) {
    PackPtr p = ToPack(bytes);
    auto* g = static_cast<StatGeneralPack*>(p.get());
    std::atomic<int> go{0};
    std::shared_ptr<ColumnTable> seen[2];
    std::vector<std::thread> ts;
    for (int t = 0; t < 2; ++t) {
      ts.emplace_back([&, t] {
        go.fetch_add(1);
        while (go.load() < 2) {
        }
        seen[t] = g->GetDataTable();
      });
    }
    for (auto& t : ts) t.join();
    EXPECT_EQ(seen[0], seen[1]);
    EXPECT_EQ(seen[0]->Size(), 1);
    EXPECT_EQ(g->Get("n")->Size(), 1000);
  }
}

// Writers and row walkers beside the readers: while one thread decodes the
// table through Get, others write the pack (which encodes the decoded
// columns again) and walk its rows. Every write gives the bytes read, and
// every walk sees every row.
TEST(StatGeneralPackThreadTest, WriteAndIterateBesideReads) {
  StatGeneralPack built;
  built.Id = "g";
  auto n = list::NewIntListDefault();
  auto name = list::NewStringListDefault();
  int64_t want_sum = 0;
  for (int i = 0; i < 500; ++i) {
    n->AddInt(i);
    name->AddString("row" + std::to_string(i));
    want_sum += i;
  }
  built.Put("n", std::move(n));
  built.Put("name", std::move(name));
  const io::Bytes bytes = ToBytesPack(built);
  for (int round = 0; round < 20; ++round) {
    PackPtr p = ToPack(bytes);
    auto* g = static_cast<StatGeneralPack*>(p.get());
    std::atomic<int> go{0};
    constexpr int kThreads = 4;
    constexpr int kRepeats = 10;
    std::atomic<int> bad_writes{0};
    std::atomic<int> bad_walks{0};
    std::atomic<int> bad_reads{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t) {
      ts.emplace_back([&, t] {
        go.fetch_add(1);
        while (go.load() < kThreads) {
        }
        for (int r = 0; r < kRepeats; ++r) {
          switch (t) {
            case 0:
              if (ToBytesPack(*g) != bytes) bad_writes.fetch_add(1);
              break;
            case 1: {
              int64_t sum = 0;
              int64_t rows = 0;
              g->Iterate([&](const std::vector<std::string>& names,
                             const std::vector<AnyListPtr>& lists, int64_t row) {
                ++rows;
                if (names.size() != 2 || names[0] != "n") return;
                sum += lists[0]->GetLong(row);
                if (lists[1]->GetString(row) != "row" + std::to_string(row)) sum = -1;
              });
              if (rows != 500 || sum != want_sum) bad_walks.fetch_add(1);
              break;
            }
            default: {
              AnyListPtr col = g->Get(t == 2 ? "n" : "name");
              if (!col || col->Size() != 500) bad_reads.fetch_add(1);
              break;
            }
          }
        }
      });
    }
    for (auto& t : ts) t.join();
    EXPECT_EQ(bad_writes.load(), 0);
    EXPECT_EQ(bad_walks.load(), 0);
    EXPECT_EQ(bad_reads.load(), 0);
  }
}

}  // namespace
}  // namespace vondle::pack

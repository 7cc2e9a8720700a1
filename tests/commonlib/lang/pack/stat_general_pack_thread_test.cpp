#include <gtest/gtest.h>

#include <atomic>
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

}  // namespace
}  // namespace vondle::pack

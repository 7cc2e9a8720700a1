// Bounded stress tests: walkers over live tables while other threads change
// them. Run under ThreadSanitizer in CI.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "commonlib/io/data_input_x.h"
#include "commonlib/io/data_output_x.h"
#include "commonlib/util/hmap/int_int_linked_map.h"
#include "commonlib/util/hmap/int_int_map.h"
#include "commonlib/util/hmap/int_linked_set.h"
#include "commonlib/util/hmap/long_key_linked_map.h"
#include "commonlib/util/hmap/string_key_linked_map.h"
#include "commonlib/util/hmap/string_set.h"

namespace vondle::hmap {
namespace {

constexpr int kWriters = 3;
constexpr int kWalkers = 3;
constexpr int kOpsPerWriter = 20000;
// A walk may in principle be carried on by appends forever; cap it.
constexpr int kMaxSteps = 1000000;

TEST(HmapThreadTest, WalkersOverAnOpenTransactionTable) {
  auto table = NewLongKeyLinkedMap<std::shared_ptr<int64_t>>(101, 0.75f);
  table->SetMax(500);
  std::atomic<bool> done{false};
  std::atomic<int64_t> yielded{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      std::mt19937 rng(static_cast<uint32_t>(w));
      for (int i = 0; i < kOpsPerWriter; ++i) {
        const int64_t id = static_cast<int64_t>(rng() % 2000);
        switch (rng() % 10) {
          case 0:
          case 1:
          case 2:
            table->Put(id, std::make_shared<int64_t>(id));
            break;
          case 3:
            table->PutLast(id, std::make_shared<int64_t>(id));
            break;
          case 4:
            table->PutFirst(id, std::make_shared<int64_t>(id));
            break;
          case 5:
          case 6:
            table->Remove(id);
            break;
          case 7:
            table->RemoveFirst();
            break;
          case 8:
            if (rng() % 500 == 0) table->Clear();
            if (rng() % 500 == 1) table->Sort([](int64_t a, int64_t b) { return a < b; });
            break;
          case 9:
            table->Get(id);
            break;
        }
      }
    });
  }
  for (int r = 0; r < kWalkers; ++r) {
    threads.emplace_back([&, r] {
      int round = 0;
      while (!done.load()) {
        ++round;
        if ((round + r) % 3 == 0) {
          auto values = table->Values();
          for (int steps = 0; steps < kMaxSteps && values->HasMoreElements(); ++steps) {
            auto v = values->NextElement();
            // A walk guarded by HasMoreElements is never handed an empty
            // value, even when its last entries leave between the calls.
            ASSERT_NE(v, nullptr);
            EXPECT_GE(*v, 0);
            yielded.fetch_add(1, std::memory_order_relaxed);
          }
        } else if ((round + r) % 3 == 1) {
          auto keys = table->Keys();
          for (int steps = 0; steps < kMaxSteps && keys->HasMoreElements(); ++steps) {
            EXPECT_GE(keys->NextLong(), 0);
          }
        } else {
          auto entries = table->Entries();
          std::vector<std::shared_ptr<LongKeyLinkedEntry<std::shared_ptr<int64_t>>>> held;
          for (int steps = 0; steps < 50 && entries->HasMoreElements(); ++steps) {
            auto e = entries->NextElement();
            ASSERT_NE(e, nullptr);
            held.push_back(e);  // entries outlive their removal
          }
          for (auto& e : held) EXPECT_GE(e->GetKey(), 0);
        }
        EXPECT_LE(table->Size(), 500);
      }
    });
  }
  for (int w = 0; w < kWriters; ++w) threads[static_cast<size_t>(w)].join();
  done.store(true);
  for (size_t i = kWriters; i < threads.size(); ++i) threads[i].join();
  EXPECT_LE(table->Size(), 500);
  EXPECT_EQ(static_cast<int64_t>(table->KeyArray().size()), table->Size());
}

// Removals around a walker never end its walk: entries that stay in the
// table are all seen, in order, by every walk.
TEST(HmapThreadTest, RemovalsNeverCutAWalkShort) {
  LongKeyLinkedMap<std::shared_ptr<int64_t>> table;
  constexpr int64_t kResident = 100;
  for (int64_t id = 0; id < kResident; ++id) table.Put(id, std::make_shared<int64_t>(id));
  // Short-lived entries come and go ahead of the resident ones, so walkers
  // keep meeting removals under their cursor on the way to them.
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      std::mt19937 rng(static_cast<uint32_t>(w) + 100);
      for (int i = 0; i < kOpsPerWriter; ++i) {
        const int64_t id = kResident + static_cast<int64_t>(rng() % 300);
        if (rng() % 2 == 0) {
          table.PutFirst(id, std::make_shared<int64_t>(id));
        } else {
          table.Remove(id);
        }
      }
    });
  }
  std::atomic<int> walks{0};
  for (int r = 0; r < kWalkers; ++r) {
    threads.emplace_back([&] {
      while (!done.load()) {
        auto values = table.Values();
        int64_t next_resident = 0;
        for (int steps = 0; steps < kMaxSteps && values->HasMoreElements(); ++steps) {
          auto v = values->NextElement();
          ASSERT_NE(v, nullptr);
          if (*v < kResident) {
            EXPECT_EQ(*v, next_resident);
            next_resident = *v + 1;
          }
        }
        EXPECT_EQ(next_resident, kResident);
        walks.fetch_add(1);
      }
    });
  }
  for (int w = 0; w < kWriters; ++w) threads[static_cast<size_t>(w)].join();
  done.store(true);
  for (size_t i = kWriters; i < threads.size(); ++i) threads[i].join();
  EXPECT_GT(walks.load(), 0);
}

TEST(HmapThreadTest, EnumeratorsOutliveAMapDroppedByAnotherThread) {
  for (int round = 0; round < 200; ++round) {
    auto m = NewStringKeyLinkedMap<std::shared_ptr<std::string>>();
    for (int i = 0; i < 20; ++i)
      m->Put("k" + std::to_string(i), std::make_shared<std::string>("v"));
    auto keys = m->Keys();
    std::thread dropper([map = std::move(m)]() mutable {
      map->Clear();
      map.reset();
    });
    int n = 0;
    while (keys->HasMoreElements() && n < 100) {
      keys->NextString();
      ++n;
    }
    dropper.join();
    EXPECT_FALSE(keys->HasMoreElements());
  }
}

TEST(HmapThreadTest, ConcurrentAddsSumExactly) {
  IntIntLinkedMap linked;
  IntIntMap plain;
  IntLinkedSet set;
  set.SetMax(64);
  std::vector<std::thread> threads;
  constexpr int kAdds = 20000;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kAdds; ++i) {
        linked.Add(i % 97, 1);
        plain.Add(i % 89, 1);
        set.PutLast((i * 7 + t) % 200);
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 200; ++i) {
      io::DataOutputX out;
      plain.ToBytes(out);
      io::DataInputX in(out.ToByteArray());
      IntIntMap copy;
      copy.ToObject(in);  // the count always matches the pairs
      auto k = linked.Keys();
      while (k->HasMoreElements()) k->NextInt();
      auto s = set.Keys();
      while (s->HasMoreElements()) s->NextInt();
      linked.ToString();
    }
  });
  for (auto& t : threads) t.join();
  int64_t sum_linked = 0;
  auto v = linked.Values();
  while (v->HasMoreElements()) sum_linked += v->NextInt();
  int64_t sum_plain = 0;
  for (int32_t x : plain.ValueArray()) sum_plain += x;
  EXPECT_EQ(sum_linked, 4 * kAdds);
  EXPECT_EQ(sum_plain, 4 * kAdds);
  EXPECT_EQ(set.Size(), 64);
}

TEST(HmapThreadTest, StringPoolHandsOutOneCopy) {
  StringSet pool;
  std::vector<std::thread> threads;
  std::vector<StringSet::Text> got(4);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5000; ++i) {
        auto s = pool.Put("text" + std::to_string(i % 300));
        if (i % 300 == 7) got[static_cast<size_t>(t)] = s;
        if (i % 50 == 0) {
          auto k = pool.Keys();
          while (k->HasMoreElements()) k->NextString();
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  for (auto& g : got) EXPECT_EQ(g.get(), got[0].get());
  EXPECT_EQ(pool.Size(), 300);
}

}  // namespace
}  // namespace vondle::hmap

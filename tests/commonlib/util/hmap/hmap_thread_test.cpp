// Bounded stress tests: walkers over live tables while other threads change
// them. Every walker reads what it is handed (values and entries too), so a
// value freed or cleared under a walker shows under AddressSanitizer and
// ThreadSanitizer, and as a wrong value otherwise. Run under ThreadSanitizer
// in CI; each test stops after a count of operations or a deadline.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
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
// No writer runs longer than this, whatever the machine.
constexpr auto kDeadline = std::chrono::seconds(5);

bool Late(std::chrono::steady_clock::time_point start) {
  return std::chrono::steady_clock::now() - start > kDeadline;
}

TEST(HmapThreadTest, WalkersOverAnOpenTransactionTable) {
  auto table = NewLongKeyLinkedMap<std::shared_ptr<int64_t>>(101, 0.75f);
  table->SetMax(500);
  std::atomic<bool> done{false};
  std::atomic<int64_t> yielded{0};
  std::vector<std::thread> threads;
  const auto start = std::chrono::steady_clock::now();
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      std::mt19937 rng(static_cast<uint32_t>(w));
      for (int i = 0; i < kOpsPerWriter && !Late(start); ++i) {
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
          std::vector<std::shared_ptr<int64_t>> kept;
          for (int steps = 0; steps < kMaxSteps && values->HasMoreElements(); ++steps) {
            auto v = values->NextElement();
            // A walk guarded by HasMoreElements is never handed an empty
            // value, even when its last entries leave between the calls.
            ASSERT_NE(v, nullptr);
            ASSERT_GE(*v, 0);
            ASSERT_LT(*v, 2000);
            if (steps % 7 == 0) kept.push_back(std::move(v));  // outlives the walk
            yielded.fetch_add(1, std::memory_order_relaxed);
          }
          for (const auto& v : kept) EXPECT_LT(*v, 2000);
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
            // Every value put under a key holds the key.
            ASSERT_NE(e->GetValue(), nullptr);
            ASSERT_EQ(*e->GetValue(), e->GetKey());
            held.push_back(e);  // entries outlive their removal
          }
          for (auto& e : held) {
            // Reaches the table under its lock while the entry is there.
            auto old = e->SetValue(std::make_shared<int64_t>(e->GetKey()));
            if (old != nullptr) {
              EXPECT_EQ(*old, e->GetKey());
            }
            EXPECT_EQ(*e->GetValue(), e->GetKey());
          }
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

// Lookups, puts and removals while another thread clears a table too large
// to empty at once: a lookup finds a key's value from before the Clear or
// nothing, never freed memory (AddressSanitizer) or another key's value, and
// what is put after the Clear stays.
TEST(HmapThreadTest, ChangesDuringClearOfALargeTable) {
  constexpr int64_t kOld = 60000;
  constexpr int64_t kNew = 3000;
  auto table = NewLongKeyLinkedMap<std::shared_ptr<int64_t>>(101, 0.75f);
  for (int64_t k = 0; k < kOld; ++k) table->Put(k, std::make_shared<int64_t>(-k));
  std::atomic<bool> cleared{false};
  std::thread clearer([&] {
    table->Clear();
    cleared.store(true);
  });
  const auto start = std::chrono::steady_clock::now();
  int64_t round = 0;
  while (!cleared.load() && !Late(start)) {
    for (int64_t i = 0; i < 100; ++i, ++round) {
      const int64_t old_key = (round * 7919) % kOld;
      if (auto v = table->Get(old_key)) {
        ASSERT_EQ(*v, -old_key);
      }
      const int64_t key = kOld + round % kNew;
      table->Put(key, std::make_shared<int64_t>(key));
      // Gone only when the Clear took it out between the two calls.
      if (auto got = table->Get(key)) {
        ASSERT_EQ(*got, key);
      }
      if (round % 3 == 0) table->Remove(key);
    }
  }
  clearer.join();
  for (int64_t k = 0; k < kOld; k += 97) EXPECT_EQ(table->Get(k), nullptr) << k;
  for (int64_t key = kOld; key < kOld + kNew; ++key)
    table->Put(key, std::make_shared<int64_t>(key));
  for (int64_t key = kOld; key < kOld + kNew; ++key) {
    auto got = table->Get(key);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(*got, key);
  }
  EXPECT_EQ(table->Size(), kNew);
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
  const auto start = std::chrono::steady_clock::now();
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      std::mt19937 rng(static_cast<uint32_t>(w) + 100);
      for (int i = 0; i < kOpsPerWriter && !Late(start); ++i) {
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
      // At least one walk each, however soon the writers are done.
      for (bool first = true; first || !done.load(); first = false) {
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
  // The walks fetched through the table's array of its order, which kept
  // agreeing with the order list.
  EXPECT_TRUE(table.OrderIndexed());
}

// As above on a table large enough to walk through its array of the order,
// with entries put at both ends and a thread sorting the table by key
// meanwhile: a walk under way goes on over the former nodes, in which the
// residents keep their order, so every walk still sees each resident once,
// in order.
TEST(HmapThreadTest, SortsAndPutsAtBothEndsNeverCutALargeWalkShort) {
  LongKeyLinkedMap<std::shared_ptr<int64_t>> table;
  constexpr int64_t kResident = 200;
  for (int64_t id = 0; id < kResident; ++id) table.Put(id, std::make_shared<int64_t>(id));
  // The sort keeps every entry on its side of the residents, so that no
  // move carries a cursor across them.
  constexpr int64_t kTail = kResident + 150;
  const auto place = [](int64_t k) { return k < kResident ? 1 : k < kTail ? 0 : 2; };
  const auto by_place = [place](int64_t a, int64_t b) {
    return place(a) != place(b) ? place(a) < place(b) : a < b;
  };
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  const auto start = std::chrono::steady_clock::now();
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      std::mt19937 rng(static_cast<uint32_t>(w) + 200);
      for (int i = 0; i < kOpsPerWriter && !Late(start); ++i) {
        // Keys below kTail are put at the front, the others at the end
        // (where they stay: Put moves no present key).
        const int64_t id = kResident + static_cast<int64_t>(rng() % 300);
        switch (rng() % 8) {
          case 0:
            if (w == 0) table.Sort(by_place);
            break;
          case 1:
          case 2:
          case 3:
          case 4:
            if (id < kTail) {
              table.PutFirst(id, std::make_shared<int64_t>(id));
            } else {
              table.Put(id, std::make_shared<int64_t>(id));
            }
            break;
          default:
            table.Remove(id);
        }
      }
    });
  }
  std::atomic<int> walks{0};
  for (int r = 0; r < kWalkers; ++r) {
    threads.emplace_back([&] {
      for (bool first = true; first || !done.load(); first = false) {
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
  EXPECT_TRUE(table.OrderIndexed());
}

// The number-valued maps: three threads add to, remove and evict entries
// while walkers read values and entries. Every stored value is at least 1
// (adds of 1 from nothing); NONE is -1, so a walker handed an entry that lost
// its value sees -1.
TEST(HmapThreadTest, NumberMapWalkersReadValuesWhileAddsRemoveAndEvict) {
  IntIntLinkedMap table;
  table.SetNullValue(-1);
  table.SetMax(300);
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  const auto start = std::chrono::steady_clock::now();
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      std::mt19937 rng(static_cast<uint32_t>(w) + 7);
      for (int i = 0; i < kOpsPerWriter && !Late(start); ++i) {
        const auto key = static_cast<int32_t>(rng() % 1000);
        switch (rng() % 6) {
          case 0:
          case 1:
          case 2:
            table.Add(key, 1);  // evicts the oldest when full
            break;
          case 3:
            table.AddLast(key, 1);
            break;
          case 4:
            table.Remove(key);
            break;
          case 5:
            table.RemoveFirst();
            break;
        }
      }
    });
  }
  std::atomic<int64_t> seen{0};
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&, r] {
      while (!done.load()) {
        if (r == 0) {
          auto entries = table.Entries();
          for (int steps = 0; steps < kMaxSteps && entries->HasMoreElements(); ++steps) {
            auto e = entries->NextElement();
            ASSERT_NE(e, nullptr);
            ASSERT_GE(e->GetValue(), 1) << e->ToString();
            seen.fetch_add(1, std::memory_order_relaxed);
          }
        } else {
          auto values = table.Values();
          for (int steps = 0; steps < kMaxSteps && values->HasMoreElements(); ++steps) {
            ASSERT_GE(values->NextInt(), 1);
          }
        }
      }
    });
  }
  for (int w = 0; w < kWriters; ++w) threads[static_cast<size_t>(w)].join();
  done.store(true);
  for (size_t i = kWriters; i < threads.size(); ++i) threads[i].join();
  EXPECT_GT(seen.load(), 0);
  EXPECT_LE(table.Size(), 300);
}

// A reporter walking a table that is cleared (at a period boundary) or
// sorted under it goes on over every entry that the table held when the walk
// began, each with its value, while new entries arrive.
TEST(HmapThreadTest, WalksGoOnAcrossClearAndSort) {
  constexpr int64_t kHeld = 2000;
  for (int round = 0; round < 20; ++round) {
    auto table = NewLongKeyLinkedMapDefault<std::shared_ptr<int64_t>>();
    for (int64_t id = 0; id < kHeld; ++id) table->Put(id, std::make_shared<int64_t>(id));
    auto values = table->Values();
    auto entries = table->Entries();
    std::thread changer([table, round] {
      if (round % 2 == 0) {
        table->Clear();
      } else {
        table->Sort([](int64_t a, int64_t b) { return a > b; });
      }
      for (int64_t id = kHeld; id < kHeld + 500; ++id) {
        table->Put(id, std::make_shared<int64_t>(id));
        table->Remove(id - kHeld);
      }
    });
    int64_t next_value = 0;
    while (values->HasMoreElements()) {
      auto v = values->NextElement();
      ASSERT_NE(v, nullptr);
      // Entries seen before the change are the table's as it was; after it,
      // the former list in its former order.
      if (*v < kHeld) {
        ASSERT_EQ(*v, next_value);
        ++next_value;
      }
    }
    int64_t entries_seen = 0;
    while (entries->HasMoreElements()) {
      auto e = entries->NextElement();
      ASSERT_NE(e->GetValue(), nullptr);
      ASSERT_EQ(*e->GetValue(), e->GetKey());
      ++entries_seen;
    }
    changer.join();
    EXPECT_EQ(next_value, kHeld);
    EXPECT_EQ(entries_seen, kHeld);
  }
}

// A table run as a queue (appends of rising keys, removals from the front
// and from the middle, so that the array of a large table gets holes and is
// compacted) while walkers take their time between steps: every walk yields
// rising keys, each with its own value, however far the queue moved on
// under it.
TEST(HmapThreadTest, SlowWalkersOverAQueue) {
  const int64_t depths[] = {20, 300};  // walks chase links / read the array
  for (const int64_t depth : depths) {
    SCOPED_TRACE(depth);
    auto table = NewLongKeyLinkedMap<std::shared_ptr<int64_t>>(101, 0.75f);
    std::atomic<int64_t> next{0};
    std::atomic<bool> done{false};
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
      for (int i = 0; i < 4 * kOpsPerWriter && !Late(start); ++i) {
        const int64_t k = next.fetch_add(1);
        table->Put(k, std::make_shared<int64_t>(k));
        if (table->Size() > depth) table->RemoveFirst();
      }
    });
    threads.emplace_back([&] {
      std::mt19937 rng(5);
      for (int i = 0; i < kOpsPerWriter && !Late(start); ++i) {
        const int64_t top = next.load();
        if (top > depth) table->Remove(top - 1 - static_cast<int64_t>(rng() % depth));
      }
    });
    for (int r = 0; r < kWalkers; ++r) {
      threads.emplace_back([&, r] {
        int64_t walks = 0;
        while (!done.load()) {
          auto values = table->Values();
          int64_t last = -1;
          for (int steps = 0; steps < kMaxSteps && values->HasMoreElements(); ++steps) {
            auto v = values->NextElement();
            ASSERT_NE(v, nullptr);
            ASSERT_GT(*v, last);
            last = *v;
            if ((steps + r) % 16 == 0) std::this_thread::yield();
          }
          ++walks;
        }
        EXPECT_GT(walks, 0);
      });
    }
    threads[0].join();
    threads[1].join();
    done.store(true);
    for (size_t i = 2; i < threads.size(); ++i) threads[i].join();
    std::vector<int64_t> keys;
    for (auto e = table->Keys(); e->HasMoreElements();) keys.push_back(e->NextLong());
    EXPECT_EQ(keys, table->KeyArray());
  }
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
      io::DataInputX in(out.ToByteArray());  // `out` outlives the reader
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

// Walkers over a table whose front keeps emptying and filling again: the
// entries they pass leave, entries move to the front into the places freed
// there (and leave again), new ones come at either end. Every walker reads
// the value of each entry it is handed, so a node freed under a walk shows
// under AddressSanitizer and ThreadSanitizer, and as a wrong value
// otherwise. Bounded in operations and steps.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "commonlib/util/hmap/long_key_linked_map.h"

namespace vondle::hmap {
namespace {

using Map = LongKeyLinkedMap<std::shared_ptr<int64_t>>;

constexpr int kWriters = 2;
constexpr int kWalkers = 2;
constexpr int kOpsPerWriter = 20000;
constexpr int kMaxSteps = 200000;
constexpr int kMaxWalks = 2000;

TEST(WalkReviewThreadTest, WalkersWhileEntriesMoveIntoTheFreedFrontAndLeave) {
  Map m;
  constexpr int64_t kKeys = 400;
  for (int64_t k = 0; k < kKeys; ++k) m.Put(k, std::make_shared<int64_t>(k));
  std::atomic<int> writing{kWriters};
  std::atomic<int64_t> wrong{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      std::mt19937_64 rng(static_cast<uint64_t>(w) + 7);
      for (int i = 0; i < kOpsPerWriter; ++i) {
        const int64_t k = static_cast<int64_t>(rng() % kKeys);
        switch (rng() % 5) {
          case 0:
            m.RemoveFirst();
            break;
          case 1:
            m.PutFirst(k, std::make_shared<int64_t>(k));
            break;
          case 2:
            m.Remove(k);
            break;
          case 3:
            m.PutLast(k, std::make_shared<int64_t>(k));
            break;
          default:
            m.Put(k, std::make_shared<int64_t>(k));
            break;
        }
      }
      writing.fetch_sub(1);
    });
  }
  for (int w = 0; w < kWalkers; ++w) {
    threads.emplace_back([&, w] {
      for (int walks = 0; walks < kMaxWalks && writing.load() > 0; ++walks) {
        auto e = m.Entries();
        for (int steps = 0; steps < kMaxSteps && e->HasMoreElements(); ++steps) {
          auto entry = e->NextElement();
          if (entry == nullptr || entry->GetValue() == nullptr ||
              *entry->GetValue() != entry->GetKey()) {
            wrong.fetch_add(1);
          }
          // One walker lingers now and then, so that the writers catch it
          // in the middle of its fetch.
          if (w == 0 && steps % 64 == 0) std::this_thread::yield();
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

// One writer chases the walk: it removes what the walk has passed, so that
// the front of the table is free, moves the entry the walk stands on to the
// front (into those places) and removes it, then tops the table up at the
// back. The walk must go on from the entry that followed, with nothing it
// reads freed.
TEST(WalkReviewThreadTest, AWriterMovingAndRemovingTheEntryTheWalkStandsOn) {
  Map m;
  int64_t next = 0;
  for (; next < 200; ++next) m.Put(next, std::make_shared<int64_t>(next));
  std::atomic<int64_t> seen{-1};
  std::atomic<bool> writing{true};
  std::atomic<int64_t> wrong{0};
  std::thread writer([&] {
    for (int i = 0; i < kOpsPerWriter; ++i) {
      const int64_t s = seen.load();
      if (s < 0) {
        std::this_thread::yield();
        continue;
      }
      while (m.Size() > 0 && m.GetFirstKey() < s) m.RemoveFirst();
      m.PutFirst(s + 1, std::make_shared<int64_t>(s + 1));
      m.Remove(s + 1);
      while (m.Size() < 200) {
        m.Put(next, std::make_shared<int64_t>(next));
        ++next;
      }
    }
    writing.store(false);
  });
  for (int walks = 0; walks < kMaxWalks && writing.load(); ++walks) {
    auto e = m.Entries();
    for (int steps = 0; steps < kMaxSteps && e->HasMoreElements(); ++steps) {
      auto entry = e->NextElement();
      if (entry == nullptr || entry->GetValue() == nullptr ||
          *entry->GetValue() != entry->GetKey()) {
        wrong.fetch_add(1);
        continue;
      }
      seen.store(entry->GetKey());
      std::this_thread::yield();
    }
  }
  writer.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace vondle::hmap

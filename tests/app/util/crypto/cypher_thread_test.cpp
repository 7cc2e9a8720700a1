// One cipher shared by many threads, as the senders, the receiver and the
// handshakes share the session cipher: every result must be the one a lone
// thread gets.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "app/util/crypto/cypher.h"

namespace vondle::crypto {
namespace {

TEST(CypherThreadTest, ConcurrentUseGivesTheSameResults) {
  std::vector<uint8_t> key(24);
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 5);
  const CypherPtr cy = NewCypher(key, 0x11223344, 192);
  std::vector<std::vector<uint8_t>> inputs;
  std::vector<std::vector<uint8_t>> expected;
  for (size_t n : {0, 1, 47, 48, 200, 4096}) {
    std::vector<uint8_t> in(n);
    for (size_t i = 0; i < n; ++i) in[i] = static_cast<uint8_t>(i ^ n);
    expected.push_back(*cy->Encrypt(in));
    inputs.push_back(std::move(in));
  }
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 300; ++round) {
        const size_t i = static_cast<size_t>(round + t) % inputs.size();
        const auto enc = cy->Encrypt(inputs[i]);
        if (!enc || *enc != expected[i]) {
          ++failures;
          continue;
        }
        auto dec = cy->Decrypt(*enc);
        if (!dec || !std::equal(inputs[i].begin(), inputs[i].end(), dec->begin())) {
          ++failures;
          continue;
        }
        cy->Hide(*dec);
        cy->Hide(*dec);
        if (!std::equal(inputs[i].begin(), inputs[i].end(), dec->begin())) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace vondle::crypto

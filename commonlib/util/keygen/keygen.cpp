/*
 * Draws ids from a generator private to each thread, so calls need no lock.
 */
#include "commonlib/util/keygen/keygen.h"

#include <bit>
#include <random>

namespace vondle::keygen {
namespace {

struct Generator {
  Generator() {
    std::random_device rd;
    // Each draw is an unsigned int, so two are combined for the 64-bit seed.
    const uint64_t hi = rd();
    const uint64_t lo = rd();
    engine.seed((hi << 32) ^ lo);
  }
  std::mt19937_64 engine;
  std::normal_distribution<double> normal;
};

}  // namespace

int64_t Next() {
  thread_local Generator g;
  for (;;) {
    const int64_t id = std::bit_cast<int64_t>(g.normal(g.engine));
    if (id != 0) return id;
  }
}

}  // namespace vondle::keygen

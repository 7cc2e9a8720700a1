#include "commonlib/util/keygen/keygen.h"

#include <bit>
#include <mutex>
#include <random>

namespace vondle::keygen {
namespace {

struct Generator {
  Generator() {
    std::random_device rd;
    std::seed_seq seed{rd(), rd(), rd(), rd()};
    engine.seed(seed);
  }
  std::mutex mu;
  std::mt19937_64 engine;                   // guarded by mu
  std::normal_distribution<double> normal;  // guarded by mu
};

Generator& Shared() {
  static Generator* g = new Generator();  // never destroyed: usable during exit
  return *g;
}

}  // namespace

int64_t Next() {
  Generator& g = Shared();
  double d;
  {
    std::lock_guard<std::mutex> lock(g.mu);
    d = g.normal(g.engine);
  }
  return std::bit_cast<int64_t>(d);
}

}  // namespace vondle::keygen

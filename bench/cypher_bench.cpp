// The session cipher against a bare OpenSSL call over the same bytes, the
// hide transform, and the parameter key's hiding (which must not allocate).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <vector>

#include "alloc_counter.h"
#include "app/agent/secure/param_security.h"
#include "app/util/crypto/cypher.h"

namespace {

std::vector<uint8_t> Data(size_t n) {
  std::vector<uint8_t> d(n);
  for (size_t i = 0; i < n; ++i) d[i] = static_cast<uint8_t>(i * 31 + 7);
  return d;
}

const std::vector<uint8_t> kKey = Data(16);

void Sizes(benchmark::internal::Benchmark* b) { b->Arg(200)->Arg(4096)->Arg(1 << 20); }

void BM_CypherEncrypt(benchmark::State& state) {
  const vondle::crypto::Cypher cy(kKey, 0, 128);
  const auto data = Data(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(cy.Encrypt(data));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_CypherEncrypt)->Apply(Sizes);

void BM_CypherEncryptInPlace(benchmark::State& state) {
  const vondle::crypto::Cypher cy(kKey, 0, 128);
  auto data = Data((static_cast<size_t>(state.range(0)) + 15) / 16 * 16);
  for (auto _ : state) {
    benchmark::DoNotOptimize(cy.EncryptInPlace(data));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_CypherEncryptInPlace)->Apply(Sizes);

// The floor: one context made once, one update into a buffer made once, on
// the input rounded up to whole blocks.
void BM_BareEvpEncryptUpdate(benchmark::State& state) {
  const size_t n = (static_cast<size_t>(state.range(0)) + 15) / 16 * 16;
  const auto data = Data(n);
  std::vector<uint8_t> out(n);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, kKey.data(), nullptr);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  for (auto _ : state) {
    int outl = 0;
    EVP_EncryptUpdate(ctx, out.data(), &outl, data.data(), static_cast<int>(n));
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_BareEvpEncryptUpdate)->Apply(Sizes);

void BM_CypherHide(benchmark::State& state) {
  const vondle::crypto::Cypher cy(kKey, 0x5A17C3E9, 128);
  auto data = Data(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    cy.Hide(data);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_CypherHide)->Apply(Sizes);

void BM_ParamSecurityEncrypt(benchmark::State& state) {
  // A home that does not exist: the default key, and no file is touched.
  const vondle::secure::ParamSecurity ps(
      vondle::secure::ParamSecurityOptions{"/nonexistent-vondle-bench"});
  auto data = Data(static_cast<size_t>(state.range(0)));
  uint8_t check = 0;
  const uint64_t allocs_before = bench::AllocCount();
  for (auto _ : state) {
    ps.Encrypt(data, check);
    benchmark::ClobberMemory();
  }
  benchmark::DoNotOptimize(check);
  state.SetBytesProcessed(state.iterations() * state.range(0));
  state.counters["allocs/item"] = benchmark::Counter(
      static_cast<double>(bench::AllocCount() - allocs_before), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ParamSecurityEncrypt)->Arg(16)->Arg(200);

}  // namespace

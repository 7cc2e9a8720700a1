// Decoding inputs that a hostile peer would craft: maps whose keys share a
// bucket under the wire hashes, and containers of the smallest objects. With
// keyed bucket hashes and the decode budget, time stays linear in the input
// and memory bounded per input byte.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "commonlib/io/data_input_x.h"
#include "commonlib/io/data_output_x.h"
#include "commonlib/io/decode_error.h"
#include "commonlib/lang/pack/pack_util.h"
#include "commonlib/lang/value/values.h"
#include "tests/support/crc_forge.h"

namespace {

using namespace vondle;

// A MapValue of n text keys; colliding: all share one HashStr.
io::Bytes TextKeyMap(int n, bool colliding) {
  const std::vector<std::string> keys =
      colliding ? testsupport::CollidingTexts(static_cast<size_t>(n)) : std::vector<std::string>{};
  io::DataOutputX out;
  out.WriteByte(value::VALUE_MAP).WriteDecimal(n);
  for (int i = 0; i < n; ++i) {
    // The plain keys have the colliding keys' length (prefix and 4 bytes).
    out.WriteText(colliding ? keys[static_cast<size_t>(i)] : "key" + std::to_string(i) + "abcd");
    out.WriteByte(value::VALUE_NULL);
  }
  return out.TakeBytes();
}

// An IntMapValue of n int keys; colliding: multiples of the bucket count the
// table ends with (52223 for 20000 to 39167 keys), which all shared bucket 0
// under the plain key.
io::Bytes IntKeyMap(int n, bool colliding) {
  io::DataOutputX out;
  out.WriteByte(value::INT_VALUE_MAP).WriteDecimal(n);
  for (int i = 1; i <= n; ++i) {
    out.WriteInt(colliding ? i * 52223 : i);
    out.WriteByte(value::VALUE_NULL);
  }
  return out.TakeBytes();
}

void ReadAll(benchmark::State& state, const io::Bytes& bytes) {
  for (auto _ : state) {
    io::DataInputX in(bytes);
    benchmark::DoNotOptimize(value::ReadValue(in));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}

// Arg: 0 plain keys, 1 keys of one HashStr. 25000 keys, about 400 KB.
void BM_MapValueReadTextKeys(benchmark::State& state) {
  ReadAll(state, TextKeyMap(25000, state.range(0) != 0));
}
BENCHMARK(BM_MapValueReadTextKeys)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Arg: 0 plain keys, 1 multiples of the final bucket count. 39000 keys,
// about 195 KB.
void BM_IntMapValueReadIntKeys(benchmark::State& state) {
  ReadAll(state, IntKeyMap(39000, state.range(0) != 0));
}
BENCHMARK(BM_IntMapValueReadIntKeys)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// A value list of 100 000 empty maps (200 KB): what a list of the cheapest
// containers costs to decode.
void BM_ListOfEmptyMapsRead(benchmark::State& state) {
  io::DataOutputX out;
  out.WriteByte(value::VALUE_LIST).WriteDecimal(100000);
  for (int i = 0; i < 100000; ++i) out.WriteByte(value::VALUE_MAP).WriteByte(0);
  ReadAll(state, out.TakeBytes());
}
BENCHMARK(BM_ListOfEmptyMapsRead)->Unit(benchmark::kMillisecond);

}  // namespace

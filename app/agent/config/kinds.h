// The value kinds of the key table: each names the field type, the type
// name the key table reports, and how one key is read (with its clamp, where
// the kind has one). Read gets the field's value before the apply (`prev`)
// for the kinds that keep it on a bad value.
//
// The clamping kinds log one line per clamped key (KX218) with the key and
// the value used.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/agent/config/key_reader.h"

namespace vondle::agentconfig::kind {

struct Bool {
  using type = bool;
  static constexpr std::string_view name = "bool";
  static bool Read(const KeyReader& r, std::string_view key, bool def, bool prev);
};
struct Int32 {
  using type = int32_t;
  static constexpr std::string_view name = "int32";
  static int32_t Read(const KeyReader& r, std::string_view key, int32_t def, int32_t prev);
};
struct Int64 {
  using type = int64_t;
  static constexpr std::string_view name = "int64";
  static int64_t Read(const KeyReader& r, std::string_view key, int64_t def, int64_t prev);
};
struct Float {
  using type = float;
  static constexpr std::string_view name = "float32";
  static float Read(const KeyReader& r, std::string_view key, float def, float prev);
};
struct Text {
  using type = std::string;
  static constexpr std::string_view name = "text";
  static std::string Read(const KeyReader& r, std::string_view key, std::string_view def,
                          const std::string& prev);
};
// A list split at "/", ":" and "," (server addresses).
struct Hosts {
  using type = std::vector<std::string>;
  static constexpr std::string_view name = "list/:,";
  static type Read(const KeyReader& r, std::string_view key, std::string_view def,
                   const type& prev);
};
// A list split at ",".
struct List {
  using type = std::vector<std::string>;
  static constexpr std::string_view name = "list,";
  static type Read(const KeyReader& r, std::string_view key, std::string_view def,
                   const type& prev);
};
// Decimal integers split at ",".
struct IntSetKind {
  using type = IntSet;
  static constexpr std::string_view name = "intset";
  static type Read(const KeyReader& r, std::string_view key, std::string_view def,
                   const type& prev);
};
// 31-hashes of the pieces split at ",".
struct HashSet {
  using type = IntSet;
  static constexpr std::string_view name = "hash31set";
  static type Read(const KeyReader& r, std::string_view key, std::string_view def,
                   const type& prev);
};
// CRC-32 text hashes of the pieces split at ",".
struct CrcSet {
  using type = IntSet;
  static constexpr std::string_view name = "crcset";
  static type Read(const KeyReader& r, std::string_view key, std::string_view def,
                   const type& prev);
};
struct TextSetKind {
  using type = TextSet;
  static constexpr std::string_view name = "textset";
  static type Read(const KeyReader& r, std::string_view key, std::string_view def,
                   const type& prev);
};

// Logs the clamp of one key.
void LogClamp(std::string_view key, std::string_view why, int64_t used);

// An int32 raised to `Min` and lowered to `Max`, one log line when it moves.
template <int64_t Min, int64_t Max>
struct ClampedInt32 {
  using type = int32_t;
  static constexpr std::string_view name = "int32";
  static int32_t Read(const KeyReader& r, std::string_view key, int32_t def, int32_t prev) {
    const int32_t v = Int32::Read(r, key, def, prev);
    if (v < Min) {
      LogClamp(key, "below the least value", Min);
      return static_cast<int32_t>(Min);
    }
    if (v > Max) {
      LogClamp(key, "above the greatest value", Max);
      return static_cast<int32_t>(Max);
    }
    return v;
  }
};
template <int64_t Min, int64_t Max>
struct ClampedInt64 {
  using type = int64_t;
  static constexpr std::string_view name = "int64";
  static int64_t Read(const KeyReader& r, std::string_view key, int64_t def, int64_t prev) {
    const int64_t v = Int64::Read(r, key, def, prev);
    if (v < Min) {
      LogClamp(key, "below the least value", Min);
      return Min;
    }
    if (v > Max) {
      LogClamp(key, "above the greatest value", Max);
      return Max;
    }
    return v;
  }
};

// The number of items that stands in for a capacity of 0 or less, which
// would otherwise leave a queue or table unbounded.
inline constexpr int32_t kDefaultBound = 65536;

// A queue or table capacity: 0 or less gives kDefaultBound.
struct Capacity {
  using type = int32_t;
  static constexpr std::string_view name = "int32";
  static int32_t Read(const KeyReader& r, std::string_view key, int32_t def, int32_t prev);
};

// The low 8 bits of an int32 (counter_version 258 is 2).
struct LowByte {
  using type = uint8_t;
  static constexpr std::string_view name = "int32";
  static uint8_t Read(const KeyReader& r, std::string_view key, int32_t def, uint8_t prev);
};

// The counter tasks' time-out: 0 or less gives 0 (none); 1 to 999 give
// 1000; above 4000 gives 4000.
struct CounterTimeout {
  using type = int32_t;
  static constexpr std::string_view name = "int32";
  static int32_t Read(const KeyReader& r, std::string_view key, int32_t def, int32_t prev);
};

// A file mode in octal digits ("0660", "660"): bits beyond 0666 are dropped
// with a log line; text that is not octal keeps the previous value (the
// default at first use) with a log line.
struct FileMode {
  using type = int32_t;
  static constexpr std::string_view name = "mode";
  static int32_t Read(const KeyReader& r, std::string_view key, int32_t def, int32_t prev);
};

// Thread counts: 1..64.
using Threads = ClampedInt32<1, 64>;
// A percentage: 0..100.
using Percent = ClampedInt32<0, 100>;
// Intervals with a floor, in milliseconds.
using AtLeast10 = ClampedInt32<10, INT32_MAX>;
using AtLeast100 = ClampedInt32<100, INT32_MAX>;
using AtLeast1000 = ClampedInt32<1000, INT32_MAX>;
using AtLeast1 = ClampedInt32<1, INT32_MAX>;
using NonNegative64 = ClampedInt64<0, INT64_MAX>;
// The open-transaction table's initial capacity.
using TxCapacity = ClampedInt32<1, 1000000>;
// Byte sizes with a ceiling.
using Bytes64MiB = ClampedInt32<0, int64_t{64} << 20>;
using Bytes16MiB64 = ClampedInt64<0, int64_t{16} << 20>;

// The open-transaction table's load factor: text parsed as float32; an
// unparsable value keeps the previous one (the default at first use); a
// value that is not finite or lies outside 0.1..10 gives 0.75.
struct LoadFactor {
  using type = float;
  static constexpr std::string_view name = "float32";
  static float Read(const KeyReader& r, std::string_view key, float def, float prev);
};

// The handshake's AES key length: 0 or less is off; 128, 192 and 256 are
// taken; any other value keeps the previous level (the default at first use)
// with a log line.
struct CypherLevel {
  using type = int32_t;
  static constexpr std::string_view name = "int32";
  static int32_t Read(const KeyReader& r, std::string_view key, int32_t def, int32_t prev);
};

// The server addresses: types 20 and 21 read "ombrelvix.server.host".
struct ServerHosts {
  using type = std::vector<std::string>;
  static constexpr std::string_view name = "list/:,";
  static type Read(const KeyReader& r, std::string_view key, std::string_view def,
                   const type& prev);
};
// The server port: types 20 and 21 read "ombrelvix.server.port".
struct ServerPort {
  using type = int32_t;
  static constexpr std::string_view name = "int32";
  static int32_t Read(const KeyReader& r, std::string_view key, int32_t def, int32_t prev);
};
// The profiler port: in LLM mode "llm_net_udp_port", default 6700.
struct UdpPort {
  using type = int32_t;
  static constexpr std::string_view name = "int32";
  static int32_t Read(const KeyReader& r, std::string_view key, int32_t def, int32_t prev);
};

}  // namespace vondle::agentconfig::kind

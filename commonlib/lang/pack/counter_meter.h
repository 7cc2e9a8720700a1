// The meters a counter pack carries per calling object, per database
// connection and per called host.
#pragma once

#include <cstdint>
#include <vector>

namespace vondle::pack {

struct TxMeter {
  int64_t Time = 0;  // total time
  int32_t Count = 0;
  int32_t Error = 0;
  int32_t Actx = 0;           // running at the end of the interval
  std::vector<int16_t> Acts;  // running ones by elapsed-time band

  bool operator==(const TxMeter&) const = default;
};

struct SqlMeter : TxMeter {
  int64_t FetchCount = 0;
  int64_t FetchTime = 0;

  bool operator==(const SqlMeter&) const = default;
};

struct HttpcMeter : TxMeter {
  bool operator==(const HttpcMeter&) const = default;
};

// Socket states of the host.
struct NETSTAT {
  int32_t Est = 0;
  int32_t FinW = 0;
  int32_t TimW = 0;
  int32_t CloW = 0;
};

struct WEBSOCKET {
  int32_t Count = 0;
  int64_t In = 0;
  int64_t Out = 0;
};

}  // namespace vondle::pack

// HttpcRec: statistics of one outbound HTTP-call target for one period.
//
// Thread safety: none; the statistics table that owns a record serialises
// every access to it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "commonlib/io/data_input_x.h"
#include "commonlib/io/data_output_x.h"
#include "commonlib/lang/variable/i2.h"

namespace vondle::pack {

struct HttpcRec {
  int32_t Url = 0;   // hash of the called URL
  int32_t Host = 0;  // hash of the called host
  int32_t Port = 0;
  int32_t CountTotal = 0;
  int32_t CountError = 0;
  int64_t TimeSum = 0;
  int64_t TimeStd = 0;  // sum of squared times
  int32_t TimeMin = 0;
  int32_t TimeMax = 0;
  int32_t Service = 0;  // hash of the service URL that made the call

  void SetUrlHostPort(int32_t url, int32_t host, int32_t port) noexcept {
    Url = url;
    Host = host;
    Port = port;
  }
  // New keys: (Host, Port) and (Url, Host, Port).
  std::shared_ptr<variable::I2> KeyHostPort() const { return variable::NewI2(Host, Port); }
  std::shared_ptr<variable::I3> KeyFull() const { return variable::NewI3(Url, Host, Port); }
  void Merge(const HttpcRec& other) noexcept;
  double GetDeviation() const noexcept;

  // The body always carries the marker -1 and Service; Read also accepts the
  // older body without Service (a marker of 0 or above).
  void Write(io::DataOutputX& out) const;
  HttpcRec& Read(io::DataInputX& in);
  std::string ToString() const;

  bool operator==(const HttpcRec&) const = default;
};

inline HttpcRec NewHttpcRec() noexcept { return HttpcRec{}; }

}  // namespace vondle::pack

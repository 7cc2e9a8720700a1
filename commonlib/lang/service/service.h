// The older, shorter service records and the HTTP method code tables.
//
// A legacy record carries no version byte; ToObject reads the service type
// byte in front of it and the record behind.
//
// Thread safety: records none; the method tables are filled once before
// main and only read afterwards.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "commonlib/io/data_input_x.h"
#include "commonlib/io/data_output_x.h"

namespace vondle::service {

inline constexpr uint8_t SERVICE_WAS = 1;
inline constexpr uint8_t SERVICE_APP = 2;
inline constexpr uint8_t SERVICE_WAS2 = 3;

class Service {
 public:
  virtual ~Service() = default;
  virtual uint8_t GetServiceType() const = 0;
  virtual void Read(io::DataInputX& in) = 0;
  // The record without its service type byte.
  virtual void Write(io::DataOutputX& out) const = 0;
};

using ServicePtr = std::unique_ptr<Service>;

class AbstractService : public Service {
 public:
  int64_t Seq = 0;
  int64_t EndTime = 0;
  int32_t Service = 0;
  int32_t Elapsed = 0;
  int64_t Error = 0;
  int32_t CpuTime = 0;
  int64_t Malloc = 0;
  int32_t SqlCount = 0;
  int32_t SqlTime = 0;
  int32_t SqlFetchCount = 0;
  int32_t SqlFetchTime = 0;
  int32_t HttpcCount = 0;
  int32_t HttpcTime = 0;
  bool Active = false;
  int64_t Steps_data_pos = 0;
  int64_t Mtid = 0;
  int32_t Mdepth = 0;
  int64_t Mcaller = 0;

  void Read(io::DataInputX& in) override;
  void Write(io::DataOutputX& out) const override;
};

class AppService final : public AbstractService {
 public:
  uint8_t GetServiceType() const override { return SERVICE_APP; }
};

class WasService : public AbstractService {
 public:
  int32_t IpAddr = 0;
  int64_t WClientId = 0;
  int32_t UserAgent = 0;
  int32_t Referer = 0;
  int32_t Status = 0;
  // The web record's own distributed-transaction fields, which hide those of
  // AbstractService (the legacy layout never writes the base ones).
  int64_t Mtid = 0;
  int32_t Mdepth = 0;
  int64_t Mcaller = 0;

  uint8_t GetServiceType() const override { return SERVICE_WAS; }
  void Read(io::DataInputX& in) override;
  void Write(io::DataOutputX& out) const override;
};

class WasService2 final : public WasService {
 public:
  uint8_t GetServiceType() const override { return SERVICE_WAS2; }
};

// Reads the service type byte and the record behind it; any other type than
// 1, 2 or 3 raises io::DecodeError.
ServicePtr ToObject(io::DataInputX& in);

// Exact, letter-case-sensitive: "GET" 1 ... "TRACE" 8; 0 for anything else.
uint8_t WebMethodName(std::string_view method);
// The method text of a code; the empty text for any other code.
std::string_view WebMethodValue(uint8_t code);

}  // namespace vondle::service

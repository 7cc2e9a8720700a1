// TxRecord: the summary of one finished transaction, the Transaction of a
// ProfilePack.
//
// Wire form: the version byte 10, then one Blob holding the fields, so that a
// reader skips whatever a newer writer appends behind the fields it knows.
// Optional groups are announced by marker bytes; the reader accepts the older
// markers of the caller group (1, 3, 4, 5, 6) and turns a stored error level
// 0 into 20 when the record carries an error.
//
// The Fields count travels in one byte: a writer sends at most the first 255
// entries, so the count always agrees with what follows.
//
// Thread safety: none; a record is filled and written by one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "commonlib/io/bytes.h"
#include "commonlib/io/data_input_x.h"
#include "commonlib/io/data_output_x.h"
#include "commonlib/lang/value/map_value.h"

namespace vondle::service {

class TxRecord {
 public:
  static constexpr uint8_t kVersion = 10;
  static constexpr size_t kMaxFields = 255;

  int64_t Txid = 0;
  int64_t EndTime = 0;
  int32_t Service = 0;  // hash of the service name
  int32_t Elapsed = 0;
  int64_t Error = 0;  // hash of the error, 0 without error
  int32_t CpuTime = 0;
  int64_t Malloc = 0;
  int32_t SqlCount = 0;
  int32_t SqlTime = 0;
  int32_t SqlFetchCount = 0;
  int32_t SqlFetchTime = 0;
  int32_t HttpcCount = 0;
  int32_t HttpcTime = 0;
  bool Active = false;
  int64_t StepsDataPos = 0;
  int32_t Cipher = 0;
  int32_t IpAddr = 0;
  int64_t WClientId = 0;
  int32_t UserAgent = 0;
  int32_t Referer = 0;
  int32_t Status = 0;
  int64_t Mtid = 0;
  int32_t Mdepth = 0;
  int64_t Mcaller = 0;
  int64_t McallerPcode = 0;
  int32_t McallerOkind = 0;
  int32_t McallerOid = 0;
  int32_t McallerSpec = 0;
  int32_t McallerUrl = 0;
  int32_t MthisSpec = 0;
  uint8_t HttpMethod = 0;
  int32_t Domain = 0;
  std::shared_ptr<value::MapValue> Fields;  // may be null
  int32_t Login = 0;
  uint8_t ErrorLevel = 0;
  int32_t Oid = 0;
  int32_t Okind = 0;
  int32_t Onode = 0;
  std::string Uuid;
  int32_t DbcTime = 0;
  uint8_t Apdex = 0;
  int64_t McallerStepId = 0;
  std::string OriginUrl;
  int64_t StepSplitCount = 0;
  int64_t MethodCount = 0;
  int64_t MethodTime = 0;
  std::string AppCtx;
  std::string TxName;
  std::string ErrorClass;
  std::string ErrorMessage;

  // The version byte, then the Blob of the fields.
  void Write(io::DataOutputX& out) const;
  // A version below 10 raises io::DecodeError "not supported version
  // TxRecord" after the version byte; any later version reads like 10.
  TxRecord& Read(io::DataInputX& in);
  io::Bytes ToBytes() const;
  TxRecord& ToObject(io::ByteSpan b);
  // Uuid = text; Mtid = Hash64Str(text), 0 for the empty text. Returns Mtid.
  int64_t setUuid(std::string_view text);
  // Back to the state of a new record; texts keep their capacity.
  void Clear();

 private:
  void WriteFields(io::DataOutputX& out) const;
  void ReadFields(io::DataInputX& in);
};

inline std::unique_ptr<TxRecord> NewTxRecord() { return std::make_unique<TxRecord>(); }

}  // namespace vondle::service

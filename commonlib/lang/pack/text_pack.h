// TextPack: records of the text dictionary, telling the server which text
// stands behind a hash.
//
// Body: Decimal n; n times: byte Div, Int Hash, Text Text.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "commonlib/lang/pack/pack.h"
#include "commonlib/lang/pack/pack_type.h"

namespace vondle::pack {

// Text kinds (TextRec::Div).
inline constexpr uint8_t TEXT_SERVICE = 1;
inline constexpr uint8_t TEXT_SQL = 2;
inline constexpr uint8_t TEXT_DB_URL = 3;
inline constexpr uint8_t TEXT_HTTPC_URL = 4;
inline constexpr uint8_t TEXT_ERROR = 5;
inline constexpr uint8_t TEXT_METHOD = 6;
inline constexpr uint8_t TEXT_STACK_ELEMENTS = 7;
inline constexpr uint8_t TEXT_REFERER = 8;
inline constexpr uint8_t TEXT_USER_AGENT = 9;
inline constexpr uint8_t TEXT_HTTPC_HOST = 10;
inline constexpr uint8_t TEXT_MESSAGE = 11;
inline constexpr uint8_t TEXT_CRUD = 12;
inline constexpr uint8_t TEXT_ONAME = 13;
inline constexpr uint8_t TEXT_COMMAND = 14;
inline constexpr uint8_t TEXT_USER_AGENT_OS = 15;
inline constexpr uint8_t TEXT_USER_AGENT_BROWSER = 16;
inline constexpr uint8_t TEXT_CITY = 17;
inline constexpr uint8_t TEXT_LOGIN = 18;
inline constexpr uint8_t TEXT_SQL_PARAM = 19;
inline constexpr uint8_t TEXT_HTTP_DOMAIN = 20;
inline constexpr uint8_t TEXT_SYS_DEVICE_ID = 21;
inline constexpr uint8_t TEXT_SYS_MOUNT_POINT = 22;
inline constexpr uint8_t TEXT_SYS_FILE_SYSTEM = 23;
inline constexpr uint8_t TEXT_SYS_NET_DESC = 24;
inline constexpr uint8_t TEXT_SYS_PROC_CMD1 = 26;
inline constexpr uint8_t TEXT_SYS_PROC_CMD2 = 27;
inline constexpr uint8_t TEXT_SYS_PROC_USER = 28;
inline constexpr uint8_t TEXT_SYS_PROC_STATE = 29;
inline constexpr uint8_t TEXT_SYS_PROC_FILENAME = 30;
inline constexpr uint8_t TEXT_SM_LOG_FILE = 31;
inline constexpr uint8_t TEXT_DB_COUNTER_NAME = 41;
inline constexpr uint8_t TEXT_DB_COUNTER_UNIT = 42;
inline constexpr uint8_t TEXT_CW_AGENT_IP = 51;
inline constexpr uint8_t TEXT_CW_MXID = 52;
inline constexpr uint8_t TEXT_MTRACE_SPEC = 53;
inline constexpr uint8_t TEXT_MTRACE_CALLER_URL = 54;
inline constexpr uint8_t ADDIN_AID_NAME = 55;
inline constexpr uint8_t ADDIN_COUNT_NAME = 56;
inline constexpr uint8_t TEXT_OKIND = 57;
inline constexpr uint8_t KUBE_COUNT_NAME = 59;
inline constexpr uint8_t CONTAINER = 60;
inline constexpr uint8_t PODNAME = 61;
inline constexpr uint8_t CONTAINER_IMAGE = 62;
inline constexpr uint8_t ONODE_NAME = 63;
inline constexpr uint8_t CONTAINER_COMMAND = 64;
inline constexpr uint8_t REPLICASETNAME = 65;
inline constexpr uint8_t NAMESPACE = 66;

struct TextRec {
  uint8_t Div = 0;   // the text kind
  int32_t Hash = 0;  // CRC-32 text hash of Text
  std::string Text;
};

class TextPack final : public AbstractPack {
 public:
  TextPack() { records.reserve(32); }

  std::vector<TextRec> records;

  int16_t GetPackType() const override { return PACK_TEXT; }
  // A negative count, or one that the remaining bytes cannot hold, raises
  // io::DecodeError before anything is reserved. Reuses the capacity of the
  // records (and their texts) already held.
  void Read(io::DataInputX& in) override;
  void Write(io::DataOutputX& out) override;

  void AddText(TextRec rec) { records.push_back(std::move(rec)); }
  // Appends in order; a pack without records takes the given array whole.
  void AddTexts(std::vector<TextRec> recs);
};

inline std::unique_ptr<TextPack> NewTextPack() { return std::make_unique<TextPack>(); }

}  // namespace vondle::pack

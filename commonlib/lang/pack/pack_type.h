// Type codes of the server packs.
#pragma once

#include <cstdint>

namespace vondle::pack {

// These values are part of the wire format: WritePack puts the code in front of the pack and
// CreatePack picks the type from it, so changing one breaks reading by the other side. Two codes
// in the same switch must differ, or it does not compile.
inline constexpr int16_t PACK_PARAMETER = 0x0100;
inline constexpr int16_t PACK_COUNTER_1 = 0x0201;
inline constexpr int16_t PACK_PROFILE = 0x0300;
// CreatePack has no case for this code, so ReadPack raises an error on it.
inline constexpr int16_t PACK_PROFILE_STEP_SPLIT = 0x0302;
inline constexpr int16_t PACK_ACTIVESTACK_1 = 0x0401;
inline constexpr int16_t PACK_TEXT = 0x0700;
inline constexpr int16_t PACK_ERROR_SNAP_1 = 0x0801;
inline constexpr int16_t PACK_STAT_SERVICE = 0x0900;
// Neither CreatePack nor GetPackTypeString has a case for this code, and the same holds for
// PACK_STAT_GENERAL_1.
inline constexpr int16_t PACK_STAT_SERVICE_1 = 0x0901;
inline constexpr int16_t PACK_STAT_GENERAL = 0x0910;
inline constexpr int16_t PACK_STAT_GENERAL_1 = 0x0911;
inline constexpr int16_t PACK_STAT_SQL = 0x0A00;
inline constexpr int16_t PACK_STAT_HTTPC = 0x0B00;
inline constexpr int16_t PACK_STAT_ERROR = 0x0C00;
inline constexpr int16_t PACK_REALTIME_USER = 0x0F00;
inline constexpr int16_t PACK_STAT_REMOTE_IP = 0x1100;
inline constexpr int16_t PACK_STAT_USER_AGENT = 0x1200;
inline constexpr int16_t PACK_EVENT = 0x1400;
inline constexpr int16_t PACK_HITMAP_1 = 0x1501;
inline constexpr int16_t PACK_EXTENSION = 0x1600;
inline constexpr int16_t TAG_COUNT = 0x1601;
inline constexpr int16_t TAG_LOG = 0x1602;
inline constexpr int16_t PACK_OPEN_MX_PACK = 0x1603;
inline constexpr int16_t PACK_OPEN_MX_HELP_PACK = 0x1604;
inline constexpr int16_t PACK_TAG_META = 0x1605;
inline constexpr int16_t PACK_COMPOSITE = 0x1700;
// GetPackTypeString names this code, but CreatePack returns null for it.
inline constexpr int16_t PACK_ADDIN_COUNT = 0x1703;
inline constexpr int16_t PACK_LOGSINK = 0x170A;
inline constexpr int16_t PACK_ZIP = 0x170B;
inline constexpr int16_t PACK_LOGSINK_ZIP = 0x170D;
inline constexpr int16_t PACK_AGENT_PROPERTY = 0x170E;
inline constexpr int16_t PACK_SERVERINFO = 0x6500;

}  // namespace vondle::pack

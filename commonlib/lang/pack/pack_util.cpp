/*
 * Converts packs to bytes and back by way of their type codes. Writing puts the pack's own code
 * first and lets the pack write the rest; reading takes the code, has CreatePack make an empty
 * pack of that type and lets it fill itself. Reading runs inside a memory budget and a per-thread
 * nesting count, both set up before the pack is created. A container that calls ReadPack for its
 * inner packs therefore passes through the same limits.
 */
#include "commonlib/lang/pack/pack_util.h"

#include <stdexcept>

#include <fmt/format.h>

#include "commonlib/io/decode_budget.h"
#include "commonlib/io/decode_error.h"
#include "commonlib/lang/pack/active_stack_pack.h"
#include "commonlib/lang/pack/agent_property_pack.h"
#include "commonlib/lang/pack/composite_pack.h"
#include "commonlib/lang/pack/counter_pack1.h"
#include "commonlib/lang/pack/error_snap_pack1.h"
#include "commonlib/lang/pack/event_pack.h"
#include "commonlib/lang/pack/extension_pack.h"
#include "commonlib/lang/pack/hit_map_pack1.h"
#include "commonlib/lang/pack/log_sink_pack.h"
#include "commonlib/lang/pack/open/open_mx_pack.h"
#include "commonlib/lang/pack/param_pack.h"
#include "commonlib/lang/pack/profile_pack.h"
#include "commonlib/lang/pack/realtime_user_pack.h"
#include "commonlib/lang/pack/server_info_pack.h"
#include "commonlib/lang/pack/stat_error_pack.h"
#include "commonlib/lang/pack/stat_general_pack.h"
#include "commonlib/lang/pack/stat_httpc_pack.h"
#include "commonlib/lang/pack/stat_remote_ip_pack.h"
#include "commonlib/lang/pack/stat_service_pack.h"
#include "commonlib/lang/pack/stat_sql_pack.h"
#include "commonlib/lang/pack/tag_count_pack.h"
#include "commonlib/lang/pack/tag_meta_pack.h"
#include "commonlib/lang/pack/text_pack.h"
#include "commonlib/lang/pack/zip_pack.h"

namespace vondle::pack {

namespace {

// The heap a linked table of the type takes when empty (its core), made as
// a member by new or by std::make_shared.
template <typename Traits, typename V>
constexpr int64_t kCoreCost = io::kSharedCost<hmap::detail::LinkedCore<Traits, V>>;

// A new pack, charged to an open decode: the pack and what its constructor
// makes beside it (`owned`). Map values charge themselves.
template <typename T>
PackPtr Charged(std::unique_ptr<T> p, int64_t owned = 0) {
  // The pack already exists when it is counted, so the limit can be overrun by one pack at most
  // before Charge throws; p then frees it.
  io::DecodeBudget::Charge(io::kUniqueCost<T> + owned);
  return p;
}

// The arrays a new counter pack starts with, made twice (the factory's
// pack is copied into the heap).
constexpr int64_t kCounterArrays =
    2 * (io::ArrayHeap<int16_t>(3) + io::ArrayHeap<std::string>(5) + io::ArrayHeap<int16_t>(5));

}  // namespace

// Maps a code to an empty pack and charges its memory to the decode under way. A type becomes
// readable only with a case here, and whatever its constructor allocates beside the object belongs
// in the second argument, or the budget counts too little.
PackPtr CreatePack(int16_t code) {
  using hmap::StringKeyTraits;
  switch (code) {
    case PACK_PARAMETER:
      return Charged(NewParamPack());
    case PACK_COUNTER_1:
      return Charged(std::make_unique<CounterPack1>(NewCounterPack1()), kCounterArrays);
    case PACK_PROFILE:
      return Charged(NewProfilePack());
    case PACK_ACTIVESTACK_1:
      return Charged(NewActiveStackPack());
    case PACK_TEXT:
      // The extra charge covers an array of 32 TextRec and has to follow the size the new pack
      // starts with.
      return Charged(NewTextPack(), io::ArrayHeap<TextRec>(32));
    case PACK_ERROR_SNAP_1:
      return Charged(NewErrorSnapPack1());
    case PACK_STAT_SERVICE:
      return Charged(std::make_unique<StatServicePack>());
    case PACK_STAT_GENERAL:
      // Two further allocations are counted: the shared column table and the empty core of its
      // linked map.
      return Charged(NewStatGeneralPack(),
                     io::kSharedCost<ColumnTable> + kCoreCost<StringKeyTraits, AnyListPtr>);
    case PACK_STAT_SQL:
      return Charged(std::make_unique<StatSqlPack>());
    case PACK_STAT_HTTPC:
      return Charged(std::make_unique<StatHttpcPack>());
    case PACK_STAT_ERROR:
      return Charged(std::make_unique<StatErrorPack>());
    case PACK_REALTIME_USER:
      return Charged(std::make_unique<RealtimeUserPack>());
    case PACK_STAT_REMOTE_IP:
      return Charged(NewStatRemoteIpPack(),
                     io::kSharedCost<hmap::IntIntLinkedMap> +
                         kCoreCost<hmap::detail::NumberKeyTraits<int32_t>, int32_t>);
    case PACK_STAT_USER_AGENT:
      return Charged(NewStatUserAgentPack(),
                     io::kSharedCost<hmap::IntIntLinkedMap> +
                         kCoreCost<hmap::detail::NumberKeyTraits<int32_t>, int32_t>);
    case PACK_COMPOSITE:
      return Charged(NewCompositePack());
    case PACK_ZIP:
      return Charged(NewZipPack());
    case PACK_EVENT:
      return Charged(NewEventPack(),
                     io::kUniqueCost<EventPack::AttrMap> + kCoreCost<StringKeyTraits, std::string>);
    case PACK_HITMAP_1:
      return Charged(NewHitMapPack1());
    case PACK_EXTENSION:
      return Charged(NewExtensionPack(), io::kUniqueCost<hmap::StringIntLinkedMap> +
                                             kCoreCost<StringKeyTraits, int32_t>);
    case TAG_COUNT:
      return Charged(NewTagCountPack());
    case TAG_LOG:
      return Charged(NewTagLogPack());
    case PACK_OPEN_MX_PACK:
      return Charged(open::NewOpenMxPack());
    case PACK_OPEN_MX_HELP_PACK:
      return Charged(open::NewOpenMxHelpPack());
    case PACK_TAG_META:
      return Charged(NewTagMetaPack());
    case PACK_LOGSINK:
      return Charged(NewLogSinkPack());
    case PACK_LOGSINK_ZIP:
      return Charged(NewLogSinkZipPack());
    case PACK_AGENT_PROPERTY:
      // The factor 2 counts two tables, each with its own core.
      return Charged(NewAgentPropertyPack(), 2 * (io::kUniqueCost<AgentPropertyPack::Table> +
                                                  kCoreCost<StringKeyTraits, std::string>));
    case PACK_SERVERINFO:
      return Charged(NewServerInfoPack());
    // Null is not an error here; ReadPack turns it into a DecodeError, and other callers have to
    // test for it.
    default:
      return nullptr;
  }
}

// The code comes from the virtual GetPackType, so it fits the object even through a base
// reference. Returning out allows chained writes.
io::DataOutputX& WritePack(io::DataOutputX& out, Pack& p) {
  out.WriteShort(p.GetPackType());
  p.Write(out);
  return out;
}

namespace {
// Number of ReadPack calls now open on this thread. Being per thread, it needs no lock, and
// decodes on other threads do not add to it.
thread_local int read_depth = 0;

struct DepthGuard {
  DepthGuard() {
    if (++read_depth > kMaxPackNesting) {
      // A constructor that throws gets no destructor call, so the increment is undone by hand.
      // With 8 packs open, a ninth raises the count to 9, sets it back to 8 and throws; without
      // this step the thread would keep a count too high for good.
      --read_depth;
      throw io::DecodeError(fmt::format("packs nested deeper than {}", kMaxPackNesting));
    }
  }
  ~DepthGuard() { --read_depth; }
};
}  // namespace

PackPtr ReadPack(io::DataInputX& in) {
  // Opened before CreatePack, because Charged counts the new pack against the decode that is open
  // at that moment.
  io::DecodeBudget budget(in);
  DepthGuard guard;
  const int16_t code = in.ReadShort();
  PackPtr p = CreatePack(code);
  if (!p) {
    // The cast keeps a negative code to four hex digits: -1 prints as 0xffff.
    throw io::DecodeError(fmt::format("unknown pack type: {:#06x}", static_cast<uint16_t>(code)));
  }
  p->Read(in);
  return p;
}

io::Bytes ToBytesPack(Pack& p) {
  io::DataOutputX out;
  WritePack(out, p);
  return out.TakeBytes();
}

// Decodes one pack from the front of b and does not check for bytes left behind it, so the zero
// padding added by ToBytesPackECB does not disturb reading.
PackPtr ToPack(io::ByteSpan b) {
  io::DataInputX in(b);
  return ReadPack(in);
}

io::Bytes ToBytesPackECB(Pack& p, int64_t block_len) {
  if (block_len <= 0) throw std::invalid_argument("block length must be positive");
  io::DataOutputX out;
  WritePack(out, p);
  // With a block length of 16, a pack of 35 bytes leaves r = 3 and gets 13 zeros, 48 in all. A
  // length that is already a multiple gets no padding.
  const int64_t r = out.Size() % block_len;
  if (r != 0) {
    for (int64_t i = 0; i < block_len - r; ++i) out.WriteByte(0);
  }
  return out.TakeBytes();
}

// The views point to string literals, so they stay valid for the whole run. Codes without a case
// give "Unknown" instead of an error, which suits logging.
std::string_view GetPackTypeString(int16_t code) {
  switch (code) {
    case PACK_PARAMETER:
      return "ParamPack";
    case PACK_COUNTER_1:
      return "CounterPack1";
    case PACK_PROFILE:
      return "ProfilePack";
    case PACK_ACTIVESTACK_1:
      return "ActiveStackPack";
    case PACK_TEXT:
      return "TextPack";
    case PACK_ERROR_SNAP_1:
      return "ErrorSnapPack1";
    case PACK_STAT_SERVICE:
      return "StatServicePack";
    case PACK_STAT_GENERAL:
      return "StatGeneralPack";
    case PACK_STAT_SQL:
      return "StatSqlPack";
    case PACK_STAT_HTTPC:
      return "StatHttpcPack";
    case PACK_STAT_ERROR:
      return "StatErrorPack";
    case PACK_REALTIME_USER:
      return "RealtimeUserPack";
    case PACK_STAT_REMOTE_IP:
      return "StatRemoteIpPack";
    case PACK_STAT_USER_AGENT:
      return "StatUserAgentPack";
    case PACK_EVENT:
      return "EventPack";
    case PACK_HITMAP_1:
      return "HitMapPack1";
    case PACK_EXTENSION:
      return "ExtensionPack";
    case TAG_COUNT:
      return "TagCountPack";
    case PACK_OPEN_MX_PACK:
      return "OpenMxPack";
    case PACK_OPEN_MX_HELP_PACK:
      return "OpenMxHelpPack";
    case PACK_TAG_META:
      return "TagMetaPack";
    case PACK_COMPOSITE:
      return "CompositePack";
    case PACK_ADDIN_COUNT:
      return "AddinCountPack";
    case PACK_LOGSINK:
      return "LogSinkPack";
    case PACK_ZIP:
      return "ZipPack";
    case PACK_LOGSINK_ZIP:
      return "LogsinkZipPack";
    case PACK_AGENT_PROPERTY:
      return "AgentPropertyPack";
    default:
      return "Unknown";
  }
}

}  // namespace vondle::pack

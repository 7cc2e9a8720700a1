/*
 * Turns datagrams into calls on the seams. Process cuts one item at a time with CutItem and gives
 * it to Dispatch, which picks the consumer by type: packs go to the tracer or the missing-profile
 * side, text replies go to the Parse methods, and relayed packs go to the sink. ProcessTxEnds
 * shares the cutting but decodes transaction ends alone. The decoders report an unreadable body by
 * throwing, and the loop that cut the item catches it. Text fields are views into the decoded
 * pack, so that pack must live until the consumer call returns.
 */
#include "app/extension/dispatcher.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <utility>

#include "app/agent/counter/meter/meter_activex.h"
#include "app/agent/counter/meter/meter_llm.h"
#include "app/dotnet/dotnet.h"
#include "app/extension/counting_stand_in.h"
#include "app/util/logutil/logutil.h"
#include "commonlib/io/decode_error.h"
#include "commonlib/lang/pack/pack_type.h"
#include "commonlib/lang/pack/udp/udp_active_stack_pack.h"
#include "commonlib/lang/pack/udp/udp_active_stats_pack.h"
#include "commonlib/lang/pack/udp/udp_db_con_pool_pack.h"
#include "commonlib/lang/pack/udp/udp_relay_pack.h"
#include "commonlib/lang/pack/udp/udp_tx_param_pack.h"
#include "commonlib/lang/value/basic_values.h"
#include "commonlib/lang/value/map_value.h"
#include "commonlib/util/gofmt/gofmt.h"
#include "commonlib/util/stringutil/stringutil.h"
#include "commonlib/util/urlutil/url.h"

namespace vondle::extension {
namespace {

// Each byte is widened to uint32_t before its shift, so a high first byte does not shift into the
// sign bit of an int. FF FF FF FF gives -1.
int32_t Be32(const uint8_t* p) noexcept {
  return static_cast<int32_t>((uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) |
                              (uint32_t{p[2]} << 8) | uint32_t{p[3]});
}

int64_t Be64(const uint8_t* p) noexcept {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return static_cast<int64_t>(v);
}

// The types that Dispatch may hand to the missing-profile side when their transaction is not open.
// A type left out here is dropped unless Dispatch handles it by name.
bool IsStep(uint8_t t) noexcept {
  switch (t) {
    case udp::TX_DB_CONN:
    case udp::TX_SQL:
    case udp::TX_HTTPC:
    case udp::TX_ERROR:
    case udp::TX_MSG:
    case udp::TX_METHOD:
    case udp::TX_SECURE_MSG:
    case udp::TX_SQL_PARAM:
    case udp::TX_RESULT_SET:
    case udp::TX_WEB_SOCKET:
    case udp::TX_END:
      return true;
    default:
      return false;
  }
}

// Numbers of the replies: out of range gives the nearest bound of the width,
// anything that is not a number 0.
template <class T>
T ParseClamped(std::string_view s) noexcept {
  // The comparison is made in 64 bits, before the cast can cut the value: for int16_t, "70000"
  // gives 32767 and "-70000" gives -32768.
  const int64_t v = urlutil::ParseInt64Saturating(s);
  if (v < std::numeric_limits<T>::min()) return std::numeric_limits<T>::min();
  if (v > std::numeric_limits<T>::max()) return std::numeric_limits<T>::max();
  return static_cast<T>(v);
}

// Calls fn for each piece of `text` between `sep`s (an empty text is one
// empty piece).
template <class Fn>
void ForEachPiece(std::string_view text, std::string_view sep, Fn&& fn) {
  // The separator must not be empty, since find would then match at 0, nothing would be removed
  // and the loop would not end. "a||b" gives "a", an empty piece and "b".
  while (true) {
    const size_t at = text.find(sep);
    // Without a further separator, at is npos and substr takes the whole rest, so the last piece
    // is delivered before the return.
    fn(text.substr(0, at));
    if (at == std::string_view::npos) return;
    text.remove_prefix(at + sep.size());
  }
}

// Up to N pieces into out; returns the number of pieces (which may exceed N).
template <size_t N>
size_t SplitInto(std::string_view text, std::string_view sep, std::string_view (&out)[N]) {
  size_t n = 0;
  ForEachPiece(text, sep, [&](std::string_view p) {
    // Pieces past N are counted but not stored, which lets callers reject a record with too many
    // fields by comparing the result with N. With fewer pieces, the remaining entries of out keep
    // their old value.
    if (n < N) out[n] = p;
    ++n;
  });
  return n;
}

io::ByteSpan BodyFrom(const UdpData& item, size_t position) {
  // subspan past the end is undefined, so the check comes first. A position equal to the size is
  // allowed and gives an empty body.
  if (position > item.Data.size()) throw io::DecodeError("reply position beyond the body");
  return item.Data.subspan(position);
}

void LogItemFault(std::string_view code, std::string_view what) {
  logutil::Println(code, "Packet Process Error ", what, "\r\n");
}

}  // namespace

CutResult CutItem(std::span<const uint8_t> d, size_t* off, UdpData* item) noexcept {
  const size_t start = *off;
  // Tested before the short check, so that a datagram ending exactly on an item boundary is not
  // logged as a short header. It also keeps the unsigned subtraction below from wrapping.
  if (start >= d.size()) return CutResult::kEnd;
  if (d.size() - start < kItemHeadBytes) return CutResult::kShort;
  const uint8_t* p = d.data() + start;
  item->Type = p[0];
  item->Ver = Be32(p + 1);
  item->Len = Be32(p + 5);
  // The id is read ahead but not consumed: the offset moves by 9, not 17, so Data still begins
  // with these 8 bytes. An item at offset 0 with Len 20 has Data in bytes 9 to 28, and the next
  // item starts at 29.
  item->Txid = Be64(p + 9);
  *off = start + 9;
  const int64_t remain = static_cast<int64_t>(d.size() - *off);
  // The sign is tested before Len is cast to size_t, where a negative value would become a huge
  // one. On this return the head fields of item are already overwritten while Data keeps its
  // previous view, so callers must not use the item.
  if (item->Len < 0 || static_cast<int64_t>(item->Len) > remain) return CutResult::kBadLength;
  item->Data = d.subspan(*off, static_cast<size_t>(item->Len));
  *off += static_cast<size_t>(item->Len);
  return CutResult::kItem;
}

Dispatcher::Dispatcher(DispatcherSeams seams) : seams_(std::move(seams)) {}

void Dispatcher::Process(std::span<const uint8_t> datagram) {
  // Read once per datagram, so all its items are dispatched under the same settings object.
  const auto cfg = seams_.config.Get();
  size_t off = 0;
  UdpData item;
  for (;;) {
    const size_t start = off;
    switch (CutItem(datagram, &off, &item)) {
      case CutResult::kEnd:
        return;
      case CutResult::kShort:
        logutil::Printf("KX612-05", "header size error ofsset=%d packsize=%d", start,
                        datagram.size());
        return;
      case CutResult::kBadLength:
        logutil::Println("KX619", "Packet Process Error ",
                         gofmt::Sprintf("item length %d at offset %d exceeds packsize=%d", item.Len,
                                        start, datagram.size()),
                         "\r\n");
        return;
      case CutResult::kItem:
        break;
    }
    // CutItem has already moved off past this item, so after a fault the loop goes on with the
    // next one and cannot repeat the failed one.
    try {
      Dispatch(item, *cfg);
    } catch (const std::exception& e) {
      LogItemFault("KX619", e.what());
    } catch (...) {
      LogItemFault("KX619", "unknown fault");
    }
  }
}

void Dispatcher::ProcessTxEnds(std::span<const uint8_t> datagram) {
  size_t off = 0;
  UdpData item;
  for (;;) {
    const size_t start = off;
    switch (CutItem(datagram, &off, &item)) {
      case CutResult::kEnd:
        return;
      case CutResult::kShort:
        logutil::Printf("KX612-04", "header size error ofsset=%d", start);
        return;
      case CutResult::kBadLength:
        logutil::Println("KX612-05", "Packet Process Error ",
                         gofmt::Sprintf("item length %d at offset %d exceeds packsize=%d", item.Len,
                                        start, datagram.size()),
                         "\r\n");
        return;
      case CutResult::kItem:
        break;
    }
    // Other items are skipped without being decoded, so an unreadable body among them raises
    // nothing here. The cut still has to step over them to find the ends.
    if (item.Type != udp::TX_END) continue;
    try {
      udp::UdpPackPtr p = udp::ToPack(item.Type, item.Ver, item.Data);
      // Goes straight to the tracer: unlike Dispatch, this path reads no configuration and does
      // not ask whether the transaction is open.
      seams_.tx.TxPut(p);
    } catch (const std::exception& e) {
      LogItemFault("KX612-05", e.what());
    } catch (...) {
      LogItemFault("KX612-05", "unknown fault");
    }
  }
}

void Dispatcher::Dispatch(const UdpData& item, const agentconfig::Config& cfg) {
  const uint8_t t = item.Type;
  if (t == udp::TX_START) {
    {
      // The start is decoded and handed to the tracer before the missing side is asked about the
      // id. If decoding throws, AddTxid is not reached.
      udp::UdpPackPtr p = udp::ToPack(t, item.Ver, item.Data);
      seams_.tx.TxPut(p);
    }
    if (cfg.ConfProfile.ProfileMissingTxidEnabled && seams_.missing.ContainsTxid(item.Txid)) {
      if (cfg.ConfProfile.ProfileMissingTxidLogEnabled) {
        if (cfg.ConfProfile.DebugProfileMissingTxidEnabled) {
          logutil::Infoln("DEBUG-KX670", "Request Missing Txid=", item.Txid);
        } else {
          logutil::Println("KX670", "Request Missing Txid=", item.Txid);
        }
      }
      seams_.missing.AddTxid(item.Txid);
    }
    return;
  }
  if (IsStep(t)) {
    // Decoded before the route is chosen, so a step with an unreadable body throws and reaches
    // neither side.
    udp::UdpPackPtr p = udp::ToPack(t, item.Ver, item.Data);
    // With the option off, the tracer gets each step and ContainsTxid is not called, thanks to the
    // short circuit.
    if (!cfg.ConfProfile.ProfileMissingTxidEnabled || seams_.tx.ContainsTxid(item.Txid)) {
      seams_.tx.TxPut(p);
      return;
    }
    if (cfg.ConfProfile.ProfileMissingTxidLogEnabled) {
      if (cfg.ConfProfile.DebugProfileMissingTxidEnabled) {
        logutil::Infoln("DEBUG-KX671", "Add missing profile Txid=", item.Txid,
                        ", type=", static_cast<int>(t));
      } else {
        logutil::Println("KX671", "Add missing profile Txid=", item.Txid,
                         ", type=", static_cast<int>(t));
      }
    }
    // Ownership moves to the missing side, so p must not be used after this call.
    seams_.missing.Add(item.Txid, std::move(p));
    return;
  }
  switch (t) {
    case udp::TX_START_END: {
      udp::UdpPackPtr p = udp::ToPack(t, item.Ver, item.Data);
      seams_.tx.TxPut(p);
      return;
    }
    case udp::TX_PARAM:
      ParseParam(item, 0);
      return;
    case udp::ACTIVE_STACK_1: {
      udp::UdpPackPtr p = udp::ToPack(t, item.Ver, item.Data);
      seams_.stacks.SendActiveStack1(p);
      return;
    }
    case udp::ACTIVE_STACK:
      ParseActiveStack(item, 0);
      return;
    case udp::ACTIVE_STATS:
      ParseActiveStats(item, 0);
      return;
    case udp::DBCONN_POOL:
      ParseDBConnPool(item, 0);
      return;
    case udp::RELAY_PACK:
      Relay(item);
      return;
    default:
      return;  // HTTP-call starts, configuration and unknown types
  }
}

void Dispatcher::ParseParam(const UdpData& item, size_t position) {
  udp::UdpPackPtr p = udp::ToPack(udp::TX_PARAM, item.Ver, BodyFrom(item, position));
  auto* param = udp::PackAs<udp::UdpTxParamPack>(p);
  if (param == nullptr || !param->ParamPack) throw io::DecodeError("parameter answer unread");
  // n only shows whether the text is a number. The values used further down come from ParamPack,
  // which is set to 0 when the matching text cannot be parsed.
  int64_t n = 0;
  if (!stringutil::TryParseInt64(param->ParamId, n)) {
    logutil::Println("KX617", "parse id error: ", param->ParamId);
    // An id of 0 matches neither 26 nor 101, so such an answer is still sent, with no detail or
    // module list.
    param->ParamPack->Id = 0;
  }
  if (!stringutil::TryParseInt64(param->ParamResponse, n)) {
    logutil::Println("KX618", "parse response error: ", param->ParamResponse);
    param->ParamPack->Response = 0;
  }
  const pack::ParamPack& read = *param->ParamPack;
  const int32_t id = read.Id;
  // For these application types the raw list goes to the module hook and nothing is sent to the
  // sink. Other types fall through, and ParseMapValue builds a "module" map for the server
  // instead.
  if (id == 101) {
    const int16_t app = seams_.config.AppType.load(std::memory_order_relaxed);
    if (app == 7 || app == 22) {
      if (seams_.module_dependency) {
        seams_.module_dependency(param->StrDatas);
      } else {
        dotnet::SendModuleDependency(param->StrDatas);
      }
      return;
    }
  }
  // A fresh pack, so that the server receives just the time, id and response plus what
  // ParseMapValue adds, and no other field of the pack that was read.
  auto answer = std::make_unique<pack::ParamPack>();
  answer->Time = read.Time;
  answer->Id = read.Id;
  answer->Response = read.Response;
  ParseMapValue(*answer, param->StrDatas);
  // The pack type does not flush a parameter pack, so the detail answer of a
  // server command would otherwise wait for the next flushed pack.
  if (id == 26) {
    seams_.sink.SendFlush(std::move(answer), true);
  } else {
    seams_.sink.Send(std::move(answer));
  }
}

void Dispatcher::ParseMapValue(pack::ParamPack& pack, const std::vector<std::string>& list) {
  if (pack.Id == 26) {
    // list[1] and list[2] are read below, so a shorter list must stop here. The exception leaves
    // ParseParam before anything is sent.
    if (list.size() < 3) throw io::DecodeError("detail answer with fewer than three parts");
    int64_t txid = 0;
    if (!stringutil::TryParseInt64(list[1], txid)) txid = 0;
    // The stack is the rest of the answer: its frames' parameter lists hold
    // ", " too (as in the text stack answer).
    std::string stack = list[2];
    // Puts back the separators that the split removed: parts "a(x" and "y)" become "a(x, y)"
    // again.
    for (size_t i = 3; i < list.size(); ++i) {
      stack += ", ";
      stack += list[i];
    }
    auto detail = seams_.stacks.GetCurrentStackDetail(txid, stack);
    // Without a detail the pack is still sent, just lacking the "detail" entry.
    if (detail) pack.Put("detail", detail);
  } else if (pack.Id == 101) {
    auto modules = std::make_shared<value::MapValue>();
    for (const std::string& element : list) {
      std::string_view pieces[2];
      // Pieces after the second are not used: "core 1.2 beta" is stored as core with the value
      // 1.2.
      if (SplitInto(element, " ", pieces) < 2) continue;  // not "name version"
      modules->Put(pieces[0], std::make_shared<value::TextValue>(std::string(pieces[1])));
    }
    pack.Put("module", modules);
  }
}

void Dispatcher::ParseActiveStack(const UdpData& item, size_t position) {
  udp::UdpPackPtr p = udp::ToPack(udp::ACTIVE_STACK, item.Ver, BodyFrom(item, position));
  auto* stack = udp::PackAs<udp::UdpActiveStackPack>(p);
  if (stack == nullptr) throw io::DecodeError("stack answer unread");
  std::string_view parts[3];
  SplitInto(stack->Data, ", ", parts);
  int64_t id = 0;
  // Parsed only to log an unreadable id. The call below passes the pack's own TxId and is made in
  // either case.
  if (!stringutil::TryParseInt64(parts[1], id)) {
    logutil::Println("KX665", "parse txid error: ", parts[1]);
  }
  seams_.stacks.SendActiveStack(stack->TxId, stack->Stack);
}

void Dispatcher::ParseActiveStats(const UdpData& item, size_t position) {
  udp::UdpPackPtr p = udp::ToPack(udp::ACTIVE_STATS, item.Ver, BodyFrom(item, position));
  auto* stats = udp::PackAs<udp::UdpActiveStatsPack>(p);
  if (stats == nullptr) throw io::DecodeError("statistics answer unread");
  // Pieces are told apart by position first, then by prefix. "1,2,3,4,5|LLM:7|10:20:1:0:0" offers
  // the five counts, adds 7 to the LLM meter and calls SetExtHttpc with 10, 20 and the classes 1,
  // 0, 0.
  bool first = true;
  ForEachPiece(stats->Data, "|", [&](std::string_view part) {
    if (first) {
      first = false;
      std::string_view counts[5];
      // Leaves the lambda, not the method: with a wrong number of counts, the later pieces are
      // still read.
      if (SplitInto(part, ",", counts) != 5) return;
      ActiveStats v{};
      // Counts of things in use: cut into 0..32767 rather than kept in their
      // low 16 bits, which turned 70000 running methods into 4464 and a
      // large count into a negative one. The parse saturates too: a count
      // beyond 32 bits is the largest, not an unreadable 0.
      for (size_t i = 0; i < 5; ++i) {
        v[i] = std::max<int16_t>(ParseClamped<int16_t>(counts[i]), 0);
      }
      // A refused set of counts is logged and dropped, and the remaining pieces still go to their
      // meters.
      if (!seams_.active_stats.Offer(std::move(v))) {
        logutil::Println("KX640", "active stats channel full");
      }
      return;
    }
    // Must come before the split on ":", because "LLM:7" has two pieces and would be thrown away
    // there.
    if (part.starts_with("LLM:")) {
      int64_t n = 0;
      if (stringutil::TryParseInt64(part.substr(4), n)) seams_.llm.Add(n);
      return;
    }
    std::string_view pieces[5];
    if (SplitInto(part, ":", pieces) != 5) return;
    const int32_t host = ParseClamped<int32_t>(pieces[0]);
    const int32_t actx = ParseClamped<int32_t>(pieces[1]);
    const int16_t classes[3] = {ParseClamped<int16_t>(pieces[2]), ParseClamped<int16_t>(pieces[3]),
                                ParseClamped<int16_t>(pieces[4])};
    // When no class is above 0 an empty span is passed instead of zeros. The span points into the
    // local array, so it is valid only during the call.
    const bool any = classes[0] > 0 || classes[1] > 0 || classes[2] > 0;
    seams_.httpc.SetExtHttpc(host, actx,
                             any ? std::span<const int16_t>(classes) : std::span<const int16_t>());
  });
}

void Dispatcher::ParseDBConnPool(const UdpData& item, size_t position) {
  udp::UdpPackPtr p = udp::ToPack(udp::DBCONN_POOL, item.Ver, BodyFrom(item, position));
  auto* pool = udp::PackAs<udp::UdpDBConPoolPack>(p);
  if (pool == nullptr) throw io::DecodeError("pool answer unread");
  // The pack keeps only the last record; every record counts here (Data is
  // masked by then).
  ForEachPiece(pool->Data, ",", [&](std::string_view record) {
    std::string_view f[4];
    // A record without exactly four fields is skipped alone. For "12|a|3|5,13|b|0" the first gives
    // AddDBConnPool(12, "a", 3, 5) and the second nothing.
    if (SplitInto(record, "|", f) != 4) return;
    seams_.tx.AddDBConnPool(ParseClamped<int32_t>(f[0]), f[1], ParseClamped<int32_t>(f[2]),
                            ParseClamped<int32_t>(f[3]));
  });
}

void Dispatcher::Relay(const UdpData& item) {
  udp::UdpPackPtr p = udp::CreatePack(udp::RELAY_PACK, item.Ver);
  auto* relay = udp::PackAs<udp::UdpRelayPack>(p);
  if (relay == nullptr) throw io::DecodeError("relay pack unavailable");
  // The length comes from the item head, not the body, and is set before Read runs. This is why
  // the pack is created empty here instead of through ToPack.
  relay->Len = item.Len;
  io::DataInputX in(item.Data);
  relay->Read(in);
  relay->Process();
  pack::PackPtr server = relay->ToServerPack();
  if (!server) throw io::DecodeError("relayed pack unread");
  // The type of the unpacked server pack, not of the relay around it, picks the sink method: tag
  // counts have their own call.
  if (server->GetPackType() == pack::TAG_COUNT) {
    seams_.sink.SendTagCount(std::move(server), false);
  } else {
    seams_.sink.Send(std::move(server));
  }
}

Dispatcher& RegisterProcessDispatcher(data::Sink& sink, TracerSides sides) {
  // The static initializer runs once, even with concurrent callers. Later calls return the same
  // dispatcher and ignore their arguments, so the first caller must pass the real sides. The sink
  // and the sides are kept by reference and must live as long as the process.
  static Dispatcher* const dispatcher = [&] {
    static CountingStandIn* const stand_in = new CountingStandIn();
    auto* d = new Dispatcher(
        DispatcherSeams{agentconfig::GetConfigSource(), sink, sides.tx ? *sides.tx : *stand_in,
                        sides.missing ? *sides.missing : stand_in->Missing(),
                        sides.stacks ? *sides.stacks : *stand_in, meter::GetInstanceMeterLLM(),
                        meter::GetInstanceMeterActiveX(), ActiveStatsChan()});
    // Registered only after construction is complete, since workers may call the handler as soon
    // as it is visible.
    SetDatagramHandler(d);
    return d;
  }();
  return *dispatcher;
}

}  // namespace vondle::extension

/*
 * Turns a counter pack into one positional body inside a Blob and back, accepting older layouts of
 * the meter tables. Nothing in the body names a field, so Write and Read must keep the same order
 * and widths. Meter tables go out through Snapshot and come back through a leading byte that tells
 * an absent table from a present one and, for most tables, the older form from the current one.
 * Tables and meters are charged to the decode budget before they are allocated. Some sections are
 * written but only skipped on reading.
 */
#include "commonlib/lang/pack/counter_pack1.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "commonlib/io/decode_budget.h"
#include "commonlib/io/decode_error.h"
#include "commonlib/lang/pack/stat_arith.h"
#include "commonlib/lang/value/int_map_value.h"
#include "commonlib/util/envutil/envutil.h"

namespace vondle::pack {
namespace {

// The marker byte of the current meter-map form and of an HttpcMeter entry
// that carries its bands; it stands where a Decimal length byte (0..8) stood.
constexpr uint8_t kMarker = 9;

// The whole Decimal is consumed before it is narrowed, so a value too wide for 32 bits still
// leaves the reader at the next field.
int32_t ReadInt32Decimal(io::DataInputX& in) { return Low32(in.ReadDecimal()); }

// The count travels in a single byte, hence the limit of 255. The check comes before the first
// write, and `what` names the field in the error.
void WriteShortArray8(io::DataOutputX& out, const std::vector<int16_t>& v, const char* what) {
  if (v.size() > 255) {
    throw std::length_error(
        fmt::format("CounterPack1: {} holds {} entries, at most 255 fit", what, v.size()));
  }
  out.WriteByte(static_cast<uint8_t>(v.size()));
  for (int16_t s : v) out.WriteShort(s);
}

void ReadShortArray8(io::DataInputX& in, std::vector<int16_t>& v) {
  const uint8_t n = in.ReadByte();
  v.clear();
  // The reserve is bounded by the bytes left, so a false count cannot claim more: with n = 200 and
  // 10 bytes remaining, room is made for 10 / 2 + 1 = 6 entries.
  v.reserve(std::min<int64_t>(n, in.Remaining() / 2 + 1));
  for (int i = 0; i < n; ++i) v.push_back(in.ReadShort());
}

// The entries of a meter table in its order, each meter checked, so that a
// table's count and entries always agree.
template <typename Map>
auto Snapshot(const Map& m, const char* what) {
  // Key and value types are taken from the enumerator's node, so one template serves the tables
  // keyed by int as well as those keyed by POID or PKIND.
  auto e = m.Entries();
  using Node = typename decltype(e->NextElement())::element_type;
  using K = std::decay_t<decltype(std::declval<const Node&>().GetKey())>;
  using V = std::decay_t<decltype(std::declval<const Node&>().GetValue())>;
  std::vector<std::pair<K, V>> out;
  out.reserve(static_cast<size_t>(m.Size()));
  while (e->HasMoreElements()) {
    auto n = e->NextElement();
    // The walk may end before Size() entries. Callers write the size of the returned vector, never
    // m.Size(), so the count on the wire stays right.
    if (!n) break;
    if (!n->GetValue()) {
      throw std::invalid_argument(fmt::format("CounterPack1: {} holds a null meter", what));
    }
    out.emplace_back(n->GetKey(), n->GetValue());
  }
  return out;
}

// A present but empty table is sent as the marker and a zero count, which ReadMeterHead can tell
// from the lone zero Decimal of an absent table.
void WriteMeterHead(io::DataOutputX& o, size_t n) {
  o.WriteByte(kMarker).WriteDecimal(static_cast<int64_t>(n));
}

void WriteTxFields(io::DataOutputX& o, const TxMeter& m) {
  o.WriteDecimal(m.Time).WriteDecimal(m.Count).WriteDecimal(m.Error);
}

// The start of a meter table: its entry count (0 for none) and whether it
// is in the current form (entries with Actx) or the older one.
struct MeterHead {
  int64_t count = 0;
  bool current = false;
  bool present = false;
};

// A first byte of 0 means no table. From 1 to 8 it is the length of the Decimal count itself, as
// older writers sent it, so 1 means a one-byte count follows. Any byte above 8 is taken as the
// marker, and a complete Decimal count comes next.
MeterHead ReadMeterHead(io::DataInputX& in) {
  const uint8_t b = in.ReadByte();
  if (b == 0) return {};
  if (b > 8) return {in.ReadDecimal(), true, true};
  return {in.ReadDecimalLen(b), false, true};
}

void ReadTxFields(io::DataInputX& in, TxMeter& m) {
  m.Time = in.ReadDecimal();
  m.Count = ReadInt32Decimal(in);
  m.Error = ReadInt32Decimal(in);
}

// A decimal integer with an optional sign, the whole text, within int64.
bool ParseStarttime(std::string_view s, int64_t& out) {
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '-') return false;
  }
  if (s.empty()) return false;
  const char* end = s.data() + s.size();
  auto [p, ec] = std::from_chars(s.data(), end, out, 10);
  return ec == std::errc() && p == end;
}

// A meter table read from the wire, charged to the decode: the table and its
// core (the core charges its nodes).
template <typename Map, typename Traits, typename Meter>
void ChargeTable() {
  io::DecodeBudget::Charge(
      io::kSharedCost<Map> +
      io::kSharedCost<hmap::detail::LinkedCore<Traits, std::shared_ptr<Meter>>>);
}

}  // namespace

CounterPack1 NewCounterPack1() {
  CounterPack1 p;
  int64_t st = 0;
  if (std::optional<std::string> v = envutil::LookupEnvIgnoreCase("VONDLE.starttime")) {
    // A refused text can still have set st: "12ms" leaves 12 there before the trailing text is
    // noticed. The reset makes every refusal give 0.
    if (!ParseStarttime(*v, st)) st = 0;
  }
  p.Starttime = st;
  p.ActSvcSlice.assign(3, 0);
  // The names stand in the same order as the five slots of ActiveStat, so slot 1 belongs to "sql".
  // Only the numbers are sent, which makes this order part of what a receiver relies on.
  p.ActiveStatKeys = {"method", "sql", "httpc", "dbc", "socket"};
  p.ActiveStat.assign(5, 0);
  return p;
}

// Sums in 64 bits, so many 32-bit counts cannot overflow the total. Active values 2 and 3 with an
// idle value 4 give 9.
int64_t CounterPack1::dbcCount() const {
  int64_t n = 0;
  for (const auto* m : {DbNumActive.get(), DbNumIdle.get()}) {
    if (m == nullptr) continue;
    for (int32_t v : m->ValueArray()) n += v;
  }
  return n;
}

// Each entry is two Decimals, key and value, and both must be consumed to keep the reader in step.
// A count of zero or less consumes nothing further.
void CounterPack1::ReadDropMap(io::DataInputX& in) {
  const int64_t n = in.ReadDecimal();
  for (int64_t i = 0; i < n; ++i) {
    in.ReadDecimal();
    in.ReadDecimal();
  }
}

void CounterPack1::Write(io::DataOutputX& out) {
  // The body is built first, so that a pack that cannot be written raises
  // with the output untouched.
  io::DataOutputX o(512);
  o.WriteDecimal(Duration).WriteDecimal(Cputime).WriteDecimal(HeapTot).WriteDecimal(HeapUse);
  o.WriteDecimal(HeapPerm).WriteDecimal(HeapPendingFinalization).WriteDecimal(GcCount);
  o.WriteDecimal(GcTime).WriteDecimal(ServiceCount).WriteDecimal(ServiceError);
  o.WriteDecimal(ServiceTime).WriteDecimal(SqlCount).WriteDecimal(SqlError).WriteDecimal(SqlTime);
  o.WriteDecimal(SqlFetchCount).WriteDecimal(SqlFetchTime).WriteDecimal(HttpcCount);
  o.WriteDecimal(HttpcError).WriteDecimal(HttpcTime).WriteDecimal(ActSvcCount);
  WriteShortArray8(o, ActSvcSlice, "ActSvcSlice");
  o.WriteFloat(Cpu).WriteFloat(CpuSys).WriteFloat(CpuUsr).WriteFloat(CpuWait);
  o.WriteFloat(CpuSteal).WriteFloat(CpuIrq).WriteFloat(CpuProc);
  o.WriteDecimal(CpuCores);
  o.WriteFloat(Mem).WriteFloat(Swap).WriteFloat(Disk);
  o.WriteDecimal(ThreadTotalStarted).WriteDecimal(ThreadCount).WriteDecimal(ThreadDaemon);
  o.WriteDecimal(ThreadPeakCount);
  // The flag covers both maps together, so if either is absent neither is sent.
  if (DbNumActive && DbNumIdle) {
    o.WriteByte(1);
    DbNumActive->ToBytes(o);
    DbNumIdle->ToBytes(o);
  } else {
    o.WriteByte(0);
  }
  if (Netstat) {
    // CloW is sent before TimW, unlike the member order in NETSTAT.
    o.WriteByte(1).WriteDecimal(Netstat->Est).WriteDecimal(Netstat->FinW);
    o.WriteDecimal(Netstat->CloW).WriteDecimal(Netstat->TimW);
  } else {
    o.WriteByte(0);
  }
  o.WriteDecimal(ProcFd).WriteFloat(Tps).WriteDecimal(RespTime).WriteShort(ApType);
  if (Websocket) {
    o.WriteByte(1).WriteDecimal(Websocket->Count).WriteDecimal(Websocket->In);
    o.WriteDecimal(Websocket->Out);
  } else {
    o.WriteByte(0);
  }
  o.WriteDecimal(Starttime).WriteDecimal(PackDropped).WriteDecimal(HostIp).WriteDecimal(MacHash);
  if (Extra) {
    o.WriteByte(1);
    Extra->WriteValue(o);
  } else {
    o.WriteByte(0);
  }
  o.WriteInt(Pid);
  WriteShortArray8(o, ActiveStat, "ActiveStat");
  o.WriteDecimal(ThreadPoolActiveCount).WriteDecimal(ThreadPoolQueueSize);

  if (TxcallerOidMeter) {
    const auto es = Snapshot(*TxcallerOidMeter, "TxcallerOidMeter");
    WriteMeterHead(o, es.size());
    for (const auto& [k, m] : es) {
      o.WriteInt(k);
      WriteTxFields(o, *m);
      o.WriteDecimal(m->Actx);
    }
  } else {
    o.WriteDecimal(0);
  }
  if (SqlMeter) {
    const auto es = Snapshot(*SqlMeter, "SqlMeter");
    WriteMeterHead(o, es.size());
    for (const auto& [k, m] : es) {
      // This table's entries are longer than the caller ones: Actx comes straight after the common
      // fields, then the two fetch figures. Read depends on this order, since the older form lacks
      // Actx alone.
      o.WriteInt(k);
      WriteTxFields(o, *m);
      o.WriteDecimal(m->Actx).WriteDecimal(m->FetchCount).WriteDecimal(m->FetchTime);
    }
  } else {
    o.WriteDecimal(0);
  }
  if (HttpcMeter) {
    const auto es = Snapshot(*HttpcMeter, "HttpcMeter");
    WriteMeterHead(o, es.size());
    for (const auto& [k, m] : es) {
      o.WriteInt(k);
      WriteTxFields(o, *m);
      // With three or more bands the entry sends them in place of Actx: {1, 0, 2} goes out as 9,
      // the count 3, then three shorts. With fewer, Actx is sent and its length byte, at most 8,
      // cannot be mistaken for the marker.
      if (m->Acts.size() > 2) {
        o.WriteByte(kMarker);
        WriteShortArray8(o, m->Acts, "Acts");
      } else {
        o.WriteDecimal(m->Actx);
      }
    }
  } else {
    o.WriteDecimal(0);
  }
  if (TxcallerGroupMeter) {
    const auto es = Snapshot(*TxcallerGroupMeter, "TxcallerGroupMeter");
    WriteMeterHead(o, es.size());
    for (const auto& [k, m] : es) {
      o.WriteDecimal(k.PCode).WriteDecimal(k.OKind);
      WriteTxFields(o, *m);
      o.WriteDecimal(m->Actx);
    }
  } else {
    o.WriteDecimal(0);
  }

  o.WriteDecimal(0);  // a retired meter map, always empty
  if (TxcallerUnknown) {
    // The flag doubles as a form number: 2 promises an Actx after the three common figures, and
    // Read looks for it only when the flag is above 1.
    o.WriteByte(2).WriteDecimal(TxcallerUnknown->Time).WriteDecimal(TxcallerUnknown->Count);
    o.WriteDecimal(TxcallerUnknown->Error).WriteDecimal(TxcallerUnknown->Actx);
  } else {
    o.WriteByte(0);
  }
  o.WriteDecimal(ContainerKey).WriteFloat(TxDbcTime).WriteFloat(TxSqlTime);
  o.WriteFloat(TxHttpcTime).WriteDecimal(ApdexSatisfied).WriteDecimal(ApdexTolerated);
  o.WriteFloat(ArrivalRate).WriteDecimal(GcOldgenCount);
  // Version is carried as a plain figure; Read does not use it to choose a layout.
  o.WriteByte(Version);
  o.WriteDecimal(HeapMax).WriteDecimal(ProcFdMax).WriteFloat(Metering).WriteDecimal(ApdexTotal);
  if (TxcallerPOidMeter) {
    const auto es = Snapshot(*TxcallerPOidMeter, "TxcallerPOidMeter");
    // This table has no marker: its count is a bare Decimal and its entries have one form, with
    // Actx. An empty table therefore looks the same as an absent one and is read back as null.
    o.WriteDecimal(static_cast<int64_t>(es.size()));
    for (const auto& [k, m] : es) {
      o.WriteDecimal(k.PCode).WriteDecimal(k.Oid);
      WriteTxFields(o, *m);
      o.WriteDecimal(m->Actx);
    }
  } else {
    o.WriteDecimal(0);
  }
  o.WriteDecimal(Resp90).WriteDecimal(Resp95).WriteDecimal(TimeSqrSum);
  // Snapshot and the array checks can throw up to this point, so the header must not be written
  // any earlier.
  AbstractPack::Write(out);
  out.WriteBlob(o.ToByteArray());
}

// Fields are assigned as they are decoded, so an error part way leaves a mix of new and earlier
// values. The Blob is taken whole first, which puts `input` past the body before any figure is
// interpreted.
void CounterPack1::Read(io::DataInputX& input) {
  AbstractPack::Read(input);
  const io::Bytes blob = input.ReadBlob();
  io::DataInputX in(blob);
  Duration = ReadInt32Decimal(in);
  Cputime = in.ReadDecimal();
  HeapTot = in.ReadDecimal();
  HeapUse = in.ReadDecimal();
  HeapPerm = in.ReadDecimal();
  HeapPendingFinalization = ReadInt32Decimal(in);
  GcCount = ReadInt32Decimal(in);
  GcTime = in.ReadDecimal();
  ServiceCount = ReadInt32Decimal(in);
  ServiceError = ReadInt32Decimal(in);
  ServiceTime = in.ReadDecimal();
  SqlCount = ReadInt32Decimal(in);
  SqlError = ReadInt32Decimal(in);
  SqlTime = in.ReadDecimal();
  SqlFetchCount = in.ReadDecimal();
  SqlFetchTime = in.ReadDecimal();
  HttpcCount = ReadInt32Decimal(in);
  HttpcError = ReadInt32Decimal(in);
  HttpcTime = in.ReadDecimal();
  ActSvcCount = ReadInt32Decimal(in);
  ReadShortArray8(in, ActSvcSlice);
  Cpu = in.ReadFloat();
  CpuSys = in.ReadFloat();
  CpuUsr = in.ReadFloat();
  CpuWait = in.ReadFloat();
  CpuSteal = in.ReadFloat();
  CpuIrq = in.ReadFloat();
  CpuProc = in.ReadFloat();
  CpuCores = ReadInt32Decimal(in);
  Mem = in.ReadFloat();
  Swap = in.ReadFloat();
  Disk = in.ReadFloat();
  ThreadTotalStarted = in.ReadDecimal();
  ThreadCount = ReadInt32Decimal(in);
  ThreadDaemon = ReadInt32Decimal(in);
  ThreadPeakCount = ReadInt32Decimal(in);
  if (in.ReadByte() != 0) {
    // The two connection maps are consumed only to reach the next field; DbNumActive and DbNumIdle
    // keep whatever they held. The socket states and websocket figures below are passed over in
    // the same way, four and three Decimals each.
    ReadDropMap(in);
    ReadDropMap(in);
  }
  if (in.ReadByte() != 0) {
    for (int i = 0; i < 4; ++i) in.ReadDecimal();
  }
  ProcFd = ReadInt32Decimal(in);
  Tps = in.ReadFloat();
  RespTime = ReadInt32Decimal(in);
  ApType = in.ReadShort();
  if (in.ReadByte() != 0) {
    for (int i = 0; i < 3; ++i) in.ReadDecimal();
  }
  Starttime = in.ReadDecimal();
  PackDropped = in.ReadDecimal();
  HostIp = ReadInt32Decimal(in);
  MacHash = ReadInt32Decimal(in);
  // Like the meter tables, what a body does not carry is absent after it.
  Extra = nullptr;
  if (in.ReadByte() == 1) {
    const uint8_t code = in.ReadByte();
    auto extra = value::NewIntMapValue();
    // The type code is consumed here and has to match before the map's own Read takes over,
    // because the bytes of another value type would be misread as map entries.
    if (code != extra->GetValueType()) {
      throw io::DecodeError(fmt::format("CounterPack1: extra figures of value type {}", code));
    }
    extra->Read(in);
    Extra = std::move(extra);
  }
  Pid = in.ReadInt();
  ReadShortArray8(in, ActiveStat);
  ThreadPoolActiveCount = ReadInt32Decimal(in);
  ThreadPoolQueueSize = ReadInt32Decimal(in);

  // The maps read are new maps of 101 buckets, filled in the order read.
  TxcallerOidMeter = nullptr;
  // The member is set to null first and given the map only after the loop, so an error inside the
  // table leaves it absent rather than half filled.
  if (const MeterHead h = ReadMeterHead(in); h.present) {
    ChargeTable<TxMeterMap, hmap::IntKeyLinkedTraits, TxMeter>();
    auto map = std::make_shared<TxMeterMap>();
    for (int64_t i = 0; i < h.count; ++i) {
      const int32_t k = in.ReadInt();
      // The count is not compared with the bytes left, so each meter is charged just before it is
      // allocated, and a huge count runs into the budget or the end of the data instead of
      // reserving memory up front.
      io::DecodeBudget::Charge(io::kSharedCost<TxMeter>);
      auto m = std::make_shared<TxMeter>();
      ReadTxFields(in, *m);
      if (h.current) m->Actx = ReadInt32Decimal(in);
      map->Put(k, std::move(m));
    }
    TxcallerOidMeter = std::move(map);
  }
  SqlMeter = nullptr;
  if (const MeterHead h = ReadMeterHead(in); h.present) {
    // Inside the class, SqlMeter names the member, so the meter type needs the pack:: prefix. The
    // same holds for HttpcMeter below.
    ChargeTable<SqlMeterMap, hmap::IntKeyLinkedTraits, pack::SqlMeter>();
    auto map = std::make_shared<SqlMeterMap>();
    for (int64_t i = 0; i < h.count; ++i) {
      const int32_t k = in.ReadInt();
      io::DecodeBudget::Charge(io::kSharedCost<pack::SqlMeter>);
      auto m = std::make_shared<pack::SqlMeter>();
      ReadTxFields(in, *m);
      // Only Actx depends on the form; the fetch figures are present in both, so they are read
      // unconditionally.
      if (h.current) m->Actx = ReadInt32Decimal(in);
      m->FetchCount = in.ReadDecimal();
      m->FetchTime = in.ReadDecimal();
      map->Put(k, std::move(m));
    }
    SqlMeter = std::move(map);
  }
  HttpcMeter = nullptr;
  if (const MeterHead h = ReadMeterHead(in); h.present) {
    ChargeTable<HttpcMeterMap, hmap::IntKeyLinkedTraits, pack::HttpcMeter>();
    auto map = std::make_shared<HttpcMeterMap>();
    for (int64_t i = 0; i < h.count; ++i) {
      const int32_t k = in.ReadInt();
      io::DecodeBudget::Charge(io::kSharedCost<pack::HttpcMeter>);
      auto m = std::make_shared<pack::HttpcMeter>();
      ReadTxFields(in, *m);
      // An older entry ends after the common fields. In the current form one byte decides: 1 means
      // a one-byte Actx follows, while 9 means a counted array of bands, in which case Actx stays
      // 0.
      if (h.current) {
        // Below 9 the length byte of Actx; 9 the bands; above, nothing.
        const uint8_t c = in.ReadByte();
        if (c < kMarker) {
          m->Actx = Low32(in.ReadDecimalLen(c));
        } else if (c == kMarker) {
          ReadShortArray8(in, m->Acts);
        }
      }
      map->Put(k, std::move(m));
    }
    HttpcMeter = std::move(map);
  }
  TxcallerGroupMeter = nullptr;
  if (const MeterHead h = ReadMeterHead(in); h.present) {
    ChargeTable<PKindMeterMap, hmap::detail::LinkedKeyTraits<lang::PKIND>, TxMeter>();
    auto map = std::make_shared<PKindMeterMap>();
    for (int64_t i = 0; i < h.count; ++i) {
      lang::PKIND k;
      k.PCode = in.ReadDecimal();
      // The older key is PCode alone, so OKind keeps its default there.
      if (h.current) k.OKind = ReadInt32Decimal(in);
      io::DecodeBudget::Charge(io::kSharedCost<TxMeter>);
      auto m = std::make_shared<TxMeter>();
      ReadTxFields(in, *m);
      if (h.current) m->Actx = ReadInt32Decimal(in);
      map->Put(k, std::move(m));
    }
    TxcallerGroupMeter = std::move(map);
  }

  // Write sends a count of 0 here, but a body with entries is still stepped over: an Int and three
  // Decimals for each.
  const int64_t retired = in.ReadDecimal();
  for (int64_t i = 0; i < retired; ++i) {
    in.ReadInt();
    for (int k = 0; k < 3; ++k) in.ReadDecimal();
  }
  TxcallerUnknown.reset();
  if (const uint8_t v = in.ReadByte(); v != 0) {
    TxMeter m;
    m.Time = in.ReadDecimal();
    m.Count = ReadInt32Decimal(in);
    m.Error = ReadInt32Decimal(in);
    if (v > 1) m.Actx = ReadInt32Decimal(in);
    TxcallerUnknown = std::move(m);
  }
  ContainerKey = ReadInt32Decimal(in);
  TxDbcTime = in.ReadFloat();
  TxSqlTime = in.ReadFloat();
  TxHttpcTime = in.ReadFloat();
  ApdexSatisfied = ReadInt32Decimal(in);
  ApdexTolerated = ReadInt32Decimal(in);
  ArrivalRate = in.ReadFloat();
  GcOldgenCount = ReadInt32Decimal(in);
  Version = in.ReadByte();
  HeapMax = in.ReadDecimal();
  ProcFdMax = ReadInt32Decimal(in);
  Metering = in.ReadFloat();
  ApdexTotal = ReadInt32Decimal(in);
  TxcallerPOidMeter = nullptr;
  if (const uint8_t b = in.ReadByte(); b != 0) {
    // The length byte is taken by hand so that 0 can mean absent. Unlike in the other tables, a
    // byte above 8 changes only how the count is read, not the layout of the entries.
    const int64_t n = b > 8 ? in.ReadDecimal() : in.ReadDecimalLen(b);
    ChargeTable<POidMeterMap, hmap::detail::LinkedKeyTraits<lang::POID>, TxMeter>();
    auto map = std::make_shared<POidMeterMap>();
    for (int64_t i = 0; i < n; ++i) {
      lang::POID k;
      k.PCode = in.ReadDecimal();
      k.Oid = ReadInt32Decimal(in);
      io::DecodeBudget::Charge(io::kSharedCost<TxMeter>);
      auto m = std::make_shared<TxMeter>();
      ReadTxFields(in, *m);
      m->Actx = ReadInt32Decimal(in);
      map->Put(k, std::move(m));
    }
    TxcallerPOidMeter = std::move(map);
  }
  // These last figures have no presence flag, so a body must reach this far to be decoded.
  Resp90 = ReadInt32Decimal(in);
  Resp95 = ReadInt32Decimal(in);
  TimeSqrSum = in.ReadDecimal();
}

}  // namespace vondle::pack

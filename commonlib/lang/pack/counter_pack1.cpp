#include "commonlib/lang/pack/counter_pack1.h"

#include <charconv>
#include <stdexcept>
#include <string_view>

#include <fmt/format.h>

#include "commonlib/io/decode_error.h"
#include "commonlib/lang/pack/stat_arith.h"
#include "commonlib/lang/value/int_map_value.h"

namespace vondle::pack {
namespace {

// The marker byte of the current meter-map form and of an HttpcMeter entry
// that carries its bands; it stands where a Decimal length byte (0..8) stood.
constexpr uint8_t kMarker = 9;

int32_t ReadInt32Decimal(io::DataInputX& in) { return Low32(in.ReadDecimal()); }

void WriteShortArray8(io::DataOutputX& out, const std::vector<int16_t>& v, const char* what) {
  if (v.size() > 255) {
    throw std::length_error(fmt::format("CounterPack1: {} holds {} entries, at most 255 fit",
                                        what, v.size()));
  }
  out.WriteByte(static_cast<uint8_t>(v.size()));
  for (int16_t s : v) out.WriteShort(s);
}

void ReadShortArray8(io::DataInputX& in, std::vector<int16_t>& v) {
  const uint8_t n = in.ReadByte();
  v.clear();
  v.reserve(std::min<int64_t>(n, in.Remaining() / 2 + 1));
  for (int i = 0; i < n; ++i) v.push_back(in.ReadShort());
}

// Checks the short arrays up front, so that a pack that cannot be written
// raises before any of its bytes are.
void CheckShortArrays(const CounterPack1& p) {
  auto check = [](const std::vector<int16_t>& v, const char* what) {
    if (v.size() > 255) {
      throw std::length_error(fmt::format("CounterPack1: {} holds {} entries, at most 255 fit",
                                          what, v.size()));
    }
  };
  check(p.ActSvcSlice, "ActSvcSlice");
  check(p.ActiveStat, "ActiveStat");
  if (p.HttpcMeter) {
    ForEachMeter(*p.HttpcMeter, [&](int32_t, const HttpcMeter& m) { check(m.Acts, "Acts"); });
  }
}

bool ParseStarttime(std::string_view s, int64_t& out) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '-' && s.size() == 1) return false;
  const char* end = s.data() + s.size();
  auto [p, ec] = std::from_chars(s.data(), end, out, 10);
  return ec == std::errc() && p == end;
}

}  // namespace

CounterPack1 NewCounterPack1() {
  CounterPack1 p;
  int64_t st = 0;
  if (std::optional<std::string> v = envutil::Getenv("VONDLE.starttime")) {
    if (!ParseStarttime(*v, st)) st = 0;
  }
  p.Starttime = st;
  p.ActSvcSlice.assign(3, 0);
  p.ActiveStatKeys = {"method", "sql", "httpc", "dbc", "socket"};
  p.ActiveStat.assign(5, 0);
  return p;
}

int64_t CounterPack1::dbcCount() const {
  int64_t n = 0;
  for (const auto& m : {DbNumActive, DbNumIdle}) {
    if (m) n += SumValues(*m);
  }
  return n;
}

void CounterPack1::ReadDropMap(io::DataInputX& in) {
  const int64_t n = in.ReadDecimal();
  for (int64_t i = 0; i < n; ++i) {
    in.ReadDecimal();
    in.ReadDecimal();
  }
}

void CounterPack1::Write(io::DataOutputX& out) {
  CheckShortArrays(*this);
  AbstractPack::Write(out);
  io::DataOutputX o;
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
  if (DbNumActive && DbNumIdle) {
    o.WriteByte(1);
    DbNumActive->ToBytes(o);
    DbNumIdle->ToBytes(o);
  } else {
    o.WriteByte(0);
  }
  if (Netstat) {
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

  WriteMeterMaps(o);

  o.WriteDecimal(0);  // a retired meter map, always empty
  if (TxcallerUnknown) {
    o.WriteByte(2).WriteDecimal(TxcallerUnknown->Time).WriteDecimal(TxcallerUnknown->Count);
    o.WriteDecimal(TxcallerUnknown->Error).WriteDecimal(TxcallerUnknown->Actx);
  } else {
    o.WriteByte(0);
  }
  o.WriteDecimal(ContainerKey).WriteFloat(TxDbcTime).WriteFloat(TxSqlTime);
  o.WriteFloat(TxHttpcTime).WriteDecimal(ApdexSatisfied).WriteDecimal(ApdexTolerated);
  o.WriteFloat(ArrivalRate).WriteDecimal(GcOldgenCount);
  o.WriteByte(Version);
  o.WriteDecimal(HeapMax).WriteDecimal(ProcFdMax).WriteFloat(Metering).WriteDecimal(ApdexTotal);
  WritePOidMeter(o);
  o.WriteDecimal(Resp90).WriteDecimal(Resp95).WriteDecimal(TimeSqrSum);
  out.WriteBlob(o.ToByteArray());
}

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
  if (in.ReadByte() == 1) {
    const uint8_t code = in.ReadByte();
    auto extra = value::NewIntMapValue();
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

  ReadMeterMaps(in);

  const int64_t retired = in.ReadDecimal();
  for (int64_t i = 0; i < retired; ++i) {
    in.ReadInt();
    for (int k = 0; k < 3; ++k) in.ReadDecimal();
  }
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
  ReadPOidMeter(in);
  Resp90 = ReadInt32Decimal(in);
  Resp95 = ReadInt32Decimal(in);
  TimeSqrSum = in.ReadDecimal();
}

}  // namespace vondle::pack

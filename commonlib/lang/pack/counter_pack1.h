// CounterPack1 (0x0201): the agent's per-interval figures of host, process
// and application, with the per-caller, per-connection and per-host meters.
// All figures travel inside one Blob, so a reader ignores what a newer
// writer appends behind the fields it knows.
//
// Thread safety: none (a pack is built and written by one thread). The maps
// are the meters' own, swapped out before they are handed to the pack.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commonlib/lang/pack/counter_meter.h"
#include "commonlib/lang/pack/pack.h"
#include "commonlib/lang/pack/pack_type.h"
#include "commonlib/lang/poid.h"
#include "commonlib/lang/value/int_map_value.h"
#include "commonlib/util/hmap/int_int_map.h"
#include "commonlib/util/hmap/int_key_linked_map.h"
#include "commonlib/util/hmap/linked_map.h"

namespace vondle::pack {

// The meter tables a counter pack carries, in their order. A null meter in
// any of them is a builder's fault: Write raises std::invalid_argument.
using TxMeterMap = hmap::IntKeyLinkedMap<std::shared_ptr<TxMeter>>;
using POidMeterMap = hmap::LinkedMap<lang::POID, std::shared_ptr<TxMeter>>;
using SqlMeterMap = hmap::IntKeyLinkedMap<std::shared_ptr<SqlMeter>>;
using HttpcMeterMap = hmap::IntKeyLinkedMap<std::shared_ptr<HttpcMeter>>;
using PKindMeterMap = hmap::LinkedMap<lang::PKIND, std::shared_ptr<TxMeter>>;

class CounterPack1 : public AbstractPack {
 public:
  uint8_t Version = 0;
  int32_t Duration = 0;  // seconds
  int64_t Cputime = 0;
  int64_t HeapTot = 0;
  int64_t HeapUse = 0;
  int64_t HeapPerm = 0;
  int32_t HeapPendingFinalization = 0;
  int64_t HeapMax = 0;
  int32_t GcCount = 0;
  int64_t GcTime = 0;
  int32_t GcOldgenCount = 0;
  int32_t ServiceCount = 0;
  int32_t ServiceError = 0;
  int64_t ServiceTime = 0;
  float TxDbcTime = 0;
  float TxSqlTime = 0;
  float TxHttpcTime = 0;
  int32_t SqlCount = 0;
  int32_t SqlError = 0;
  int64_t SqlTime = 0;
  int64_t SqlFetchCount = 0;
  int64_t SqlFetchTime = 0;
  int32_t HttpcCount = 0;
  int32_t HttpcError = 0;
  int64_t HttpcTime = 0;
  int32_t ActSvcCount = 0;
  std::vector<int16_t> ActSvcSlice;  // normal, slow, very slow
  float Cpu = 0;
  float CpuSys = 0;
  float CpuUsr = 0;
  float CpuWait = 0;
  float CpuSteal = 0;
  float CpuIrq = 0;
  float CpuProc = 0;
  int32_t CpuCores = 0;
  float Mem = 0;
  float Swap = 0;
  float Disk = 0;
  int64_t ThreadTotalStarted = 0;
  int32_t ThreadCount = 0;
  int32_t ThreadDaemon = 0;
  int32_t ThreadPeakCount = 0;
  int64_t Starttime = 0;  // epoch milliseconds
  int64_t PackDropped = 0;
  std::shared_ptr<hmap::IntIntMap> DbNumActive;
  std::shared_ptr<hmap::IntIntMap> DbNumIdle;
  std::optional<NETSTAT> Netstat;
  int32_t HostIp = 0;
  int32_t ProcFd = 0;
  float Tps = 0;
  int32_t RespTime = 0;
  float ArrivalRate = 0;
  int16_t ApType = 0;
  std::optional<WEBSOCKET> Websocket;
  int32_t MacHash = 0;
  std::shared_ptr<value::IntMapValue> Extra;
  int32_t Pid = 0;
  std::vector<std::string> ActiveStatKeys;  // not on the wire
  std::vector<int16_t> ActiveStat;
  int32_t ThreadPoolActiveCount = 0;
  int32_t ThreadPoolQueueSize = 0;
  std::shared_ptr<TxMeterMap> TxcallerOidMeter;
  std::shared_ptr<POidMeterMap> TxcallerPOidMeter;
  std::shared_ptr<SqlMeterMap> SqlMeter;
  std::shared_ptr<HttpcMeterMap> HttpcMeter;
  std::shared_ptr<PKindMeterMap> TxcallerGroupMeter;
  std::optional<TxMeter> TxcallerUnknown;
  int32_t ContainerKey = 0;
  int32_t ApdexSatisfied = 0;
  int32_t ApdexTolerated = 0;
  int32_t ApdexTotal = 0;
  int32_t ProcFdMax = 0;
  float Metering = 0;
  int32_t Resp90 = 0;
  int32_t Resp95 = 0;
  int64_t TimeSqrSum = 0;
  int64_t CollectIntervalMs = 0;  // not on the wire

  int16_t GetPackType() const override { return PACK_COUNTER_1; }
  // A short array of more than 255 entries raises std::length_error, and a
  // null meter std::invalid_argument, before anything is written.
  void Write(io::DataOutputX& out) override;
  void Read(io::DataInputX& in) override;

  // Connections of all pools, active and idle (an absent map counts 0).
  int64_t dbcCount() const;
  // Reads and discards one map in the IntIntMap form.
  static void ReadDropMap(io::DataInputX& in);
};

// All figures 0 and every map absent, except Starttime (the decimal number in
// the environment variable VONDLE.starttime, 0 when unset or not a number),
// ActSvcSlice (3 zeros), ActiveStatKeys and ActiveStat (5 zeros).
CounterPack1 NewCounterPack1();

}  // namespace vondle::pack

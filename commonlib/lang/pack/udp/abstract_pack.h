// AbstractPack: the head that every profiler pack embeds.
//
// Head layout by family: Txid, Time (int64), Elapsed (int32), Cpu, Mem
// (int64) always; then F60: Pid; F20 to F50: Pid, ThreadId; F10: Pid from
// 10101, ThreadId from 10104, Index and Parent from 10109 (Read first sets
// Index and Parent to -1). So 40 bytes in F60, 48 in F20 to F50, and 36, 40,
// 48 or 56 in F10.
#pragma once

#include <cstdint>
#include <string>

#include "commonlib/lang/pack/udp/number_text.h"
#include "commonlib/lang/pack/udp/udp_pack.h"

namespace vondle::udp {

class AbstractPack : public UdpPack {
 public:
  int32_t Ver = UDP_PACK_VERSION;
  int64_t Txid = 0;
  int64_t Time = 0;
  int32_t Elapsed = 0;
  int64_t Cpu = 0;
  int64_t Mem = 0;
  int32_t Pid = 0;
  int64_t ThreadId = 0;
  int32_t Index = -1;
  int32_t Parent = -1;
  bool Flush = false;

  int32_t GetVersion() const override { return Ver; }
  void SetVersion(int32_t ver) override { Ver = ver; }
  bool IsFlush() const override { return Flush; }
  void SetFlush(bool flush) override { Flush = flush; }

  // The head alone.
  void Read(io::DataInputX& in) override;
  void Write(io::DataOutputX& out) override;
  void Clear() noexcept override;
  std::string ToString() const override;

  Family GetFamily() const { return FamilyOf(Ver); }

 protected:
  AbstractPack() = default;
  // Packs are handed around by handle; copying one would duplicate a pooled
  // record.
  AbstractPack(const AbstractPack&) = delete;
  AbstractPack& operator=(const AbstractPack&) = delete;

  template <class F>
  void Head(F& f);
};

}  // namespace vondle::udp

/*
 * Reads and writes the common head of a pack through one template, so both directions follow the
 * same field order. Ver is not in the head: it must be set before Read or Write, as it picks the
 * fields.
 */
#include "commonlib/lang/pack/udp/abstract_pack.h"

#include <fmt/format.h>

#include "commonlib/util/dateutil/dateutil.h"

namespace vondle::udp {

template <class F>
void AbstractPack::Head(F& f) {
  f.Int64(Txid);
  f.Int64(Time);
  f.Int32(Elapsed);
  f.Int64(Cpu);
  f.Int64(Mem);
  switch (FamilyOf(Ver)) {
    case Family::F60:
      f.Int32(Pid);
      break;
    case Family::F20:
    case Family::F30:
    case Family::F40:
    case Family::F50:
      f.Int32(Pid);
      f.Int64(ThreadId);
      break;
    case Family::F10:
      if constexpr (F::kReading) {
        Index = -1;
        Parent = -1;
      }
      // Each field has its own lowest version: 10105 carries Pid and ThreadId but neither Index
      // nor Parent.
      if (Ver >= 10101) f.Int32(Pid);
      if (Ver >= 10104) f.Int64(ThreadId);
      if (Ver >= 10109) {
        f.Int32(Index);
        f.Int32(Parent);
      }
      break;
  }
}

void AbstractPack::Read(io::DataInputX& in) {
  BodyReader r(in);
  Head(r);
}

void AbstractPack::Write(io::DataOutputX& out) {
  BodyWriter w(out);
  Head(w);
}

void AbstractPack::Clear() noexcept {
  // A reused pack goes back to the default version, so another one has to be set after Clear.
  Ver = UDP_PACK_VERSION;
  Txid = 0;
  Time = 0;
  Elapsed = 0;
  Cpu = 0;
  Mem = 0;
  Pid = 0;
  ThreadId = 0;
  Index = -1;
  Parent = -1;
  Flush = false;
}

std::string AbstractPack::ToString() const {
  return fmt::format("ver={} Txid={},Time={},Elapsed={},Cpu={},Mem={},Pid={},Tid={}", Ver, Txid,
                     dateutil::TimeStamp(Time), Elapsed, Cpu, Mem, Pid, ThreadId);
}

}  // namespace vondle::udp

#include "commonlib/lang/pack/cpu.h"

#include <initializer_list>

namespace vondle::pack {
namespace {

void WriteFloats(io::DataOutputX& out, std::initializer_list<float> v) {
  io::DataOutputX body(v.size() * 4);
  for (float f : v) body.WriteFloat(f);
  out.WriteBlob(body.ToByteArray());
}

// Reads the Blob and then the figures from its bytes: a shorter Blob gives
// zero-completed figures up to its end and raises io::DecodeError past it.
void ReadFloats(io::DataInputX& in, std::initializer_list<float*> v) {
  const io::Bytes blob = in.ReadBlob();
  io::DataInputX body(blob);
  for (float* f : v) *f = body.ReadFloat();
}

}  // namespace

void CpuWindow::Read(io::DataInputX& in) {
  ReadFloats(in, {&User, &System, &Idle, &ProcessorQueueLength});
}

void CpuWindow::Write(io::DataOutputX& out) const {
  WriteFloats(out, {User, System, Idle, ProcessorQueueLength});
}

void CpuLinux::Read(io::DataInputX& in) {
  ReadFloats(
      in, {&User, &System, &Idle, &Nice, &Irq, &Softirq, &Steal, &Iowait, &Load1, &Load5, &Load15});
}

void CpuLinux::Write(io::DataOutputX& out) const {
  WriteFloats(out, {User, System, Idle, Nice, Irq, Softirq, Steal, Iowait, Load1, Load5, Load15});
}

}  // namespace vondle::pack

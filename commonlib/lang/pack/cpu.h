// CPU figure blocks. Each writes its figures as Floats inside one Blob, so a
// reader ignores the extra figures of a newer writer.
#pragma once

#include "commonlib/io/data_input_x.h"
#include "commonlib/io/data_output_x.h"

namespace vondle::pack {

class Cpu {
 public:
  virtual ~Cpu() = default;
  virtual void Read(io::DataInputX& in) = 0;
  virtual void Write(io::DataOutputX& out) const = 0;
};

class CpuWindow final : public Cpu {
 public:
  float User = 0;
  float System = 0;
  float Idle = 0;
  float ProcessorQueueLength = 0;

  void Read(io::DataInputX& in) override;
  // A Blob of 16 bytes.
  void Write(io::DataOutputX& out) const override;
};

class CpuLinux final : public Cpu {
 public:
  float User = 0;
  float System = 0;
  float Idle = 0;
  float Nice = 0;
  float Irq = 0;
  float Softirq = 0;
  float Steal = 0;
  float Iowait = 0;
  float Load1 = 0;
  float Load5 = 0;
  float Load15 = 0;

  void Read(io::DataInputX& in) override;
  // A Blob of 44 bytes.
  void Write(io::DataOutputX& out) const override;
};

}  // namespace vondle::pack

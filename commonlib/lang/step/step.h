// Profile steps: the entries of a transaction profile.
//
// A serialised step is its type code as one byte (written by WriteStep), then
// the common header (Parent, Index, StartTime as Decimals), then the body of
// its type. A step list is the steps one after another with no count in front;
// a reader learns where the list ends only from the Blob that holds it.
//
// The agent itself only writes steps. Each type also reads its own layout
// back, and CreateStep/ReadSteps decode a whole list, which the tests and the
// fuzz targets use to check every reader against untrusted bytes.
//
// Thread safety: none. A step is built and written by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "commonlib/io/bytes.h"
#include "commonlib/io/data_input_x.h"
#include "commonlib/io/data_output_x.h"

namespace vondle::step {

// Step type codes in use.
inline constexpr uint8_t STEP_RESULTSET = 3;
inline constexpr uint8_t STEP_SOCKET = 5;
inline constexpr uint8_t STEP_ACTIVE_STACK = 6;
inline constexpr uint8_t STEP_MESSAGE = 7;
inline constexpr uint8_t STEP_DBC = 8;
inline constexpr uint8_t STEP_SECURE_MESSAGE = 15;
inline constexpr uint8_t STEP_METHOD_X = 17;
inline constexpr uint8_t STEP_SQL_X = 18;
inline constexpr uint8_t STEP_HTTPCALL_X = 19;

// Reserved codes that no step type of this agent uses.
inline constexpr uint8_t STEP_METHOD = 1;
inline constexpr uint8_t STEP_SQL = 2;
inline constexpr uint8_t STEP_SQL_2 = 9;
inline constexpr uint8_t STEP_POSITION = 10;
inline constexpr uint8_t STEP_METHOD_2 = 11;
inline constexpr uint8_t STEP_METHOD_3 = 12;
inline constexpr uint8_t STEP_SQL_3 = 13;
inline constexpr uint8_t STEP_HTTPCALL_3 = 14;
inline constexpr uint8_t STEP_CHILD_THREAD = 16;
inline constexpr uint8_t STEP_REMOTE = 20;
inline constexpr uint8_t STEP_DBC_X = 21;
inline constexpr uint8_t STEP_MESSAGE_X = 22;
inline constexpr uint8_t STEP_RESOURCE = 50;
inline constexpr uint8_t STEP_RUM_ERR_MSG = 51;

// Flag bits of the header's Opt (never written).
inline constexpr uint8_t FLAG_NORMAL = 0;
// Index and Parent came from the profiler; the tracer keeps them.
inline constexpr uint8_t FLAG_ALREADY_SET_INDEX = 2;

// Xtype of SqlStepX.
inline constexpr uint8_t SQL_XTYPE_STMT = 0;
inline constexpr uint8_t SQL_XTYPE_PREPARED = 1;
inline constexpr uint8_t SQL_XTYPE_METHOD_KNOWN = 0;
inline constexpr uint8_t SQL_XTYPE_METHOD_EXECUTE = 16;
inline constexpr uint8_t SQL_XTYPE_METHOD_UPDATE = 32;
inline constexpr uint8_t SQL_XTYPE_METHOD_QUERY = 48;

inline constexpr uint8_t HTTPC_STEP_DEFAULT_VERSION = 2;

class Step {
 public:
  virtual ~Step() = default;

  virtual bool GetDrop() const = 0;
  // Duration in ms; 0 for the types without one.
  virtual int32_t GetElapsed() const = 0;
  virtual int32_t GetIndex() const = 0;
  virtual int32_t GetParent() const = 0;
  virtual int32_t GetStartTime() const = 0;
  virtual uint8_t GetStepType() const = 0;
  // True when the header's Opt and the flag's low 8 bits share a bit.
  virtual bool IsTrue(int64_t flag) const = 0;
  // Reads the header and the body. Raises io::DecodeError on bad input.
  virtual void Read(io::DataInputX& in) = 0;
  virtual void SetDrop(bool drop) = 0;
  virtual void SetIndex(int32_t index) = 0;
  virtual void SetParent(int32_t parent) = 0;
  virtual void SetStartTime(int32_t start_time) = 0;
  virtual void SetTrue(int64_t flag) = 0;
  // Writes the header and the body (not the type byte).
  virtual void Write(io::DataOutputX& out) const = 0;
};

using StepPtr = std::unique_ptr<Step>;

// The common header. Drop and Opt are the tracer's own and never travel.
class AbstractStep : public Step {
 public:
  int32_t Parent = 0;
  int32_t Index = 0;
  int32_t StartTime = 0;
  bool Drop = false;
  uint8_t Opt = 0;

  bool GetDrop() const final { return Drop; }
  int32_t GetIndex() const final { return Index; }
  int32_t GetParent() const final { return Parent; }
  int32_t GetStartTime() const final { return StartTime; }
  bool IsTrue(int64_t flag) const final { return (Opt & static_cast<uint8_t>(flag)) != 0; }
  void SetDrop(bool drop) final { Drop = drop; }
  void SetIndex(int32_t index) final { Index = index; }
  void SetParent(int32_t parent) final { Parent = parent; }
  void SetStartTime(int32_t start_time) final { StartTime = start_time; }
  void SetTrue(int64_t flag) final { Opt = static_cast<uint8_t>(Opt | static_cast<uint8_t>(flag)); }

 protected:
  void ReadHeader(io::DataInputX& in);
  void WriteHeader(io::DataOutputX& out) const;
};

class ResultSetStep final : public AbstractStep {
 public:
  int32_t Dbc = 0;      // hash of the connection
  int32_t SqlHash = 0;  // hash of the SQL text
  int32_t Elapsed = 0;
  int32_t Fetch = 0;  // rows fetched

  int32_t GetElapsed() const override { return Elapsed; }
  uint8_t GetStepType() const override { return STEP_RESULTSET; }
  void Read(io::DataInputX& in) override;
  void Write(io::DataOutputX& out) const override;
};

class SocketStep final : public AbstractStep {
 public:
  io::Bytes IpAddr;  // the 4 bytes of an IPv4 address, empty when unknown
  int32_t Port = 0;
  int32_t Elapsed = 0;
  int64_t Error = 0;

  int32_t GetElapsed() const override { return Elapsed; }
  uint8_t GetStepType() const override { return STEP_SOCKET; }
  void Read(io::DataInputX& in) override;
  void Write(io::DataOutputX& out) const override;
};

class ActiveStackStep final : public AbstractStep {
 public:
  int64_t Seq = 0;  // id of the ActiveStackPack that holds the stack
  bool HasCallstack = false;

  int32_t GetElapsed() const override { return 0; }
  uint8_t GetStepType() const override { return STEP_ACTIVE_STACK; }
  void Read(io::DataInputX& in) override;
  void Write(io::DataOutputX& out) const override;
};

class MessageStep final : public AbstractStep {
 public:
  int32_t Hash = 0;   // hash of the message title
  int32_t Time = 0;   // the message's own duration in ms
  int32_t Value = 0;  // a number attached to the message
  std::string Desc;

  int32_t GetElapsed() const override { return 0; }
  uint8_t GetStepType() const override { return STEP_MESSAGE; }
  void Read(io::DataInputX& in) override;
  void Write(io::DataOutputX& out) const override;
};

class DBCStep final : public AbstractStep {
 public:
  int32_t Hash = 0;  // hash of the connection text
  int32_t Elapsed = 0;
  int32_t Error = 0;  // hash of the error message, 0 without error

  int32_t GetElapsed() const override { return Elapsed; }
  uint8_t GetStepType() const override { return STEP_DBC; }
  void Read(io::DataInputX& in) override;
  void Write(io::DataOutputX& out) const override;
};

class SecureMsgStep final : public AbstractStep {
 public:
  int32_t Hash = 0;  // hash of the message title
  // The step's own option byte, which travels; it hides the header's flag
  // bits (AbstractStep::Opt), which do not.
  uint8_t Opt = 0;
  uint8_t Crc = 0;  // check byte of the hiding
  io::Bytes Value;  // the message text in hidden form

  int32_t GetElapsed() const override { return 0; }
  uint8_t GetStepType() const override { return STEP_SECURE_MESSAGE; }
  void Read(io::DataInputX& in) override;
  void Write(io::DataOutputX& out) const override;
};

class MethodStepX final : public AbstractStep {
 public:
  int32_t Hash = 0;  // hash of the method name
  int32_t Elapsed = 0;
  int32_t StartCpu = 0;
  int32_t StartMem = 0;
  std::vector<int32_t> Stack;  // hashes of stack lines
  // Component and Exception travel only when Component is not empty.
  std::string Component;
  std::string Exception;

  int32_t GetElapsed() const override { return Elapsed; }
  uint8_t GetStepType() const override { return STEP_METHOD_X; }
  void Read(io::DataInputX& in) override;
  void Write(io::DataOutputX& out) const override;
};

class SqlStepX final : public AbstractStep {
 public:
  uint8_t Xtype = 0;
  int32_t Hash = 0;  // hash of the SQL text
  int32_t Elapsed = 0;
  int64_t Error = 0;  // hash of the error
  int32_t Dbc = 0;    // hash of the connection
  io::Bytes P1;       // parameters in hidden form
  io::Bytes P2;
  uint8_t Pcrc = 0;  // check byte of the hiding of P1
  int32_t StartCpu = 0;
  int64_t StartMem = 0;
  std::vector<int32_t> Stack;

  int32_t GetElapsed() const override { return Elapsed; }
  uint8_t GetStepType() const override { return STEP_SQL_X; }
  void Read(io::DataInputX& in) override;
  void Write(io::DataOutputX& out) const override;
};

class HttpcStepX final : public AbstractStep {
 public:
  // 2: the tail carries StepId and three texts; 1: a single Decimal 0;
  // any other value: no tail.
  uint8_t Version = HTTPC_STEP_DEFAULT_VERSION;
  int32_t Url = 0;   // hash of the URL
  int32_t Host = 0;  // hash of the host
  int32_t Port = 0;
  int32_t Elapsed = 0;
  int64_t Error = 0;
  int32_t Status = 0;
  int32_t StartCpu = 0;
  int64_t StartMem = 0;
  std::vector<int32_t> Stack;
  int64_t StepId = 0;
  std::string Driver;
  std::string OriginUrl;
  std::string Param;

  int32_t GetElapsed() const override { return Elapsed; }
  uint8_t GetStepType() const override { return STEP_HTTPCALL_X; }
  void Read(io::DataInputX& in) override;
  void Write(io::DataOutputX& out) const override;
};

inline std::unique_ptr<ResultSetStep> NewResultSetStep() {
  return std::make_unique<ResultSetStep>();
}
inline std::unique_ptr<SocketStep> NewSocketStep() { return std::make_unique<SocketStep>(); }
inline std::unique_ptr<ActiveStackStep> NewActiveStackStep() {
  return std::make_unique<ActiveStackStep>();
}
inline std::unique_ptr<MessageStep> NewMessageStep() { return std::make_unique<MessageStep>(); }
inline std::unique_ptr<DBCStep> NewDBCStep() { return std::make_unique<DBCStep>(); }
inline std::unique_ptr<SecureMsgStep> NewSecureMsgStep() {
  return std::make_unique<SecureMsgStep>();
}
inline std::unique_ptr<MethodStepX> NewMethodStepX() { return std::make_unique<MethodStepX>(); }
inline std::unique_ptr<SqlStepX> NewSqlStepX() { return std::make_unique<SqlStepX>(); }
inline std::unique_ptr<HttpcStepX> NewHttpcStepX() { return std::make_unique<HttpcStepX>(); }

// Writes the type byte, then the step.
io::DataOutputX& WriteStep(io::DataOutputX& out, const Step& s);

// Every step in order through WriteStep, nothing between them, no count.
// An empty list gives no bytes. The *Into form appends to out and allocates
// nothing once out has grown to the list's size.
void ToBytesStepInto(io::DataOutputX& out, std::span<const Step* const> steps);
void ToBytesStepInto(io::DataOutputX& out, std::span<const StepPtr> steps);
io::Bytes ToBytesStep(std::span<const Step* const> steps);
io::Bytes ToBytesStep(std::span<const StepPtr> steps);

// A new empty step of a type in use; null for any other code.
StepPtr CreateStep(uint8_t code);
// Decodes a whole step list. An unknown type byte or bad bytes raise
// io::DecodeError.
std::vector<StepPtr> ReadSteps(io::ByteSpan bytes);

}  // namespace vondle::step

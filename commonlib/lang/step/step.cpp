/*
 * Encodes and decodes profile steps. Each Write emits the header and then its body fields in a
 * fixed order, and the matching Read takes them back in that same order. The bytes carry no field
 * tags and no step length, so a change to one side alone shifts every later field and every later
 * step in the list. WriteStep puts the type byte in front; ReadSteps takes that byte off, has
 * CreateStep make the object and hands the rest to its Read.
 */
#include "commonlib/lang/step/step.h"

#include <fmt/format.h>

#include "commonlib/io/decode_budget.h"
#include "commonlib/io/decode_error.h"

namespace vondle::step {
namespace {

// Decimals carried in int32 fields keep their low 32 bits.
int32_t ReadDecimal32(io::DataInputX& in) { return static_cast<int32_t>(in.ReadDecimal()); }

}  // namespace

void AbstractStep::ReadHeader(io::DataInputX& in) {
  Parent = ReadDecimal32(in);
  Index = ReadDecimal32(in);
  StartTime = ReadDecimal32(in);
}

void AbstractStep::WriteHeader(io::DataOutputX& out) const {
  out.WriteDecimal(Parent).WriteDecimal(Index).WriteDecimal(StartTime);
}

void ResultSetStep::Read(io::DataInputX& in) {
  ReadHeader(in);
  Elapsed = ReadDecimal32(in);
  Fetch = ReadDecimal32(in);
  Dbc = ReadDecimal32(in);
  SqlHash = ReadDecimal32(in);
}

// The wire order is Elapsed, Fetch, Dbc, SqlHash, which differs from the order of the members in
// the class. Reordering the members is harmless, reordering this chain is not.
void ResultSetStep::Write(io::DataOutputX& out) const {
  WriteHeader(out);
  out.WriteDecimal(Elapsed).WriteDecimal(Fetch).WriteDecimal(Dbc).WriteDecimal(SqlHash);
}

void SocketStep::Read(io::DataInputX& in) {
  ReadHeader(in);
  in.ReadBlobInto(IpAddr);
  Port = ReadDecimal32(in);
  Elapsed = ReadDecimal32(in);
  // Error is an int64 here, so it is read straight from the Decimal; ReadDecimal32 would cut it to
  // 32 bits.
  Error = in.ReadDecimal();
}

void SocketStep::Write(io::DataOutputX& out) const {
  WriteHeader(out);
  out.WriteBlob(IpAddr).WriteDecimal(Port).WriteDecimal(Elapsed).WriteDecimal(Error);
}

void ActiveStackStep::Read(io::DataInputX& in) {
  ReadHeader(in);
  Seq = in.ReadLong();
  HasCallstack = in.ReadBool();
}

void ActiveStackStep::Write(io::DataOutputX& out) const {
  WriteHeader(out);
  out.WriteLong(Seq).WriteBool(HasCallstack);
}

void MessageStep::Read(io::DataInputX& in) {
  ReadHeader(in);
  Hash = ReadDecimal32(in);
  Time = ReadDecimal32(in);
  Value = ReadDecimal32(in);
  in.ReadTextInto(Desc);
}

void MessageStep::Write(io::DataOutputX& out) const {
  WriteHeader(out);
  out.WriteDecimal(Hash).WriteDecimal(Time).WriteDecimal(Value).WriteText(Desc);
}

void DBCStep::Read(io::DataInputX& in) {
  ReadHeader(in);
  Hash = ReadDecimal32(in);
  Elapsed = ReadDecimal32(in);
  Error = ReadDecimal32(in);
}

void DBCStep::Write(io::DataOutputX& out) const {
  WriteHeader(out);
  out.WriteDecimal(Hash).WriteDecimal(Elapsed).WriteDecimal(Error);
}

void SecureMsgStep::Read(io::DataInputX& in) {
  ReadHeader(in);
  Hash = ReadDecimal32(in);
  // Opt names this class's own byte. SetTrue and IsTrue work on the hidden base field, so flags
  // set through them do not reach the wire.
  Opt = in.ReadByte();
  Crc = in.ReadByte();
  in.ReadBlobInto(Value);
}

void SecureMsgStep::Write(io::DataOutputX& out) const {
  WriteHeader(out);
  out.WriteDecimal(Hash).WriteByte(Opt).WriteByte(Crc).WriteBlob(Value);
}

void MethodStepX::Read(io::DataInputX& in) {
  ReadHeader(in);
  // The flag comes before the numbers but governs the two texts at the very end, so it is held
  // until then. A non-zero value of any kind counts as set.
  const bool has_texts = in.ReadByte() != 0;
  Hash = ReadDecimal32(in);
  Elapsed = ReadDecimal32(in);
  StartCpu = ReadDecimal32(in);
  StartMem = ReadDecimal32(in);
  Stack = in.ReadIntArray();
  if (has_texts) {
    in.ReadTextInto(Component);
    in.ReadTextInto(Exception);
  } else {
    // A step object that is read into again must not keep the texts of its previous content.
    Component.clear();
    Exception.clear();
  }
}

void MethodStepX::Write(io::DataOutputX& out) const {
  WriteHeader(out);
  // Component alone decides. With an empty Component and Exception "x" the flag is 0, neither text
  // is written, and the reader ends with both empty.
  const bool has_texts = !Component.empty();
  out.WriteByte(has_texts ? 1 : 0)
      .WriteDecimal(Hash)
      .WriteDecimal(Elapsed)
      .WriteDecimal(StartCpu)
      .WriteDecimal(StartMem);
  out.WriteIntArray(Stack);
  if (has_texts) out.WriteText(Component).WriteText(Exception);
}

void SqlStepX::Read(io::DataInputX& in) {
  ReadHeader(in);
  in.ReadByte();  // layout byte, always 0 from writers; ignored
  Hash = ReadDecimal32(in);
  Elapsed = ReadDecimal32(in);
  Error = in.ReadDecimal();
  Xtype = in.ReadByte();
  Dbc = ReadDecimal32(in);
  in.ReadBlobInto(P1);
  in.ReadBlobInto(P2);
  Pcrc = in.ReadByte();
  StartCpu = ReadDecimal32(in);
  // StartMem is 64 bits wide in this step, while MethodStepX keeps only 32.
  StartMem = in.ReadDecimal();
  Stack = in.ReadIntArray();
}

void SqlStepX::Write(io::DataOutputX& out) const {
  WriteHeader(out);
  out.WriteByte(0)
      .WriteDecimal(Hash)
      .WriteDecimal(Elapsed)
      .WriteDecimal(Error)
      .WriteByte(Xtype)
      .WriteDecimal(Dbc)
      .WriteBlob(P1)
      .WriteBlob(P2)
      .WriteByte(Pcrc)
      .WriteDecimal(StartCpu)
      .WriteDecimal(StartMem);
  out.WriteIntArray(Stack);
}

void HttpcStepX::Read(io::DataInputX& in) {
  ReadHeader(in);
  Version = in.ReadByte();
  Url = ReadDecimal32(in);
  Elapsed = ReadDecimal32(in);
  Error = in.ReadDecimal();
  Host = ReadDecimal32(in);
  Port = ReadDecimal32(in);
  Status = ReadDecimal32(in);
  StartCpu = ReadDecimal32(in);
  StartMem = in.ReadDecimal();
  Stack = in.ReadIntArray();
  // Version was read first because it selects the tail. Only version 2 sets StepId and the three
  // texts; otherwise they stay as they were, which is 0 and empty on a step fresh from CreateStep.
  switch (Version) {
    case 1:
      // The value is dropped, but it must be consumed, or the next step's type byte would be
      // looked for one Decimal too early.
      in.ReadDecimal();
      break;
    case 2:
      StepId = in.ReadDecimal();
      in.ReadTextInto(Driver);
      in.ReadTextInto(OriginUrl);
      in.ReadTextInto(Param);
      break;
    default:
      break;
  }
}

void HttpcStepX::Write(io::DataOutputX& out) const {
  WriteHeader(out);
  out.WriteByte(Version)
      .WriteDecimal(Url)
      .WriteDecimal(Elapsed)
      .WriteDecimal(Error)
      .WriteDecimal(Host)
      .WriteDecimal(Port)
      .WriteDecimal(Status)
      .WriteDecimal(StartCpu)
      .WriteDecimal(StartMem);
  out.WriteIntArray(Stack);
  switch (Version) {
    case 1:
      // Keeps the place of the Decimal that Read discards for version 1.
      out.WriteDecimal(0);
      break;
    case 2:
      out.WriteDecimal(StepId).WriteText(Driver).WriteText(OriginUrl).WriteText(Param);
      break;
    default:
      break;
  }
}

io::DataOutputX& WriteStep(io::DataOutputX& out, const Step& s) {
  // Write leaves the type byte out and Read does not expect it, so a step that goes into a list
  // has to pass through here.
  out.WriteByte(s.GetStepType());
  s.Write(out);
  return out;
}

// Appends to what out already holds. The pointers are dereferenced unchecked, so none may be null.
void ToBytesStepInto(io::DataOutputX& out, std::span<const Step* const> steps) {
  for (const Step* s : steps) WriteStep(out, *s);
}

void ToBytesStepInto(io::DataOutputX& out, std::span<const StepPtr> steps) {
  for (const StepPtr& s : steps) WriteStep(out, *s);
}

io::Bytes ToBytesStep(std::span<const Step* const> steps) {
  io::DataOutputX out;
  ToBytesStepInto(out, steps);
  return out.TakeBytes();
}

io::Bytes ToBytesStep(std::span<const StepPtr> steps) {
  io::DataOutputX out;
  ToBytesStepInto(out, steps);
  return out.TakeBytes();
}

namespace {

// A new step, charged to an open decode.
template <typename T>
StepPtr Charged(std::unique_ptr<T> s) {
  // The cost is that of the concrete type T, which can no longer be told once the pointer is
  // returned as a StepPtr. If the charge throws, s still owns the step and frees it.
  io::DecodeBudget::Charge(io::kUniqueCost<T>);
  return s;
}

}  // namespace

StepPtr CreateStep(uint8_t code) {
  switch (code) {
    case STEP_RESULTSET:
      return Charged(NewResultSetStep());
    case STEP_SOCKET:
      return Charged(NewSocketStep());
    case STEP_ACTIVE_STACK:
      return Charged(NewActiveStackStep());
    case STEP_MESSAGE:
      return Charged(NewMessageStep());
    case STEP_DBC:
      return Charged(NewDBCStep());
    case STEP_SECURE_MESSAGE:
      return Charged(NewSecureMsgStep());
    case STEP_METHOD_X:
      return Charged(NewMethodStepX());
    case STEP_SQL_X:
      return Charged(NewSqlStepX());
    case STEP_HTTPCALL_X:
      return Charged(NewHttpcStepX());
    default:
      // Reserved codes such as STEP_SQL (2) end here too. ReadSteps turns the null into a
      // DecodeError that names the code.
      return nullptr;
  }
}

std::vector<StepPtr> ReadSteps(io::ByteSpan bytes) {
  // Opened before any step is made: the Charge calls here and in CreateStep are static and take no
  // budget argument. Its size follows from the length of the input.
  io::DecodeBudget budget(static_cast<int64_t>(bytes.size()));
  io::DataInputX in(bytes);
  std::vector<StepPtr> steps;
  // With no count in front, the list ends where the bytes end; empty input gives an empty vector.
  while (in.Remaining() > 0) {
    const uint8_t code = in.ReadByte();
    StepPtr s = CreateStep(code);
    // An unknown step cannot be skipped, since nothing tells how long it is, so the whole list is
    // refused.
    if (!s) throw io::DecodeError(fmt::format("unknown step type: {}", code));
    s->Read(in);
    // A full vector reallocates in push_back, so the larger array is charged first. Capacity 0
    // charges for 1 pointer, capacity 4 for 9, one more than double.
    if (steps.size() == steps.capacity()) {
      io::DecodeBudget::Charge(io::ArrayHeap<StepPtr>(2 * steps.capacity() + 1));
    }
    steps.push_back(std::move(s));
  }
  return steps;
}

}  // namespace vondle::step

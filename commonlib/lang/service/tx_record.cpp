/*
 * Serialises a transaction summary as a version byte and one blob. Write gathers the fields in a
 * per-thread scratch buffer and sends that as the blob; Read copies the blob into a second scratch
 * buffer and parses it there. WriteFields and ReadFields must keep the same order, since nothing
 * on the wire names a field. ToBytes and ToObject wrap the pair for whole byte arrays. The scratch
 * buffers are the only state shared between records, and each use trims them if they have grown
 * large.
 */
#include "commonlib/lang/service/tx_record.h"

#include <algorithm>

#include "commonlib/io/decode_error.h"
#include "commonlib/lang/value/basic_values.h"
#include "commonlib/util/hash/hash.h"

namespace vondle::service {
namespace {

int32_t Dec32(io::DataInputX& in) { return static_cast<int32_t>(in.ReadDecimal()); }

// Per-thread scratch for the Blob of the fields, so that writing and reading
// records allocates nothing once the buffers have grown.
io::DataOutputX& FieldScratchOut() {
  // One buffer serves every record written on the thread, and each call empties it. A second call
  // before the first user has finished would wipe that user's bytes.
  thread_local io::DataOutputX out;
  out.Clear();
  return out;
}
io::Bytes& FieldScratchIn() {
  // Not emptied here, unlike the output buffer; Read relies on ReadBlobInto to set the contents.
  thread_local io::Bytes in;
  return in;
}

// A record with huge fields must not pin its buffer to the thread for good.
constexpr size_t kMaxKeptScratch = 1 << 20;

// Works in the destructor so that the buffer is also trimmed when decoding throws. A capacity of
// exactly 1048576 bytes is kept, anything above is given up. A null pointer skips that side.
struct TrimScratch {
  io::DataOutputX* out = nullptr;
  io::Bytes* in = nullptr;
  ~TrimScratch() {
    if (out && out->ToByteArray().capacity() > kMaxKeptScratch) *out = io::DataOutputX();
    // Swapping with a temporary releases the memory; clear() would keep the capacity.
    if (in && in->capacity() > kMaxKeptScratch) io::Bytes().swap(*in);
  }
};

}  // namespace

void TxRecord::WriteFields(io::DataOutputX& o) const {
  o.WriteLong(Txid);
  o.WriteDecimal(EndTime)
      .WriteDecimal(Service)
      .WriteDecimal(Elapsed)
      .WriteDecimal(Error)
      .WriteDecimal(CpuTime)
      .WriteDecimal(Malloc)
      .WriteDecimal(SqlCount)
      .WriteDecimal(SqlTime)
      .WriteDecimal(SqlFetchCount)
      .WriteDecimal(SqlFetchTime)
      .WriteDecimal(HttpcCount)
      .WriteDecimal(HttpcTime);
  o.WriteBool(Active);
  o.WriteDecimal(StepsDataPos).WriteDecimal(Cipher);
  o.WriteInt(IpAddr);
  o.WriteDecimal(WClientId).WriteDecimal(UserAgent).WriteDecimal(Referer).WriteDecimal(Status);
  // Mtid decides for the whole group: when it is 0, Mdepth and Mcaller are not sent, whatever they
  // hold.
  if (Mtid != 0) {
    o.WriteByte(1).WriteDecimal(Mtid).WriteDecimal(Mdepth).WriteDecimal(Mcaller);
  } else {
    o.WriteByte(0);
  }
  // McallerPcode decides in the same way. The writer knows only 0 and the full form 6; the shorter
  // forms exist for reading.
  if (McallerPcode != 0) {
    o.WriteByte(6)
        .WriteDecimal(McallerPcode)
        .WriteDecimal(McallerOkind)
        .WriteDecimal(McallerOid)
        .WriteDecimal(McallerSpec)
        .WriteDecimal(McallerUrl)
        .WriteDecimal(MthisSpec);
  } else {
    o.WriteByte(0);
  }
  o.WriteByte(HttpMethod).WriteDecimal(Domain);
  if (Fields) {
    const int64_t size = Fields->Size();
    // The count goes out before the entries, so it is fixed here: 300 entries give 255, and a
    // negative size gives 0.
    const size_t n = size < 0 ? 0 : std::min(static_cast<size_t>(size), kMaxFields);
    o.WriteByte(static_cast<uint8_t>(n));
    size_t i = 0;
    Fields->ForEach([&o, &i, n](const std::string& key, const value::ValuePtr& v) {
      // The counter runs on past n while surplus entries are skipped, so the loop below adds
      // nothing then. If 10 were announced and only 8 visited, i ends at 8 and two fillers follow.
      if (i++ >= n) return;
      o.WriteText(key);
      if (v) {
        value::WriteValue(o, *v);
      } else {
        // A key must have a value behind it for the reader, so a null one goes out as an empty
        // text.
        o.WriteByte(value::VALUE_TEXT).WriteText("");
      }
    });
    // Entries that a concurrent remover took away after Size: fill up with
    // empty text values so that the count still agrees with what follows.
    for (; i < n; ++i) o.WriteText("").WriteByte(value::VALUE_TEXT).WriteText("");
  } else {
    // A null map and an empty one look the same on the wire; both come back as null.
    o.WriteByte(0);
  }
  o.WriteDecimal(Login).WriteByte(ErrorLevel);
  o.WriteDecimal(Oid).WriteDecimal(Okind).WriteDecimal(Onode);
  o.WriteText(Uuid)
      .WriteDecimal(DbcTime)
      .WriteByte(Apdex)
      .WriteDecimal(McallerStepId)
      .WriteText(OriginUrl);
  o.WriteDecimal(StepSplitCount).WriteDecimal(MethodCount).WriteDecimal(MethodTime);
  o.WriteText(AppCtx).WriteText(TxName).WriteText(ErrorClass).WriteText(ErrorMessage);
}

void TxRecord::Write(io::DataOutputX& out) const {
  io::DataOutputX& fields = FieldScratchOut();
  // Trims when Write returns, after WriteBlob has used the buffer.
  TrimScratch trim{&fields, nullptr};
  WriteFields(fields);
  out.WriteByte(kVersion).WriteBlob(fields.ToByteArray());
}

void TxRecord::ReadFields(io::DataInputX& in) {
  Txid = in.ReadLong();
  EndTime = in.ReadDecimal();
  Service = Dec32(in);
  Elapsed = Dec32(in);
  Error = in.ReadDecimal();
  CpuTime = Dec32(in);
  Malloc = in.ReadDecimal();
  SqlCount = Dec32(in);
  SqlTime = Dec32(in);
  SqlFetchCount = Dec32(in);
  SqlFetchTime = Dec32(in);
  HttpcCount = Dec32(in);
  HttpcTime = Dec32(in);
  Active = in.ReadBool();
  StepsDataPos = in.ReadDecimal();
  Cipher = Dec32(in);
  IpAddr = in.ReadInt();
  WClientId = in.ReadDecimal();
  UserAgent = Dec32(in);
  Referer = Dec32(in);
  Status = Dec32(in);
  // A group that is not announced leaves its members untouched, so a record being reused needs
  // Clear first. The same holds for the caller group below.
  if (in.ReadByte() != 0) {
    Mtid = in.ReadDecimal();
    Mdepth = Dec32(in);
    Mcaller = in.ReadDecimal();
  }
  // Each marker equals the number of decimals that follow it. Marker 5 inserts McallerOid and
  // marker 6 McallerOkind right behind McallerPcode, not at the end, so the forms cannot share one
  // fall-through sequence.
  switch (in.ReadByte()) {
    case 1:
      McallerPcode = in.ReadDecimal();
      break;
    case 3:
      McallerPcode = in.ReadDecimal();
      McallerSpec = Dec32(in);
      McallerUrl = Dec32(in);
      break;
    case 4:
      McallerPcode = in.ReadDecimal();
      McallerSpec = Dec32(in);
      McallerUrl = Dec32(in);
      MthisSpec = Dec32(in);
      break;
    case 5:
      McallerPcode = in.ReadDecimal();
      McallerOid = Dec32(in);
      McallerSpec = Dec32(in);
      McallerUrl = Dec32(in);
      MthisSpec = Dec32(in);
      break;
    case 6:
      McallerPcode = in.ReadDecimal();
      McallerOkind = Dec32(in);
      McallerOid = Dec32(in);
      McallerSpec = Dec32(in);
      McallerUrl = Dec32(in);
      MthisSpec = Dec32(in);
      break;
    default:
      break;
  }
  HttpMethod = in.ReadByte();
  Domain = Dec32(in);
  const uint8_t nfields = in.ReadByte();
  if (nfields == 0) {
    Fields.reset();
  } else {
    Fields = value::NewMapValue();
    // Kept outside the loop so that its buffer is reused from key to key.
    std::string key;
    for (int i = 0; i < nfields; ++i) {
      in.ReadTextInto(key);
      Fields->Put(key, value::ReadValue(in));
    }
  }
  Login = Dec32(in);
  ErrorLevel = in.ReadByte();
  // Error was read near the start, so it is known here. Error 77 with level 0 becomes level 20;
  // with level 30 it stays 30, and without an error level 0 stays.
  if (ErrorLevel == 0 && Error != 0) ErrorLevel = 20;
  Oid = Dec32(in);
  Okind = Dec32(in);
  Onode = Dec32(in);
  in.ReadTextInto(Uuid);
  DbcTime = Dec32(in);
  Apdex = in.ReadByte();
  McallerStepId = in.ReadDecimal();
  in.ReadTextInto(OriginUrl);
  StepSplitCount = in.ReadDecimal();
  MethodCount = in.ReadDecimal();
  MethodTime = in.ReadDecimal();
  in.ReadTextInto(AppCtx);
  in.ReadTextInto(TxName);
  in.ReadTextInto(ErrorClass);
  in.ReadTextInto(ErrorMessage);
}

TxRecord& TxRecord::Read(io::DataInputX& in) {
  const uint8_t version = in.ReadByte();
  if (version < kVersion) throw io::DecodeError("not supported version TxRecord");
  io::Bytes& blob = FieldScratchIn();
  TrimScratch trim{nullptr, &blob};
  in.ReadBlobInto(blob);
  // Parsing runs on the blob alone, so the outer input already stands behind this record, however
  // many trailing bytes ReadFields leaves unread.
  io::DataInputX fields(blob);
  ReadFields(fields);
  return *this;
}

io::Bytes TxRecord::ToBytes() const {
  io::DataOutputX out;
  Write(out);
  return out.TakeBytes();
}

// Reads one record from the front of b; bytes behind it are ignored.
TxRecord& TxRecord::ToObject(io::ByteSpan b) {
  io::DataInputX in(b);
  return Read(in);
}

void TxRecord::Clear() {
  // The text buffers are moved aside because assigning a fresh record would lose them. That
  // assignment resets every other member, including ones added later. It drops the pointer to
  // Fields but does not empty the map, so another holder still sees its entries.
  std::string uuid = std::move(Uuid), origin = std::move(OriginUrl), ctx = std::move(AppCtx),
              name = std::move(TxName), cls = std::move(ErrorClass), msg = std::move(ErrorMessage);
  *this = TxRecord();
  Uuid = std::move(uuid);
  OriginUrl = std::move(origin);
  AppCtx = std::move(ctx);
  TxName = std::move(name);
  ErrorClass = std::move(cls);
  ErrorMessage = std::move(msg);
  // The strings moved back still hold the old text; clear() empties them and leaves their buffers
  // in place.
  for (std::string* t : {&Uuid, &OriginUrl, &AppCtx, &TxName, &ErrorClass, &ErrorMessage}) {
    t->clear();
  }
}

int64_t TxRecord::setUuid(std::string_view text) {
  Uuid.assign(text);
  // An empty text gives 0, which makes WriteFields leave out the Mtid group.
  Mtid = text.empty() ? 0 : hash::Hash64Str(text);
  return Mtid;
}

}  // namespace vondle::service

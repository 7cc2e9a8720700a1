/*
 * Encodes log lines one by one and in batches. A single pack carries a hash next to its tags, so
 * code that changes the tags must also reset or recompute that hash. In a batch, SetRecords
 * chooses between plain and gzipped bytes and records the choice in Status, which GetRecords
 * relies on to turn the bytes back into packs.
 */
#include "commonlib/lang/pack/log_sink_pack.h"

#include <fmt/format.h>

#include "commonlib/io/decode_budget.h"
#include "commonlib/io/decode_error.h"
#include "commonlib/lang/pack/pack_util.h"
#include "commonlib/lang/value/basic_values.h"
#include "commonlib/util/compressutil/compressutil.h"

namespace vondle::pack {
namespace {

constexpr uint8_t kVersion = 0;
constexpr uint8_t kContentForm = 1;

std::shared_ptr<value::MapValue> ReadMap(io::DataInputX& in, const char* what) {
  std::shared_ptr<value::MapValue> m = value::ReadMapValue(in);
  if (!m) throw io::DecodeError(fmt::format("log sink {} is not a map value", what));
  return m;
}

}  // namespace

void LogSinkPack::Write(io::DataOutputX& out) {
  if (!Tags) Tags = std::make_shared<value::MapValue>();
  AbstractPack::Write(out);
  out.WriteByte(kVersion);
  out.WriteText(Category);
  // Writes the hash and then the tag map, the order in which Read takes them.
  tag_hash_.Write(out, *Tags);
  out.WriteDecimal(Line);
  out.WriteText(Content);
  if (Fields && !Fields->IsEmpty()) {
    out.WriteBool(true);
    value::WriteMapValue(out, *Fields);
  } else {
    out.WriteBool(false);
  }
}

void LogSinkPack::Read(io::DataInputX& in) {
  AbstractPack::Read(in);
  in.ReadByte();  // version
  in.ReadTextInto(Category);
  const int64_t h = in.ReadDecimal();
  // Both maps are decoded into locals, so a bad map leaves the old Tags and Fields in place,
  // though the fields read before it have already changed.
  std::shared_ptr<value::MapValue> tags = ReadMap(in, "tags");
  Line = in.ReadDecimal();
  in.ReadTextInto(Content);
  std::shared_ptr<value::MapValue> fields =
      in.ReadByte() == 1 ? ReadMap(in, "fields") : std::make_shared<value::MapValue>();
  Tags = std::move(tags);
  Fields = std::move(fields);
  // The hash is set last, against the tags now held, so that it is tied to the new map and not to
  // the replaced one.
  tag_hash_.Set(h, *Tags);
}

io::Bytes LogSinkPack::GetTabAsBytes() const {
  io::DataOutputX out;
  if (Tags) {
    value::WriteMapValue(out, *Tags);
  } else {
    out.WriteByte(value::VALUE_MAP).WriteDecimal(0);
  }
  return out.TakeBytes();
}

io::Bytes LogSinkPack::GetContentBytes() const {
  io::DataOutputX out;
  out.WriteByte(kContentForm).WriteText(Content).WriteDecimal(Line);
  return out.TakeBytes();
}

void LogSinkPack::SetContentBytes(io::ByteSpan b) {
  if (b.empty() || b[0] != kContentForm) return;
  try {
    io::DataInputX in(b);
    in.ReadByte();
    std::string content = in.ReadText();
    // Both parts are decoded before either is assigned, so a text followed by a cut-off number
    // changes nothing.
    const int64_t line = in.ReadDecimal();
    Content = std::move(content);
    Line = line;
  } catch (const io::DecodeError&) {
  }
}

void LogSinkPack::TransferOidToTag() {
  if (!Tags) Tags = std::make_shared<value::MapValue>();
  const struct {
    const char* key;
    int32_t v;
  } ids[] = {{"oid", Oid}, {"okind", Okind}, {"onode", Onode}};
  for (const auto& id : ids) {
    // With Oid 7 and Okind 0 only "oid" is added; a tag the caller has already set wins.
    if (id.v != 0 && !Tags->ContainsKey(id.key)) {
      Tags->Put(id.key, std::make_shared<value::DecimalValue>(id.v));
      // The tags have changed, so the hash kept for them no longer applies.
      tag_hash_.Reset();
    }
  }
}

std::string LogSinkPack::ToString() const {
  return fmt::format("LogSinkPack{} category={} tagHash={} tags={} line={} content={} fields={}",
                     AbstractPack::ToString(), Category, tag_hash_.Get(),
                     Tags ? Tags->String() : "null", Line, Content,
                     Fields ? Fields->String() : "null");
}

std::unique_ptr<LogSinkPack> NewLogSinkPack() { return std::make_unique<LogSinkPack>(); }

void LogSinkZipPack::Write(io::DataOutputX& out) {
  AbstractPack::Write(out);
  out.WriteByte(Status);
  out.WriteDecimal(RecordCount);
  out.WriteBlob(Records);
}

void LogSinkZipPack::Read(io::DataInputX& in) {
  AbstractPack::Read(in);
  Status = in.ReadByte();
  RecordCount = in.ReadDecimal();
  in.ReadBlobInto(Records);
}

void LogSinkZipPack::SetRecords(io::Bytes records, int64_t min_size) {
  // Once Status is gzip, a later call stores its bytes as given, so Status must go back to plain
  // before a new plain batch.
  if (Status == LOGSINK_ZIP_PLAIN && static_cast<int64_t>(records.size()) >= min_size) {
    compressutil::ZipResult z = compressutil::DoZip(io::ByteSpan(records));
    if (z.Ok()) {
      Records = std::move(z.bytes);
      Status = LOGSINK_ZIP_GZIP;
      return;
    }
  }
  Records = std::move(records);
}

std::vector<std::unique_ptr<LogSinkPack>> LogSinkZipPack::GetRecords() const {
  std::vector<std::unique_ptr<LogSinkPack>> out;
  if (Records.empty()) return out;
  io::DecodeBudget budget(static_cast<int64_t>(Records.size()));
  io::Bytes plain;
  io::ByteSpan data(Records);
  if (Status == LOGSINK_ZIP_GZIP) {
    try {
      // A non-empty result means that inflating failed.
      if (!compressutil::UnZipInto(data, kMaxLogSinkRecords, plain).empty()) return out;
    } catch (const io::DecodeError&) {
      return out;  // inflates past the limit: a failed decompression
    }
    // The budget began with the compressed size, so the inflated size is added as input before its
    // buffer is charged.
    io::DecodeBudget::AddInput(static_cast<int64_t>(plain.size()));
    io::DecodeBudget::Charge(io::ArrayHeap<uint8_t>(plain.capacity()));
    // The span now points into plain, which therefore has to outlive the loop.
    data = plain;
  }
  io::DataInputX in(data);
  for (int64_t i = 0; i < RecordCount; ++i) {
    PackPtr p = ReadPack(in);
    auto* raw = dynamic_cast<LogSinkPack*>(p.get());
    // A skipped pack still counts towards RecordCount, which is the number of packs read and not
    // the number returned.
    if (raw == nullptr) continue;
    // Ownership passes to the derived type only after the cast has succeeded; until then p still
    // frees the pack.
    p.release();
    std::unique_ptr<LogSinkPack> ls(raw);
    ls->Pcode = Pcode;
    ls->Oid = Oid;
    ls->Okind = Okind;
    ls->Onode = Onode;
    // Charges for the larger array before push_back grows it; the + 1 covers the first growth,
    // from capacity 0.
    if (out.size() == out.capacity()) {
      io::DecodeBudget::Charge(io::ArrayHeap<std::unique_ptr<LogSinkPack>>(2 * out.capacity() + 1));
    }
    out.push_back(std::move(ls));
  }
  return out;
}

std::unique_ptr<LogSinkZipPack> NewLogSinkZipPack() { return std::make_unique<LogSinkZipPack>(); }

}  // namespace vondle::pack

/*
 * Serializes a property map with an optional JSON text, sent plain or compressed. A mode byte
 * ahead of the map tells the reader whether a text follows and in which form. Read leaves Json
 * untouched for a mode other than the plain and zip ones.
 */
#include "commonlib/lang/pack/tag_meta_pack.h"

#include "commonlib/io/decode_budget.h"
#include "commonlib/io/decode_error.h"
#include "commonlib/util/compressutil/compressutil.h"

namespace vondle::pack {

void TagMetaPack::Write(io::DataOutputX& out) {
  if (!Property) Property = std::make_shared<value::MapValue>();
  AbstractPack::Write(out);
  const io::ByteSpan text(reinterpret_cast<const uint8_t*>(Json.data()), Json.size());
  if (Json.empty()) {
    out.WriteByte(TAG_META_NO_JSON);
    value::WriteMapValue(out, *Property);
    return;
  }
  if (Json.size() >= kTagMetaZipThreshold) {
    compressutil::ZipResult z = compressutil::DoZip(text);
    // The mode byte is written once the outcome is known, so a failed compression can still fall
    // through to the plain form.
    if (z.Ok()) {
      out.WriteByte(TAG_META_ZIP_JSON);
      value::WriteMapValue(out, *Property);
      out.WriteBlob(z.bytes);
      return;
    }
  }
  out.WriteByte(TAG_META_PLAIN_JSON);
  value::WriteMapValue(out, *Property);
  out.WriteBlob(text);
}

void TagMetaPack::Read(io::DataInputX& in) {
  AbstractPack::Read(in);
  const uint8_t mode = in.ReadByte();
  std::shared_ptr<value::MapValue> prop = value::ReadMapValue(in);
  if (!prop) throw io::DecodeError("tag meta property is not a map value");
  Property = std::move(prop);
  if (mode == TAG_META_PLAIN_JSON) {
    // Relies on text and blob sharing one encoding, since Write sends this form with WriteBlob.
    in.ReadTextInto(Json);
  } else if (mode == TAG_META_ZIP_JSON) {
    const io::Bytes blob = in.ReadBlob();
    io::Bytes plain;
    try {
      // An empty result means success; kMaxTagMetaJson caps the inflated size.
      if (compressutil::UnZipInto(blob, kMaxTagMetaJson, plain).empty()) {
        io::DecodeBudget::AddInput(static_cast<int64_t>(plain.size()));
        // Covers both buffers, as plain and Json exist together during the copy, and comes before
        // Json grows.
        io::DecodeBudget::Charge(io::ArrayHeap<uint8_t>(plain.capacity()) +
                                 io::TextHeap(plain.size()));
        Json.assign(plain.begin(), plain.end());
      }
    } catch (const io::DecodeError&) {
      // Inflates past the limit: a failed decompression, Json stays.
    }
  }
}

std::unique_ptr<TagMetaPack> NewTagMetaPack() { return std::make_unique<TagMetaPack>(); }

}  // namespace vondle::pack

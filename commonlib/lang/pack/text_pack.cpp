/*
 * Carries a batch of text records over the wire and gathers them for sending: Write puts the
 * record count first and the records after it, and Read takes them back in that order, over the
 * records the pack already holds.
 */
#include "commonlib/lang/pack/text_pack.h"

#include "commonlib/io/decode_budget.h"
#include "commonlib/lang/pack/read_count.h"

namespace vondle::pack {

namespace {
// Div byte, 4-byte hash, and at least the length byte of the text.
constexpr size_t kMinTextRec = 6;
}  // namespace

void TextPack::Read(io::DataInputX& in) {
  AbstractPack::Read(in);
  const int64_t n = in.ReadDecimal();
  const size_t room = CheckedCount(in, n, kMinTextRec, "text record");
  // Only growth beyond the capacity held is charged, and before resize allocates it.
  if (room > records.capacity()) io::DecodeBudget::Charge(io::ArrayHeap<TextRec>(room));
  records.resize(room);
  for (int64_t i = 0; i < n; ++i) {
    if (static_cast<size_t>(i) >= records.size()) {
      if (records.size() == records.capacity()) {
        // Charges the doubled array before emplace_back grows it: a full array of 32 is charged as
        // 65.
        io::DecodeBudget::Charge(io::ArrayHeap<TextRec>(2 * records.capacity() + 1));
      }
      records.emplace_back();
    }
    TextRec& r = records[static_cast<size_t>(i)];
    r.Div = in.ReadByte();
    r.Hash = in.ReadInt();
    in.ReadTextInto(r.Text);
  }
}

void TextPack::Write(io::DataOutputX& out) {
  AbstractPack::Write(out);
  out.WriteDecimal(static_cast<int64_t>(records.size()));
  for (const TextRec& r : records) out.WriteByte(r.Div).WriteInt(r.Hash).WriteText(r.Text);
}

void TextPack::AddTexts(std::vector<TextRec> recs) {
  if (records.empty()) {
    records = std::move(recs);
    return;
  }
  records.reserve(records.size() + recs.size());
  for (TextRec& r : recs) records.push_back(std::move(r));
}

}  // namespace vondle::pack

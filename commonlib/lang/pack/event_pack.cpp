/*
 * Encodes and decodes an alert whose attribute map doubles as the carrier for four of its fields.
 * Write changes the pack: the reserved entries it puts into Attr stay there afterwards, so a later
 * Size or ToString includes them. Read adds to Attr without clearing it first, so decoding into a
 * fresh pack gives just the attributes that were sent.
 */
#include "commonlib/lang/pack/event_pack.h"

#include <algorithm>
#include <charconv>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "commonlib/util/uuidutil/uuidutil.h"

namespace vondle::pack {
namespace {

constexpr std::string_view kUuid = "_uuid_";
constexpr std::string_view kEsca = "_esca_";
constexpr std::string_view kStatus = "_status_";
constexpr std::string_view kOtype = "_otype_";

bool IsReserved(std::string_view k) {
  return k == kUuid || k == kEsca || k == kStatus || k == kOtype;
}

// A decimal int32 with an optional sign; anything else (also out of range) 0.
int32_t ParseDecimal(std::string_view s) {
  // One sign at most: "+5" is 5, "+-5" is no number.
  if (!s.empty() && s.front() == '+') {
    // std::from_chars accepts a leading minus but no plus, so the plus is taken off here.
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '-') return 0;
  }
  int32_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Requiring the whole text to be consumed makes "12x" give 0 instead of 12.
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return 0;
  return v;
}

}  // namespace

void EventPack::Write(io::DataOutputX& out) {
  AbstractPack::Write(out);
  // An empty Uuid is not sent, and the reader then keeps the Uuid it already has.
  if (!Uuid.empty()) Attr->Put(kUuid, Uuid);
  Attr->Put(kEsca, Escalation ? "true" : "false");
  Attr->Put(kStatus, std::to_string(Status));
  Attr->Put(kOtype, std::to_string(Otype));

  out.WriteByte(Level);
  out.WriteText(Title);
  out.WriteText(Message);

  // These shared pointers keep the entries alive while the raw pointers in sent refer to them.
  std::vector<std::shared_ptr<AttrMap::Entry>> entries;
  auto walk = Attr->Entries();
  while (walk->HasMoreElements()) {
    auto e = walk->NextElement();
    if (e) entries.push_back(std::move(e));
  }
  size_t reserved = 0;
  for (const auto& e : entries) reserved += IsReserved(e->GetKey()) ? 1 : 0;
  // With 300 entries, 4 of them reserved, 251 others may go, which makes 255 in all. At 255
  // entries or fewer the limit never bites.
  const size_t others_allowed =
      entries.size() <= kMaxEventAttributes ? entries.size() : kMaxEventAttributes - reserved;
  size_t others = 0;
  std::vector<const AttrMap::Entry*> sent;
  sent.reserve(std::min(entries.size(), kMaxEventAttributes));
  for (const auto& e : entries) {
    if (IsReserved(e->GetKey())) {
      sent.push_back(e.get());
    } else if (others < others_allowed) {
      ++others;
      sent.push_back(e.get());
    }
  }
  out.WriteByte(static_cast<uint8_t>(sent.size()));
  for (const AttrMap::Entry* e : sent) {
    out.WriteText(e->GetKey());
    out.WriteText(e->GetValue());
  }
}

void EventPack::Read(io::DataInputX& in) {
  AbstractPack::Read(in);
  Level = in.ReadByte();
  in.ReadTextInto(Title);
  in.ReadTextInto(Message);
  const int n = in.ReadByte();
  std::string k;
  for (int i = 0; i < n; ++i) {
    in.ReadTextInto(k);
    Attr->Put(k, in.ReadText());
  }
  // Each field changes only if its attribute arrived. Remove also takes the entry out, so reserved
  // names do not show up among the ordinary attributes.
  if (Attr->ContainsKey(kEsca)) Escalation = Attr->Remove(kEsca) == "true";
  if (Attr->ContainsKey(kUuid)) Uuid = Attr->Remove(kUuid);
  if (Attr->ContainsKey(kOtype)) Otype = ParseDecimal(Attr->Remove(kOtype));
  if (Attr->ContainsKey(kStatus)) Status = ParseDecimal(Attr->Remove(kStatus));
}

void EventPack::SetUuid() {
  if (Uuid.empty()) Uuid = uuidutil::Generate();
}

int64_t EventPack::Size() const {
  return static_cast<int64_t>(Title.size() + Message.size()) + 20 * Attr->Size() + 1;
}

std::string EventPack::ToString() const {
  return fmt::format("EventPack{} uuid={} level={} title={} message={} status={} otype={} attr={}",
                     AbstractPack::ToString(), Uuid, Level, Title, Message, Status, Otype,
                     Attr->ToString());
}

std::unique_ptr<EventPack> NewEventPack() { return std::make_unique<EventPack>(); }

}  // namespace vondle::pack

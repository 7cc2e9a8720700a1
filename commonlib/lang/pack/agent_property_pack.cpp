/*
 * Keeps two text tables for an agent, sends them one after the other, and renders the property
 * table as a map or as text. Both directions handle `ctr_` before `table_`; nothing on the wire
 * names the tables, so this order alone tells them apart. The text and map forms share one walk
 * over `table_` and leave `ctr_` out.
 */
#include "commonlib/lang/pack/agent_property_pack.h"

#include <fmt/format.h>

#include "commonlib/io/decode_budget.h"
#include "commonlib/io/decode_error.h"
#include "commonlib/lang/pack/read_count.h"
#include "commonlib/lang/value/basic_values.h"

namespace vondle::pack {
namespace {

template <typename Fn>
void ForEachEntry(const AgentPropertyPack::Table& t, Fn fn) {
  auto walk = t.Entries();
  while (walk->HasMoreElements()) {
    auto e = walk->NextElement();
    // A null element is skipped rather than taken as the end of the walk.
    if (e) fn(e->GetKey(), e->GetValue());
  }
}

void WriteTable(io::DataOutputX& out, const AgentPropertyPack::Table& t) {
  // One snapshot, so that the count matches the pairs behind it.
  const std::vector<std::string> keys = t.KeyArray();
  out.WriteDecimal(static_cast<int64_t>(keys.size()));
  for (const std::string& k : keys) {
    out.WriteText(k);
    out.WriteText(t.Get(k));
  }
}

std::unique_ptr<AgentPropertyPack::Table> ReadTable(io::DataInputX& in) {
  const int64_t n = in.ReadDecimal();
  // A pair takes at least two bytes.
  if (n > 0) CheckedCount(in, n, 2, "property");
  // The table and its core are charged before they are allocated. A count of zero or less still
  // yields an empty table, not null.
  io::DecodeBudget::Charge(
      io::kUniqueCost<AgentPropertyPack::Table> +
      io::kSharedCost<hmap::detail::LinkedCore<hmap::StringKeyTraits, std::string>>);
  auto t = std::make_unique<AgentPropertyPack::Table>();
  std::string k;
  for (int64_t i = 0; i < n; ++i) {
    in.ReadTextInto(k);
    t->Put(k, in.ReadText());
  }
  return t;
}

}  // namespace

void AgentPropertyPack::Write(io::DataOutputX& out) {
  AbstractPack::Write(out);
  out.WriteByte(0);
  WriteTable(out, *ctr_);
  WriteTable(out, *table_);
}

void AgentPropertyPack::Read(io::DataInputX& in) {
  AbstractPack::Read(in);
  in.ReadByte();
  // Both tables are decoded before either member is replaced, so an error in the second leaves the
  // old pair in place.
  auto ctr = ReadTable(in);
  auto table = ReadTable(in);
  ctr_ = std::move(ctr);
  table_ = std::move(table);
}

void AgentPropertyPack::PutAll(const value::MapValue* m) {
  if (m == nullptr) return;
  m->ForEach([this](const std::string& k, const value::ValuePtr& v) {
    // A null value is stored as empty text, so its key still shows up in ContainsKey and Size.
    table_->Put(k, v ? v->String() : std::string());
  });
}

std::shared_ptr<value::MapValue> AgentPropertyPack::GetPropertyAsMapValue() const {
  auto m = std::make_shared<value::MapValue>();
  ForEachEntry(*table_, [&](const std::string& k, const std::string& v) { m->PutString(k, v); });
  return m;
}

std::string AgentPropertyPack::String() const {
  std::string s =
      fmt::format("AgentProperty pcode={},oid={},okind={},onode={}", Pcode, Oid, Okind, Onode);
  s += ToPropertyString();
  return s;
}

std::string AgentPropertyPack::ToPropertyString() const {
  std::string s;
  // Each pair brings its own leading space: a=1 and b=2 give " a=1 b=2", which String appends
  // directly to its header.
  ForEachEntry(*table_, [&](const std::string& k, const std::string& v) {
    s += ' ';
    s += k;
    s += '=';
    s += v;
  });
  return s;
}

std::string AgentPropertyPack::ToFormatString() const {
  std::string s = AbstractPack::ToString();
  ForEachEntry(*table_, [&](const std::string& k, const std::string& v) {
    s += '\t';
    s += k;
    s += '=';
    s += v;
    s += '\n';
  });
  return s;
}

std::unique_ptr<AgentPropertyPack> NewAgentPropertyPack() {
  return std::make_unique<AgentPropertyPack>();
}

}  // namespace vondle::pack

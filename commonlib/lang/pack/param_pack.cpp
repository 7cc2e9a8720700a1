/*
 * Carries three numbers and a table of named values behind the common header. Read and Write
 * handle the fields in the same order, which has to stay so because the bytes hold no field names.
 * The lookups differ on an absent key: Get gives the shared null value, GetMap a null pointer.
 */
#include "commonlib/lang/pack/param_pack.h"

#include <stdexcept>

#include <fmt/format.h>

namespace vondle::pack {

void ParamPack::Read(io::DataInputX& in) {
  AbstractPack::Read(in);
  Id = in.ReadInt();
  Request = in.ReadDecimal();
  Response = in.ReadDecimal();
  // Cleared first so that entries from earlier use do not mix with those read.
  table.Clear();
  table.Read(in);
}

void ParamPack::Write(io::DataOutputX& out) {
  AbstractPack::Write(out);
  out.WriteInt(Id).WriteDecimal(Request).WriteDecimal(Response);
  table.Write(out);
}

value::ValuePtr ParamPack::Get(std::string_view key) const {
  value::ValuePtr v = table.Get(key);
  if (!v) return value::NULL_VALUE;
  return v;
}

std::shared_ptr<value::MapValue> ParamPack::GetMap(std::string_view key) const {
  value::ValuePtr v = table.Get(key);
  if (!v) return nullptr;
  if (v->GetValueType() != value::VALUE_MAP) {
    throw std::invalid_argument(
        fmt::format("parameter {} holds value type {}, not a map", key, v->GetValueType()));
  }
  // The type code was checked above, which is what makes the unchecked cast valid. The result
  // shares the stored map, so changes to it show in the table.
  return std::static_pointer_cast<value::MapValue>(v);
}

ParamPack& ParamPack::SetMapValue(const value::MapValue* m) {
  if (!m) return *this;
  m->ForEach([this](const std::string& k, const value::ValuePtr& v) { table.Put(k, v); });
  return *this;
}

// Request 7 becomes Response 7 with Request 0; a second call then finds Request 0 and leaves
// Response alone.
ParamPack& ParamPack::ToResponse() {
  if (Request != 0) {
    Response = Request;
    Request = 0;
  }
  return *this;
}

std::string ParamPack::ToString() const {
  // The table in the linked map's text form: {k=v, n=3}.
  std::string t = "{";
  bool first = true;
  table.ForEach([&t, &first](const std::string& k, const value::ValuePtr& v) {
    if (!first) t += ", ";
    first = false;
    t += k;
    t += '=';
    v->AppendString(t);
  });
  t += '}';
  return fmt::format("ParamPack{}\nId={}\nRequest={}\nResponse={}\n{}", AbstractPack::ToString(),
                     Id, Request, Response, t);
}

}  // namespace vondle::pack

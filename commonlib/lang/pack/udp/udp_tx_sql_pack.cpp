/*
 * Carries an SQL step whose tail after Dbc and Sql depends on Ver. Read and Write share Body, so
 * reader and writer agree on that tail; Process then masks the texts and marks long statements,
 * changing the fields in place.
 */
#include "commonlib/lang/pack/udp/udp_tx_sql_pack.h"

#include "commonlib/lang/pack/udp/dbc_mask.h"
#include "commonlib/lang/pack/udp/step_common.h"

namespace vondle::udp {

template <class F>
void UdpTxSqlPack::Body(F& f) {
  f.Text(Dbc);
  f.Text(Sql);
  const auto error = [&] {
    f.Text(ErrorType);
    f.Text(ErrorMessage);
    f.Text(Stack);
  };
  switch (FamilyOf(Ver)) {
    case Family::F60:
      f.Num32(Fetch);
      break;
    case Family::F50:
    case Family::F30:
      error();
      break;
    case Family::F40:
      break;
    case Family::F20:
      if (Ver >= 20102) f.Num32(Fetch);
      break;
    case Family::F10:
      // Both tests can hold: 10105 to 10110 end with the error block, and from 10111 Fetch follows
      // it.
      if (Ver >= 10105) error();
      if (Ver >= 10111) f.Num32(Fetch);
      break;
  }
}

void UdpTxSqlPack::Read(io::DataInputX& in) {
  AbstractPack::Read(in);
  BodyReader r(in);
  Body(r);
}

void UdpTxSqlPack::Write(io::DataOutputX& out) {
  AbstractPack::Write(out);
  BodyWriter w(out);
  Body(w);
}

void UdpTxSqlPack::Process() {
  MaskDbcAndMessage(Dbc, ErrorMessage);
  const Family fam = FamilyOf(Ver);
  // In the other families Sql passes through at its full length, whatever that is.
  if (fam == Family::F50 || fam == Family::F10) MarkLongSql(Sql);
}

void UdpTxSqlPack::Clear() noexcept {
  AbstractPack::Clear();
  ResetText(Dbc);
  ResetText(Sql);
  ResetText(ErrorType);
  ResetText(ErrorMessage);
  ResetText(Stack);
  Fetch = 0;
  Flush = false;
}

std::string UdpTxSqlPack::ToString() const {
  std::string s = AbstractPack::ToString();
  s += ",dbc=";
  s += MaskedCopy(Dbc);
  s += ",sql=";
  s += Sql;
  s += ",desc=";
  return s;
}

}  // namespace vondle::udp

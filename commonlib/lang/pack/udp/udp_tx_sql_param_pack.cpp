/*
 * Carries an SQL step together with its parameter text. Read and Write share Body, where only the
 * trailing Fetch depends on Ver; Process masks and marks the texts in place.
 */
#include "commonlib/lang/pack/udp/udp_tx_sql_param_pack.h"

#include "commonlib/lang/pack/udp/dbc_mask.h"
#include "commonlib/lang/pack/udp/step_common.h"

namespace vondle::udp {

template <class F>
void UdpTxSqlParamPack::Body(F& f) {
  f.Text(Dbc);
  f.Text(Sql);
  f.Text(Param);
  f.Text(ErrorType);
  f.Text(ErrorMessage);
  f.Text(Stack);
  // Version 10110 ends at Stack and 10111 adds Fetch. Where it is not carried, Fetch keeps its
  // value, which is 0 after Clear.
  if (FamilyOf(Ver) == Family::F10 && Ver >= 10111) f.Num32(Fetch);
}

void UdpTxSqlParamPack::Read(io::DataInputX& in) {
  AbstractPack::Read(in);
  BodyReader r(in);
  Body(r);
}

void UdpTxSqlParamPack::Write(io::DataOutputX& out) {
  AbstractPack::Write(out);
  BodyWriter w(out);
  Body(w);
}

void UdpTxSqlParamPack::Process() {
  MaskDbcAndMessage(Dbc, ErrorMessage);
  const Family fam = FamilyOf(Ver);
  // The family test follows Ver, so Ver must be set before Process as well as before Body.
  if (fam == Family::F50 || fam == Family::F10) MarkLongSql(Sql);
}

void UdpTxSqlParamPack::Clear() noexcept {
  AbstractPack::Clear();
  ResetText(Dbc);
  ResetText(Sql);
  ResetText(Param);
  ResetText(ErrorType);
  ResetText(ErrorMessage);
  ResetText(Stack);
  Fetch = 0;
  Flush = false;
}

std::string UdpTxSqlParamPack::ToString() const {
  std::string s = AbstractPack::ToString();
  s += ",dbc=";
  s += MaskedCopy(Dbc);
  s += ",sql=";
  s += Sql;
  s += ",param=";
  s += Param;
  return s;
}

}  // namespace vondle::udp

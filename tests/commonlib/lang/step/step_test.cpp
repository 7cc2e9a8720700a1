/*
 * Checks how steps are written, read back singly and read as a list. WriteStep puts a type byte
 * before the body; CreateStep turns that byte into an empty step, and Read then takes the body
 * alone. A list is the plain concatenation of such steps, with no count or separators, so a reader
 * that takes one byte too many or too few spoils the steps behind it. EveryType supplies one
 * filled step per type for the round-trip, list and truncation tests, while the others compare
 * exact bytes for a single rule.
 */
#include "commonlib/lang/step/step.h"

#include <gtest/gtest.h>

#include <functional>

#include "commonlib/io/decode_error.h"

namespace vondle::step {
namespace {

io::Bytes Bytes(const Step& s) {
  io::DataOutputX out;
  WriteStep(out, s);
  return out.TakeBytes();
}

// One filled step of every type, each with a non-default value in every field
// that travels.
std::vector<StepPtr> EveryType() {
  std::vector<StepPtr> v;
  auto rs = NewResultSetStep();
  rs->Dbc = -5;
  rs->SqlHash = 0x7fffffff;
  rs->Elapsed = 300;
  rs->Fetch = 1 << 20;
  v.push_back(std::move(rs));
  auto so = NewSocketStep();
  so->IpAddr = {127, 0, 0, 1};
  so->Port = 6600;
  so->Elapsed = 9;
  so->Error = -(1LL << 40);
  v.push_back(std::move(so));
  auto as = NewActiveStackStep();
  as->Seq = 0x0102030405060708LL;
  as->HasCallstack = true;
  v.push_back(std::move(as));
  auto me = NewMessageStep();
  me->Hash = 77;
  me->Time = 12;
  me->Value = -1;
  me->Desc = "queue drained";
  v.push_back(std::move(me));
  auto db = NewDBCStep();
  db->Hash = 1234567;
  db->Elapsed = 44;
  db->Error = -99;
  v.push_back(std::move(db));
  auto se = NewSecureMsgStep();
  se->Hash = 3;
  se->Opt = 0xA5;
  se->Crc = 0xFE;
  // 300 bytes do not fit a one-byte length, so the longer form of the Blob length is used.
  se->Value = io::Bytes(300, 0x5A);
  v.push_back(std::move(se));
  auto mx = NewMethodStepX();
  mx->Hash = -8;
  mx->Elapsed = 1000;
  mx->StartCpu = 5;
  mx->StartMem = 6;
  mx->Stack = {1, -2, 3};
  mx->Component = "db";
  mx->Exception = "timeout";
  v.push_back(std::move(mx));
  auto sq = NewSqlStepX();
  sq->Xtype = SQL_XTYPE_METHOD_QUERY;
  sq->Hash = 11;
  sq->Elapsed = 12;
  sq->Error = 13;
  sq->Dbc = 14;
  sq->P1 = {1, 2, 3};
  sq->P2 = {4};
  sq->Pcrc = 9;
  sq->StartCpu = 15;
  sq->StartMem = 1LL << 35;
  sq->Stack = {7};
  v.push_back(std::move(sq));
  auto hc = NewHttpcStepX();
  hc->Url = 21;
  hc->Host = 22;
  hc->Port = 443;
  hc->Elapsed = 23;
  hc->Error = 24;
  hc->Status = 503;
  hc->StartCpu = 25;
  hc->StartMem = 26;
  hc->Stack = {8, 9};
  hc->StepId = -7;
  hc->Driver = "curl";
  hc->OriginUrl = "http://a/b?c";
  hc->Param = "x=1";
  v.push_back(std::move(hc));
  // The common header differs from step to step: the third one, for example, gets parent 2, index
  // 3 and start time 200.
  for (size_t i = 0; i < v.size(); ++i) {
    v[i]->SetParent(static_cast<int32_t>(i));
    v[i]->SetIndex(static_cast<int32_t>(i + 1));
    v[i]->SetStartTime(static_cast<int32_t>(100 * i));
  }
  return v;
}

TEST(StepTest, EveryTypeRoundTripsAndWritesTheSameBytesAgain) {
  const auto steps = EveryType();
  for (const auto& s : steps) {
    const io::Bytes b = Bytes(*s);
    ASSERT_EQ(b[0], s->GetStepType());
    StepPtr r = CreateStep(b[0]);
    ASSERT_NE(r, nullptr);
    // Read expects the bytes behind the type byte, which CreateStep has already used.
    io::DataInputX in(io::ByteSpan(b).subspan(1));
    r->Read(in);
    // Leftover bytes would be taken for the type of the next step in a list.
    EXPECT_EQ(in.Remaining(), 0) << int(b[0]);
    EXPECT_EQ(Bytes(*r), b) << int(b[0]);
    EXPECT_EQ(r->GetParent(), s->GetParent());
    EXPECT_EQ(r->GetIndex(), s->GetIndex());
    EXPECT_EQ(r->GetStartTime(), s->GetStartTime());
    EXPECT_EQ(r->GetElapsed(), s->GetElapsed());
  }
  // A few fields checked by name, so that a reader that swaps two fields of
  // one form is caught even though it writes the same bytes back.
  auto* hc = dynamic_cast<HttpcStepX*>(steps.back().get());
  io::Bytes b = Bytes(*hc);
  auto r = ReadSteps(b);
  ASSERT_EQ(r.size(), 1u);
  auto* rh = dynamic_cast<HttpcStepX*>(r[0].get());
  ASSERT_NE(rh, nullptr);
  EXPECT_EQ(rh->Url, 21);
  EXPECT_EQ(rh->Host, 22);
  EXPECT_EQ(rh->Port, 443);
  EXPECT_EQ(rh->Status, 503);
  EXPECT_EQ(rh->Error, 24);
  EXPECT_EQ(rh->StepId, -7);
  EXPECT_EQ(rh->Param, "x=1");
  EXPECT_EQ(rh->Stack, (std::vector<int32_t>{8, 9}));
}

TEST(StepTest, ElapsedOnlyForTypesThatHaveIt) {
  ActiveStackStep a;
  MessageStep m;
  // A message's Time is a field of its own and does not count as elapsed time.
  m.Time = 50;
  SecureMsgStep s;
  EXPECT_EQ(a.GetElapsed(), 0);
  EXPECT_EQ(m.GetElapsed(), 0);
  EXPECT_EQ(s.GetElapsed(), 0);
  SqlStepX q;
  q.Elapsed = 7;
  EXPECT_EQ(q.GetElapsed(), 7);
}

TEST(StepTest, DbcStepBytes) {
  DBCStep s;
  s.Index = 1;
  // Type 8, then the header with Index 1 as the pair 1, 1 between two zeros, then zeros for Hash,
  // Elapsed and Error. A zero decimal takes one byte, any other value a size byte first.
  EXPECT_EQ(Bytes(s), (io::Bytes{0x08, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00}));
}

TEST(StepTest, MethodTextsTravelOnlyWithAComponent) {
  MethodStepX m;
  // Without a Component the flag is 0 and the Exception is dropped, although it is set.
  m.Exception = "boom";
  // type, 3 header decimals, flag 0, 4 decimals, empty int array.
  EXPECT_EQ(Bytes(m), (io::Bytes{17, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  m.Component = "c";
  m.Exception.clear();
  // Flag 1 announces both texts, so the empty Exception still travels, as the final length byte 0.
  EXPECT_EQ(Bytes(m), (io::Bytes{17, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1, 'c', 0}));
  // Any non-zero flag byte announces the texts.
  io::Bytes b{0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 1, 'x', 1, 'y'};
  MethodStepX r;
  io::DataInputX in(b);
  r.Read(in);
  EXPECT_EQ(r.Component, "x");
  EXPECT_EQ(r.Exception, "y");
}

TEST(StepTest, SqlBodyBeginsWithZeroAndReaderIgnoresThatByte) {
  SqlStepX s;
  s.Hash = 5;
  io::Bytes b = Bytes(s);
  // Index 4 is the first body byte only because the three header decimals are zero and take one
  // byte each.
  EXPECT_EQ(b[4], 0);
  b[4] = 0xEE;
  SqlStepX r;
  io::DataInputX in(io::ByteSpan(b).subspan(1));
  r.Read(in);
  EXPECT_EQ(r.Hash, 5);
  EXPECT_EQ(in.Remaining(), 0);
}

TEST(StepTest, HttpcTailByVersion) {
  struct Case {
    uint8_t version;
    io::Bytes tail;  // bytes after the Stack array
  } cases[] = {
      {2, {0, 0, 0, 0}},  // StepId 0, three empty texts
      {1, {0}},           // one Decimal 0
      {0, {}},
      {7, {}},
  };
  for (const auto& c : cases) {
    HttpcStepX s;
    EXPECT_EQ(s.Version, HTTPC_STEP_DEFAULT_VERSION);
    s.Version = c.version;
    // Only version 2 brings this back. The eight decimals before the Stack are Url, Host, Port,
    // Elapsed, Error, Status, StartCpu and StartMem.
    s.StepId = 99;  // travels only with version 2
    io::Bytes b = Bytes(s);
    // type, 3 header decimals, version, 8 decimals, array count 00 00.
    io::Bytes want{19, 0, 0, 0, c.version, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    // StepId 99 takes the two bytes 1, 99, and the three empty texts behind it take one each.
    // Version 7 gets no tail, so a higher number does not imply the tail of version 2.
    if (c.version == 2)
      want.insert(want.end(), {1, 99, 0, 0, 0});
    else
      want.insert(want.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(b, want) << int(c.version);
    auto r = ReadSteps(b);
    ASSERT_EQ(r.size(), 1u);
    // The reader picks the tail by the version byte. With other versions StepId was not sent and
    // stays at the 0 of a new step.
    EXPECT_EQ(static_cast<HttpcStepX&>(*r[0]).StepId, c.version == 2 ? 99 : 0);
  }
}

TEST(StepTest, DropAndFlagsNeverTravel) {
  DBCStep a, b;
  b.SetDrop(true);
  b.SetTrue(FLAG_ALREADY_SET_INDEX);
  EXPECT_EQ(Bytes(a), Bytes(b));
  EXPECT_TRUE(b.GetDrop());
  EXPECT_TRUE(b.IsTrue(2));
  EXPECT_FALSE(b.IsTrue(1));
  // 0x102 is cut to 0x02, the bit that was set above.
  EXPECT_TRUE(b.IsTrue(0x102));  // low 8 bits only
  // The secure message's own option byte travels; the header's does not.
  SecureMsgStep s;
  s.SetTrue(2);
  s.Opt = 4;
  EXPECT_TRUE(s.IsTrue(2));
  EXPECT_FALSE(s.IsTrue(4));
  // Type 15, three header zeros, Hash 0, Opt as a plain byte 4 with no size byte, Crc 0 and an
  // empty Blob.
  EXPECT_EQ(Bytes(s), (io::Bytes{15, 0, 0, 0, 0, 4, 0, 0}));
}

TEST(StepTest, ActiveStackCallstackTrueOnlyForOne) {
  for (uint8_t flag : {0, 1, 2, 255}) {
    // Three header zeros, Seq as eight bytes with the lowest last, then the flag. Unlike the text
    // flag of MethodStepX, values such as 2 and 255 count as false here.
    io::Bytes b{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, flag};
    ActiveStackStep s;
    io::DataInputX in(b);
    s.Read(in);
    EXPECT_EQ(s.Seq, 1);
    EXPECT_EQ(s.HasCallstack, flag == 1) << int(flag);
  }
}

TEST(StepTest, ListIsTheConcatenationAndReadsBack) {
  const auto steps = EveryType();
  io::Bytes want;
  for (const auto& s : steps) {
    io::Bytes b = Bytes(*s);
    want.insert(want.end(), b.begin(), b.end());
  }
  EXPECT_EQ(ToBytesStep(steps), want);
  std::vector<const Step*> raw;
  for (const auto& s : steps) raw.push_back(s.get());
  EXPECT_EQ(ToBytesStep(raw), want);
  // With no count in front, an empty list is no bytes at all.
  EXPECT_TRUE(ToBytesStep(std::span<const StepPtr>()).empty());

  auto back = ReadSteps(want);
  ASSERT_EQ(back.size(), steps.size());
  for (size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(back[i]->GetStepType(), steps[i]->GetStepType());
  }
  EXPECT_EQ(ToBytesStep(back), want);
}

TEST(StepTest, BadListsFault) {
  // Unknown and reserved codes.
  for (uint8_t code : {0, 1, 2, 4, 16, 20, 50, 255}) {
    EXPECT_EQ(CreateStep(code), nullptr);
    // Body lengths are not stored, so an unknown type cannot be skipped and the whole list fails.
    EXPECT_THROW(ReadSteps(io::Bytes{code, 0, 0, 0}), io::DecodeError) << int(code);
  }
  // A blob length that claims more than remains, and a negative array count.
  EXPECT_THROW(ReadSteps(io::Bytes{STEP_SOCKET, 0, 0, 0, 200, 1}), io::DecodeError);
  // Three header decimals, flag 0 and four decimals come before the array count, which is -1 here.
  // The next case claims 32767 elements and supplies none.
  EXPECT_THROW(ReadSteps(io::Bytes{STEP_METHOD_X, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF}),
               io::DecodeError);
  EXPECT_THROW(ReadSteps(io::Bytes{STEP_METHOD_X, 0, 0, 0, 0, 0, 0, 0, 0, 0x7F, 0xFF}),
               io::DecodeError);
}

// The short count of a stack caps the array, so a reader finds the fields
// behind it where they are.
TEST(StepTest, OversizedStackIsCappedAtTheShortCount) {
  MethodStepX m;
  // 40000 would wrap to -25536 in a signed 16-bit count. The second stack, with 32768, is just one
  // over the limit.
  m.Stack.assign(40000, 5);
  m.Component = "after";
  SqlStepX q;
  q.Stack.assign(32768, 6);
  std::vector<const Step*> both{&m, &q};
  auto back = ReadSteps(ToBytesStep(both));
  ASSERT_EQ(back.size(), 2u);
  const auto& rm = static_cast<const MethodStepX&>(*back[0]);
  EXPECT_EQ(rm.Stack.size(), 32767u);
  // The component sits behind the array, so it is read properly only if the writer cut the
  // elements as well as the count.
  EXPECT_EQ(rm.Component, "after");
  EXPECT_EQ(static_cast<const SqlStepX&>(*back[1]).Stack.size(), 32767u);
}

TEST(StepTest, EveryPrefixOfAListEitherReadsOrFaults) {
  const io::Bytes all = ToBytesStep(EveryType());
  for (size_t n = 0; n < all.size(); ++n) {
    try {
      // A cut between two steps gives a shorter list and a cut inside one faults. Only DecodeError
      // is caught, so another exception fails the test.
      auto r = ReadSteps(io::ByteSpan(all).first(n));
      EXPECT_LE(r.size(), 9u);
    } catch (const io::DecodeError&) {
    }
  }
}

}  // namespace
}  // namespace vondle::step

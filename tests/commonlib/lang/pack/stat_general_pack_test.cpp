/*
 * Checks the column table of StatGeneralPack and the bounded tables of the remote-IP and
 * user-agent packs. A StatGeneralPack holds its table as columns, as encoded bytes or both: Put
 * fills columns, Write encodes them and keeps the bytes, Read stores bytes undecoded, and
 * GetDataTable, Get or Iterate decode them on demand. The order of calls therefore matters, and
 * several tests pin down what a later Put, Sort or failed decode leaves behind. Hand-written
 * tables supply repeated names, an unknown column type and wrong lengths.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "commonlib/io/decode_error.h"
#include "commonlib/lang/list/typed_list.h"
#include "commonlib/lang/pack/pack_util.h"
#include "commonlib/lang/pack/stat_general_pack.h"
#include "commonlib/lang/pack/stat_remote_ip_pack.h"

namespace vondle::pack {
namespace {

std::shared_ptr<list::IntList> Ints(std::initializer_list<int64_t> v) {
  auto l = list::NewIntListDefault();
  for (int64_t x : v) l->AddInt(x);
  return l;
}
std::shared_ptr<list::StringList> Texts(std::initializer_list<const char*> v) {
  auto l = list::NewStringListDefault();
  for (const char* x : v) l->AddString(x);
  return l;
}

// The bytes behind the code and header.
io::Bytes Body(StatGeneralPack& p) {
  // Writing the header alone gives its length, so the cut doesn't depend on the header's form. The
  // qualified call avoids the override, which would write the whole pack.
  io::DataOutputX head;
  p.AbstractPack::Write(head);
  io::DataOutputX out;
  p.Write(out);
  const io::Bytes& b = out.ToByteArray();
  return io::Bytes(b.begin() + head.Size(), b.end());
}

std::unique_ptr<StatGeneralPack> ReadBack(const io::Bytes& b, int16_t type = PACK_STAT_GENERAL) {
  // Building by type here matters for PACK_STAT_GENERAL_1, for which CreatePack gives null. The
  // input starts at the header, as Serialised writes it, with no type code.
  auto p = NewStatGeneralPackType(type);
  io::DataInputX in(b);
  p->Read(in);
  EXPECT_EQ(in.Remaining(), 0);
  return p;
}

io::Bytes Serialised(StatGeneralPack& p) {
  io::DataOutputX out;
  p.Write(out);
  return out.TakeBytes();
}

TEST(StatGeneralPackTest, EmptyPackBytes) {
  auto p = NewStatGeneralPack();
  EXPECT_EQ(p->GetPackType(), PACK_STAT_GENERAL);
  EXPECT_TRUE(p->IsEmpty());
  // A zero length for Id and a three-byte table length of 0: with no columns, not even a column
  // count is written.
  EXPECT_EQ(Body(*p), (io::Bytes{0, 0, 0, 0}));
  // Read back, an empty table decodes to no columns instead of a fault.
  auto q = ReadBack(Serialised(*p));
  EXPECT_EQ(q->GetDataTable()->Size(), 0);
  EXPECT_TRUE(q->IsEmpty());
}

TEST(StatGeneralPackTest, StartTimeBlob) {
  auto p = NewStatGeneralPackType(PACK_STAT_GENERAL_1);
  // This type adds a Blob behind the table; for a start time of 0 it is one length byte and the
  // one-byte Decimal 0.
  EXPECT_EQ(Body(*p), (io::Bytes{0, 0, 0, 0, 1, 0}));
  p->DataStartTime = 1700000000000LL;
  const io::Bytes b = Body(*p);
  ASSERT_EQ(b.size(), 4u + 1 + 9);
  EXPECT_EQ(b[4], 9);  // Blob of the Decimal: tag 8 and eight bytes
  EXPECT_EQ(b[5], 8);
  auto q = ReadBack(Serialised(*p), PACK_STAT_GENERAL_1);
  EXPECT_EQ(q->DataStartTime, 1700000000000LL);
  EXPECT_EQ(CreatePack(PACK_STAT_GENERAL_1), nullptr);

  // A 0x0911 body read into a 0x0910 pack stops before the start time.
  const io::Bytes all = Serialised(*p);
  auto r = NewStatGeneralPack();
  io::DataInputX in(all);
  r->Read(in);
  // Left over are the Blob's length byte and its nine bytes.
  EXPECT_EQ(in.Remaining(), 10);
  EXPECT_EQ(r->DataStartTime, 0);
}

TEST(StatGeneralPackTest, TableBytesAndLazyDecode) {
  auto p = NewStatGeneralPack();
  p->Id = "url-status";
  p->SetTime(99);
  p->Put("hash", Ints({0, -1, 300}));
  p->Put("name", Texts({"a", "", "c"}));
  const io::Bytes body = Body(*p);
  // Each column is its name, a type byte, a three-byte element count and the elements. Integers
  // are Decimals, a byte count before the value: 0 is the single byte 0, -1 is 1, FF and 300 is 2,
  // 01 2C.
  const io::Bytes want_table = {0, 2,                                        // two columns
                                4, 'h', 'a', 's', 'h', 1,                    // name, type 1
                                0, 0,   3,   0,   1,   0xFF, 2, 0x01, 0x2C,  // 0, -1, 300
                                4, 'n', 'a', 'm', 'e', 5,                    // name, type 5
                                0, 0,   3,   1,   'a', 0,    1, 'c'};        // "a", "", "c"
  // The Id's length 10 and text, then the table length in three bytes; the table has 31 bytes, so
  // the two high bytes are 0.
  io::Bytes want = {10,  'u', 'r', 'l', '-', 's', 't',
                    'a', 't', 'u', 's', 0,   0,   static_cast<uint8_t>(want_table.size())};
  want.insert(want.end(), want_table.begin(), want_table.end());
  EXPECT_EQ(body, want);
  EXPECT_EQ(p->DataBytesSize(), static_cast<int32_t>(want_table.size()));

  // Written once, the same bytes again, even with a column put since.
  p->Put("extra", Ints({1}));
  EXPECT_EQ(Body(*p), want);

  // Read: held undecoded, passed through unchanged.
  const io::Bytes all = ToBytesPack(*p);
  PackPtr read = ToPack(all);
  auto* q = dynamic_cast<StatGeneralPack*>(read.get());
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q->Id, "url-status");
  EXPECT_EQ(q->DataBytes(), want_table);
  EXPECT_FALSE(q->IsEmpty());
  EXPECT_EQ(ToBytesPack(*q), all);

  // Decoded: the columns appear, the bytes go, and the next Write encodes
  // the columns again (to the same bytes).
  auto table = q->GetDataTable();
  EXPECT_EQ(table->Size(), 2);
  EXPECT_TRUE(q->DataBytes().empty());
  EXPECT_EQ(q->DataBytesSize(), 0);
  // IsEmpty must look at both forms: here only the columns remain, above only the bytes.
  EXPECT_FALSE(q->IsEmpty());
  EXPECT_EQ(q->Get("name")->GetString(2), "c");
  EXPECT_EQ(q->Get("hash")->GetType(), list::ANYLIST_INT);
  EXPECT_EQ(q->Get("nothing"), nullptr);
  EXPECT_EQ(ToBytesPack(*q), all);
  EXPECT_TRUE(q->ToString().starts_with("StatGeneralPack "));
}

TEST(StatGeneralPackTest, UnknownTypeIsAStringColumnAndRepeatedNamesReplace) {
  io::DataOutputX t;
  t.WriteShort(2);
  t.WriteText("x").WriteByte(9);
  t.WriteInt3(1);
  t.WriteText("nine");
  t.WriteText("x").WriteByte(1);
  t.WriteInt3(1);
  t.WriteDecimal(7);
  StatGeneralPack p;
  // This column is put before Read to show how decoded columns join those already present.
  p.Put("first", Ints({1}));
  io::DataOutputX w;
  p.AbstractPack::Write(w);
  w.WriteText("id").WriteInt3(static_cast<int32_t>(t.Size())).WriteBytes(t.ToByteArray());
  io::DataInputX in(w.ToByteArray());
  p.Read(in);
  auto table = p.GetDataTable();
  // Read does not clear the columns; "x" keeps the place of its first
  // column and holds the second.
  EXPECT_EQ(table->KeyArray(), (std::vector<std::string>{"first", "x"}));
  EXPECT_EQ(p.Get("x")->GetType(), list::ANYLIST_INT);

  // In the table above the second x replaced the string column, so a table with a single column of
  // type 9 shows it.
  StatGeneralPack s;
  io::DataOutputX t2;
  t2.WriteShort(1).WriteText("s").WriteByte(9).WriteInt3(1).WriteText("nine");
  io::DataOutputX w2;
  s.AbstractPack::Write(w2);
  w2.WriteText("").WriteInt3(static_cast<int32_t>(t2.Size())).WriteBytes(t2.ToByteArray());
  io::DataInputX in2(w2.ToByteArray());
  s.Read(in2);
  EXPECT_EQ(s.Get("s")->GetType(), list::ANYLIST_STRING);
  EXPECT_EQ(s.Get("s")->GetString(0), "nine");
}

TEST(StatGeneralPackTest, FailedDecodeKeepsThePackAsItWas) {
  // Cut the second column's elements: the table ends early.
  io::DataOutputX t;
  t.WriteShort(2).WriteText("c").WriteByte(1).WriteInt3(1).WriteDecimal(5);
  // Column d claims three elements and holds one, so the decode fails after column c was complete.
  t.WriteText("d").WriteByte(1).WriteInt3(3).WriteDecimal(6);
  StatGeneralPack q;
  q.Put("keep", Ints({9}));
  io::DataOutputX w;
  q.AbstractPack::Write(w);
  w.WriteText("").WriteInt3(static_cast<int32_t>(t.Size())).WriteBytes(t.ToByteArray());
  io::DataInputX in(w.ToByteArray());
  // Read only stores the bytes, so the damage shows at the first access. Both calls below fail,
  // since the bytes are still held and are decoded again.
  q.Read(in);
  EXPECT_THROW(q.GetDataTable(), io::DecodeError);
  EXPECT_THROW(q.Get("c"), io::DecodeError);
  EXPECT_EQ(q.DataBytes(), t.ToByteArray());
  // Only the column put before; nothing of the failed decode.
  EXPECT_NE(q.ToString().find(",data=1,"), std::string::npos) << q.ToString();
  EXPECT_EQ(q.DataBytesSize(), static_cast<int32_t>(t.Size()));
  // The decode comes before the first row, so the callback never sees part of a table.
  bool called = false;
  EXPECT_THROW(q.Iterate([&](auto&, auto&, int64_t) { called = true; }), io::DecodeError);
  EXPECT_FALSE(called);

  // A claimed table longer than the input, or negative, is refused.
  for (int32_t n : {1000, -1}) {
    io::DataOutputX bad;
    StatGeneralPack().AbstractPack::Write(bad);
    bad.WriteText("").WriteInt3(n).WriteBytes(io::Bytes(10, 0));
    StatGeneralPack r;
    io::DataInputX rin(bad.ToByteArray());
    EXPECT_THROW(r.Read(rin), io::DecodeError) << n;
  }
}

TEST(StatGeneralPackTest, IterateVisitsEachRow) {
  StatGeneralPack p;
  std::vector<int64_t> rows;
  p.Iterate([&](auto&, auto&, int64_t row) { rows.push_back(row); });
  EXPECT_TRUE(rows.empty());
  p.Put("a", Ints({5, 6, 7}));
  p.Put("b", Texts({"x", "y", "z"}));
  std::string seen;
  p.Iterate([&](const std::vector<std::string>& names, const std::vector<AnyListPtr>& lists,
                int64_t row) {
    ASSERT_EQ(names, (std::vector<std::string>{"a", "b"}));
    rows.push_back(row);
    seen += lists[1]->GetString(row);
  });
  EXPECT_EQ(rows, (std::vector<int64_t>{0, 1, 2}));
  EXPECT_EQ(seen, "xyz");
}

TEST(StatGeneralPackTest, SortReordersEveryColumn) {
  StatGeneralPack p;
  p.Put("k", Ints({3, 1, 2}));
  p.Put("v", Texts({"c", "a", "b"}));
  p.Sort("k", true);
  EXPECT_EQ(p.Get("v")->GetString(0), "a");
  EXPECT_EQ(p.Get("v")->GetString(1), "b");
  EXPECT_EQ(p.Get("v")->GetString(2), "c");
  EXPECT_EQ(p.Get("k")->GetInt(0), 1);
  EXPECT_EQ(p.GetDataTable()->KeyArray(), (std::vector<std::string>{"k", "v"}));

  auto before = p.GetDataTable();
  p.Sort("missing", false);
  EXPECT_EQ(p.GetDataTable(), before);

  StatGeneralPack q;
  q.Put("k", Ints({7, 3, 7}));
  q.Put("t", Texts({"a", "b", "c"}));
  // Ascending k puts row (3, b) first; the two rows with 7 tie, and descending t puts c before a.
  q.SortAnyList("k", true, "t", false);
  EXPECT_EQ(q.Get("t")->GetString(0), "b");
  EXPECT_EQ(q.Get("t")->GetString(1), "c");
  EXPECT_EQ(q.Get("t")->GetString(2), "a");
  // A tie-break column shorter than the key column leaves the table.
  q.Put("short", Texts({"z"}));
  auto t = q.GetDataTable();
  q.SortAnyList("k", false, "short", true);
  EXPECT_EQ(q.GetDataTable(), t);

  // Sorting a written pack does not redo its bytes.
  StatGeneralPack w;
  w.Put("k", Ints({2, 1}));
  // The kept bytes have the order 2, 1, and the sort changes only the columns.
  const io::Bytes once = Serialised(w);
  w.Sort("k", true);
  EXPECT_EQ(Serialised(w), once);
}

TEST(StatGeneralPackTest, TableLimitsAreCheckedBeforeWriting) {
  StatGeneralPack p;
  std::shared_ptr<list::StringList> big = list::NewStringListDefault();
  const std::string chunk(60000, 'x');
  // 140 times 60000 is 8400000, above the 8388607 that a signed three-byte table length can hold.
  for (int i = 0; i < 140; ++i) big->AddString(chunk);  // 8.4 MB of text
  p.Put("big", big);
  io::DataOutputX out;
  EXPECT_THROW(p.Write(out), std::length_error);
  // Even the header is absent, so the caller's output isn't left with half a pack.
  EXPECT_EQ(out.Size(), 0);
  EXPECT_TRUE(p.DataBytes().empty());

  StatGeneralPack q;
  // 32768 distinct names, one more than a signed two-byte column count holds.
  for (int i = 0; i < 32768; ++i) q.Put(std::to_string(i), Ints({}));
  io::DataOutputX out2;
  EXPECT_THROW(q.Write(out2), std::length_error);
  EXPECT_EQ(out2.Size(), 0);
}

TEST(StatTablePackTest, OrderBoundsAndRepeatedKeys) {
  auto ip = NewStatRemoteIpPack();
  ip->IpTable->Put(0x0A000001, 5);
  ip->IpTable->Put(-1, 2);
  ip->IpTable->Put(7, 1);
  io::DataOutputX out;
  ip->Write(out);
  const io::Bytes& b = out.ToByteArray();
  // Write leaves out the type code, so only the 13 header bytes are skipped. Behind them come the
  // Decimal count 3 and the pairs in insertion order, not sorted by key.
  const io::Bytes tail(b.begin() + 13, b.end());
  EXPECT_EQ(tail, (io::Bytes{1,    3, 0x0A, 0, 0, 1, 0, 0, 0, 5, 0xFF, 0xFF, 0xFF,
                             0xFF, 0, 0,    0, 2, 0, 0, 0, 7, 0, 0,    0,    1}));

  // 10001 distinct pairs read into a factory pack keep the last 10000.
  io::DataOutputX many;
  StatRemoteIpPack().AbstractPack::Write(many);
  many.WriteDecimal(10001);
  // Keys 0 to 10000: putting the last one drops the oldest, key 0.
  for (int i = 0; i < 10001; ++i) many.WriteInt(i).WriteInt(1);
  PackPtr p = CreatePack(PACK_STAT_REMOTE_IP);
  io::DataInputX in(many.ToByteArray());
  p->Read(in);
  auto* rp = static_cast<StatRemoteIpPack*>(p.get());
  EXPECT_EQ(rp->IpTable->Size(), 10000);
  EXPECT_EQ(rp->IpTable->GetFirstKey(), 1);
  EXPECT_EQ(rp->IpTable->GetLastKey(), 10000);

  // (5, 1), (6, 2), (5, 9): 5 first with 9, then 6 with 2.
  io::DataOutputX ua;
  StatUserAgentPack().AbstractPack::Write(ua);
  ua.WriteDecimal(3).WriteInt(5).WriteInt(1).WriteInt(6).WriteInt(2).WriteInt(5).WriteInt(9);
  // ToPack needs the type code in front of the header and body that ua holds.
  PackPtr u = ToPack([&] {
    io::DataOutputX f;
    f.WriteShort(PACK_STAT_USER_AGENT).WriteBytes(ua.ToByteArray());
    return f.TakeBytes();
  }());
  auto* up = static_cast<StatUserAgentPack*>(u.get());
  EXPECT_EQ(up->UserAgents->KeyArray(), (std::vector<int32_t>{5, 6}));
  EXPECT_EQ(up->UserAgents->Get(5), 9);
  EXPECT_EQ(up->UserAgents->Get(6), 2);

  // The user-agent table holds at most 500.
  auto fresh = CreatePack(PACK_STAT_USER_AGENT);
  io::DataOutputX five;
  StatUserAgentPack().AbstractPack::Write(five);
  five.WriteDecimal(600);
  for (int i = 0; i < 600; ++i) five.WriteInt(i).WriteInt(i);
  io::DataInputX fin(five.ToByteArray());
  fresh->Read(fin);
  EXPECT_EQ(static_cast<StatUserAgentPack*>(fresh.get())->UserAgents->Size(), 500);

  // A count beyond the pairs present ends in the decoding fault.
  io::DataOutputX shortp;
  StatUserAgentPack().AbstractPack::Write(shortp);
  // The count promises 2^40 pairs but one follows, so reading the second key raises. Room must not
  // be reserved from the count, which would fail with another exception first.
  shortp.WriteDecimal(1LL << 40).WriteInt(1).WriteInt(2);
  StatUserAgentPack sp;
  io::DataInputX sin(shortp.ToByteArray());
  EXPECT_THROW(sp.Read(sin), io::DecodeError);
}

}  // namespace
}  // namespace vondle::pack

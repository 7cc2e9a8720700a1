/*
 * Runs the operations of DataSender against recording lanes and checks what arrives: the lane, the
 * flag byte, the flush and the header written into the pack on the way. All tests but the one on
 * the flush rule build a Fixture from config text, call the sender, and look at the items the
 * lanes hold. The sender takes ownership of each pack, so a pack is examined through its recorded
 * item, after Take has emptied the lanes. No thread is started here and the clock moves by hand,
 * so expected times are exact.
 */
#include "app/agent/data/data_sender.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>

#include "commonlib/lang/pack/counter_pack1.h"
#include "commonlib/lang/pack/event_pack.h"
#include "commonlib/lang/pack/pack_type.h"
#include "commonlib/lang/pack/stat_sql_pack.h"
#include "commonlib/lang/pack/tag_count_pack.h"
#include "commonlib/lang/pack/text_pack.h"
#include "commonlib/util/hash/hash.h"
#include "tests/app/agent/data/fake_lanes.h"

namespace vondle::data {
namespace {

// The values reappear in the checks: PCODE and OID in the pack header, ONAME as the "oname" tag of
// a tag count pack. The negative OID also shows that the sign survives the copy.
secure::IdentityPtr TestIdentity() {
  auto id = std::make_shared<secure::Identity>();
  id->PCODE = 4711;
  id->OID = -123456;
  id->ONAME = "web-01";
  return id;
}

struct Fixture {
  explicit Fixture(const std::string& conf)
      : source(agentconfig::ConfigFromText(conf)),
        clock(1'700'000'000'000),
        sender(
            lanes, source, [] { return TestIdentity(); }, clock) {}
  // Members are built in the order declared, so the lanes, the source and the clock must stand
  // before the sender that is constructed from them; they also outlive it on destruction.
  fake::FakeLanes lanes;
  agentconfig::StaticConfigSource source;
  dateutil::ManualClock clock;
  DataSender sender;
};

// Calls the operation with a fresh pack of `type`; `flush` for the
// operations that take one.
bool Call(DataSender& s, Op op, pack::PackPtr p, bool flush) {
  // Four operations pass `flush` on; the other five drop it. A row with flush_arg false and flush
  // true, such as kSent, therefore shows a flush the sender chose itself.
  switch (op) {
    case Op::kSend:
      return s.Send(std::move(p));
    case Op::kSendFlush:
      return s.SendFlush(std::move(p), flush);
    case Op::kSendProfile:
      return s.SendProfile(std::move(p));
    case Op::kSendTagCount:
      return s.SendTagCount(std::move(p), flush);
    case Op::kSent:
      return s.Sent(std::move(p));
    case Op::kSendEvent:
      return s.SendEvent(std::move(p));
    case Op::kSendSecureFlush:
      return s.SendSecureFlush(std::move(p), flush);
    case Op::kSendHide:
      return s.SendHide(std::move(p));
    case Op::kSendHideFlush:
      return s.SendHideFlush(std::move(p), flush);
  }
  // Reached when op matches no case. The false then fails the EXPECT_TRUE of the route test
  // instead of passing unnoticed.
  return false;
}

const char* Name(Op op) {
  switch (op) {
    case Op::kSend:
      return "Send";
    case Op::kSendFlush:
      return "SendFlush";
    case Op::kSendProfile:
      return "SendProfile";
    case Op::kSendTagCount:
      return "SendTagCount";
    case Op::kSent:
      return "Sent";
    case Op::kSendEvent:
      return "SendEvent";
    case Op::kSendSecureFlush:
      return "SendSecureFlush";
    case Op::kSendHide:
      return "SendHide";
    case Op::kSendHideFlush:
      return "SendHideFlush";
  }
  return "?";
}

// The route test compares GetPackType with the code asked for, so a new code in the table needs a
// case here. The default serves 0x0A00, the StatSqlPack.
pack::PackPtr PackOf(int16_t type) {
  switch (type) {
    case pack::PACK_COUNTER_1:
      return std::make_unique<pack::CounterPack1>();
    case pack::PACK_TEXT:
      return pack::NewTextPack();
    case pack::PACK_EVENT:
      return pack::NewEventPack();
    case pack::TAG_COUNT:
      return pack::NewTagCountPack();
    default:
      return std::make_unique<pack::StatSqlPack>();
  }
}

// The first four fields are the input of a call, the last three what the lanes must record for it.
struct RouteCase {
  Op op;
  int32_t level;
  int16_t type;    // the pack handed over
  bool flush_arg;  // for the operations that take a flush
  // 1 stands for Lanes::Send and 2 for Lanes::SendProfile, as FakeLanes numbers them.
  int lane;
  // Kept as a number: 1 is what the other tests call kFlagHide, as for Send at level 2, and 2 is
  // kFlagCypher, as for a text Sent at level 2.
  uint8_t flag;
  bool flush;  // what reaches the lane
};

// Written out from the operations' table, one row per operation and level,
// with the edge cases among them: a counter pack flushed by Send at level
// 2, a StatSqlPack (0xA00) not flushed; Send plain at level 1 while the
// texts and events are hidden; the secure and hidden sends on lane 2 at 0
// and 3.
const RouteCase kRoutes[] = {
    // level 1
    {Op::kSend, 1, pack::PACK_COUNTER_1, false, 1, 0, true},
    {Op::kSend, 1, 0x0A00, false, 1, 0, false},
    {Op::kSendFlush, 1, 0x0A00, true, 1, 0, true},
    {Op::kSendProfile, 1, 0x0A00, false, 2, 0, false},
    {Op::kSendTagCount, 1, pack::TAG_COUNT, false, 1, 0, false},
    {Op::kSent, 1, pack::PACK_TEXT, false, 1, 1, true},
    {Op::kSendEvent, 1, pack::PACK_EVENT, false, 1, 1, true},
    {Op::kSendSecureFlush, 1, 0x0A00, true, 1, 1, true},
    {Op::kSendHide, 1, 0x0A00, false, 1, 1, false},
    {Op::kSendHideFlush, 1, 0x0A00, true, 1, 1, true},
    // level 2
    {Op::kSend, 2, pack::PACK_COUNTER_1, false, 1, 1, true},
    {Op::kSend, 2, 0x0A00, false, 1, 1, false},
    {Op::kSendFlush, 2, pack::PACK_COUNTER_1, false, 1, 1, false},
    {Op::kSendProfile, 2, 0x0A00, false, 2, 1, false},
    {Op::kSendTagCount, 2, pack::TAG_COUNT, true, 1, 1, true},
    {Op::kSent, 2, pack::PACK_TEXT, false, 1, 2, true},
    {Op::kSendEvent, 2, pack::PACK_EVENT, false, 1, 2, true},
    {Op::kSendSecureFlush, 2, 0x0A00, false, 2, 2, false},
    {Op::kSendHide, 2, pack::PACK_COUNTER_1, false, 1, 1, true},
    {Op::kSendHideFlush, 2, 0x0A00, false, 1, 1, false},
    // level 0
    {Op::kSend, 0, pack::PACK_COUNTER_1, false, 1, 2, true},
    {Op::kSendFlush, 0, 0x0A00, true, 1, 2, true},
    {Op::kSendProfile, 0, 0x0A00, false, 2, 2, false},
    {Op::kSendTagCount, 0, pack::TAG_COUNT, false, 1, 2, false},
    {Op::kSent, 0, pack::PACK_TEXT, false, 1, 2, true},
    {Op::kSendEvent, 0, pack::PACK_EVENT, false, 1, 2, true},
    {Op::kSendSecureFlush, 0, 0x0A00, true, 2, 2, true},
    {Op::kSendHide, 0, 0x0A00, false, 2, 2, false},
    {Op::kSendHideFlush, 0, 0x0A00, true, 2, 2, true},
    // level 3
    {Op::kSend, 3, 0x0A00, false, 1, 2, false},
    {Op::kSendFlush, 3, 0x0A00, false, 1, 2, false},
    {Op::kSendProfile, 3, 0x0A00, false, 2, 2, false},
    {Op::kSendTagCount, 3, pack::TAG_COUNT, true, 1, 2, true},
    {Op::kSent, 3, pack::PACK_TEXT, false, 1, 2, true},
    {Op::kSendEvent, 3, pack::PACK_EVENT, false, 1, 2, true},
    {Op::kSendSecureFlush, 3, 0x0A00, false, 2, 2, false},
    {Op::kSendHide, 3, pack::PACK_EVENT, false, 2, 2, true},
    {Op::kSendHideFlush, 3, 0x0A00, false, 2, 2, false},
};

TEST(DataSenderTest, LaneFlagAndFlushOfEveryOperation) {
  for (const RouteCase& c : kRoutes) {
    SCOPED_TRACE(testing::Message() << Name(c.op) << " at encrypt_level " << c.level);
    // A new fixture per row gives the row its own level and empty lanes. For {kSendSecureFlush, 2,
    // 0x0A00, false, 2, 2, false} the config is "encrypt_level=2" and one unflushed item must land
    // on lane 2 with flag 2.
    Fixture f("encrypt_level=" + std::to_string(c.level) + "\n");
    EXPECT_TRUE(Call(f.sender, c.op, PackOf(c.type), c.flush_arg));
    std::vector<fake::LaneItem> items = f.lanes.Take();
    // Must be an ASSERT, since items[0] is read next; a failure also ends the loop, leaving the
    // later rows unrun.
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].lane, c.lane);
    EXPECT_EQ(items[0].flag, c.flag);
    EXPECT_EQ(items[0].flush, c.flush);
    EXPECT_EQ(items[0].pack->GetPackType(), c.type);
    // RouteOf is held to the same row as the real send, so the two cannot drift apart. A Route has
    // no flush, which depends on the pack or the argument.
    EXPECT_EQ(RouteOf(c.op, c.level), (Route{c.lane, c.flag}));
  }
}

TEST(DataSenderTest, AbsentPackIsIgnoredAndRefusalReported) {
  Fixture f("");
  for (Op op : {Op::kSend, Op::kSendFlush, Op::kSendProfile, Op::kSendTagCount, Op::kSent,
                Op::kSendEvent, Op::kSendSecureFlush, Op::kSendHide, Op::kSendHideFlush}) {
    EXPECT_FALSE(Call(f.sender, op, nullptr, true)) << Name(op);
  }
  EXPECT_FALSE(f.sender.SendProfilePlain(nullptr));
  // The false results alone would not prove that nothing was queued; the lanes accept everything
  // at this point, so a forwarded null would be counted.
  EXPECT_EQ(f.lanes.Count(), 0u);

  f.lanes.Refuse(1, true);
  EXPECT_FALSE(f.sender.Send(PackOf(0x0A00)));
  // Lane 1 refuses but this goes to lane 2, so it still succeeds: a refusal on one lane must not
  // affect the other.
  EXPECT_TRUE(f.sender.SendProfile(PackOf(0x0A00)));
  f.lanes.Refuse(2, true);
  EXPECT_FALSE(f.sender.SendProfilePlain(PackOf(0x0A00)));
  // The refused offers are Send on lane 1 and SendProfilePlain on lane 2.
  EXPECT_EQ(f.lanes.Refused(), 2);
}

TEST(DataSenderTest, SendProfilePlainKeepsTheBuildersStamp) {
  // At level 3 SendProfile would use flag 2, so the plain flag expected below shows that this
  // operation does not follow the level.
  Fixture f("encrypt_level=3\n");
  auto p = std::make_unique<pack::StatSqlPack>();
  // These differ from the fixture's identity (4711, -123456) and clock, so any stamping by the
  // sender would show.
  p->Pcode = 1;
  p->Oid = 2;
  p->Time = 3;
  EXPECT_TRUE(f.sender.SendProfilePlain(std::move(p)));
  auto items = f.lanes.Take();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].lane, 2);
  EXPECT_EQ(items[0].flag, kFlagPlain);
  EXPECT_FALSE(items[0].flush);
  auto& got = dynamic_cast<pack::StatSqlPack&>(*items[0].pack);
  EXPECT_EQ(got.Pcode, 1);
  EXPECT_EQ(got.Oid, 2);
  EXPECT_EQ(got.Time, 3);
}

TEST(DataSenderTest, IsFlushByPackForEveryTypeCode) {
  const std::set<int> flushed = {0x201, 0x700, 0x910, 0x1200, 0x1400, 0x1601};
  // The counter is an int because an int16_t cannot go past 32767, and the loop would never end.
  for (int code = -32768; code <= 32767; ++code) {
    // ASSERT stops at the first wrong code; EXPECT could report up to 65536 failures.
    ASSERT_EQ(IsFlushByPack(static_cast<int16_t>(code)), flushed.count(code) == 1) << code;
  }
  EXPECT_FALSE(IsFlushByPack(0x911));
}

TEST(DataSenderTest, StampsHeaderAndTimesOnlyTheTimedOperations) {
  Fixture f("vondle.okind=web\nvondle.onode=node-a\nencrypt_level=2\n");
  // The delta leaves the local clock alone and shifts just the server-aligned time.
  f.clock.SetDelta(2500);  // the server runs 2.5 s ahead
  auto text = pack::NewTextPack();
  // The small times 5 here and 7 below tell a time kept from the builder apart from one
  // overwritten by the sender.
  text->Time = 5;
  auto plain = std::make_unique<pack::StatSqlPack>();
  plain->Time = 7;
  f.sender.Sent(std::move(text));
  f.sender.Send(std::move(plain));
  auto items = f.lanes.Take();
  ASSERT_EQ(items.size(), 2u);
  for (const auto& it : items) {
    // The header fields are reached through AbstractPack, the base that both pack types share.
    auto* p = dynamic_cast<pack::AbstractPack*>(it.pack.get());
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->Pcode, 4711);
    EXPECT_EQ(p->Oid, -123456);
    // The header carries the hash of the configured name; the name itself travels as a tag in tag
    // count packs.
    EXPECT_EQ(p->Okind, hash::HashStr("web"));
    EXPECT_EQ(p->Onode, hash::HashStr("node-a"));
  }
  EXPECT_EQ(items[0].pack->GetTime(), 1'700'000'000'000 + 2500);  // Sent: server-aligned now
  EXPECT_EQ(items[1].pack->GetTime(), 7);                         // Send keeps the builder's
}

TEST(DataSenderTest, TagCountGetsTheThreeNameTags) {
  Fixture f("vondle.okind=web\nvondle.onode=node-a\n");
  auto tc = pack::NewTagCountPack();
  tc->Category = "relay";
  // A tag of the builder's own, which must still be there after the sender adds its three.
  tc->PutTag("host", "h1");
  f.sender.SendTagCount(std::move(tc), true);
  auto items = f.lanes.Take();
  ASSERT_EQ(items.size(), 1u);
  auto* got = dynamic_cast<pack::TagCountPack*>(items[0].pack.get());
  ASSERT_NE(got, nullptr);
  // This name comes from the identity, the next two from the config.
  EXPECT_EQ(got->GetTag("oname"), "web-01");
  EXPECT_EQ(got->GetTag("okindName"), "web");
  EXPECT_EQ(got->GetTag("onodeName"), "node-a");
  EXPECT_EQ(got->GetTag("host"), "h1");
  EXPECT_TRUE(items[0].flush);

  // Another pack handed to SendTagCount travels untouched besides its stamp.
  EXPECT_TRUE(f.sender.SendTagCount(std::make_unique<pack::StatSqlPack>(), false));
}

TEST(DataSenderTest, SendEventKeepsAUuidOrMakesOne) {
  Fixture f("");
  auto kept = pack::NewEventPack();
  kept->Uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  f.sender.SendEvent(std::move(kept));
  // Two events without a Uuid, so that the generated values can be compared with each other as
  // well as checked for form.
  f.sender.SendEvent(pack::NewEventPack());
  f.sender.SendEvent(pack::NewEventPack());
  auto items = f.lanes.Take();
  ASSERT_EQ(items.size(), 3u);
  auto uuid = [&](size_t i) { return dynamic_cast<pack::EventPack&>(*items[i].pack).Uuid; };
  EXPECT_EQ(uuid(0), "0f8fad5b-d9cb-469f-a165-70867728950e");
  for (size_t i : {1u, 2u}) {
    const std::string u = uuid(i);
    // 32 hex digits and 4 hyphens. The check comes before the indexing below, which needs the full
    // length.
    ASSERT_EQ(u.size(), 36u);
    EXPECT_EQ(u[8], '-');
    // The version digit opens the third group: 8 digits, a hyphen, 4 digits and a hyphen put it at
    // index 14.
    EXPECT_EQ(u[14], '4');  // version 4
  }
  EXPECT_NE(uuid(1), uuid(2));
}

}  // namespace
}  // namespace vondle::data

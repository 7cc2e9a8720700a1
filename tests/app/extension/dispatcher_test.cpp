/*
 * Feeds hand-built datagrams to a Dispatcher and checks what comes out at its seams: tracer calls,
 * packs in the sink, meter values, queued statistics vectors, the module list and log text. Rig
 * owns the recording doubles and makes a Dispatcher wired to them, while Item, TxItem, TextItem
 * and Cat build the input bytes. Tests that dispatch use a fresh Rig, so recordings from one case
 * do not leak into the next. Where log text matters, the StdoutCapture must exist before the
 * datagram is processed. Parked steps land in the same call list as tracer calls, so one
 * comparison also proves the order between them.
 */
#include "app/extension/dispatcher.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "app/agent/config/config.h"
#include "app/util/logutil/logutil.h"
#include "commonlib/lang/pack/pack_util.h"
#include "commonlib/lang/pack/param_pack.h"
#include "commonlib/lang/pack/tag_count_pack.h"
#include "tests/app/extension/item_builder.h"
#include "tests/support/app/recording_dispatcher_seams.h"
#include "tests/support/app/recording_sink.h"
#include "tests/support/app/stdout_capture.h"

namespace vondle::extension {
namespace {

using fake::SeamCall;
using testing::Bytes;
using testing::Cat;
using testing::Item;
using testing::TextItem;
using testing::TxItem;

// Must outlive the Dispatcher it makes and stay where it is, since the callback in the seams
// captures this. Declaring the Rig before the Dispatcher in a scope gives the right destruction
// order.
struct Rig {
  explicit Rig(std::string_view props = "", int16_t app_type = 1, size_t stats_cap = 100)
      : config(agentconfig::ConfigFromText(props, app_type)), stats(stats_cap) {
    logutil::SetLogInterval(0);  // every line, also repeated codes
  }

  // The tracer double fills two seams and so does the meters double, so calls that arrive through
  // different seams end up in one recording.
  Dispatcher Make() {
    return Dispatcher(DispatcherSeams{config, sink, tracer, parked, tracer, meters, meters, stats,
                                      [this](const std::vector<std::string>& l) { modules = l; }});
  }

  agentconfig::StaticConfigSource config;
  fake::RecordingSink sink;
  fake::RecordingTracerSeams tracer;
  // Built from tracer, so it has to stay declared after it: members are initialised in declaration
  // order. This link is why parked steps show up as "Add" and "AddTxid" in tracer.Calls().
  fake::ParkedView parked{tracer};
  fake::RecordingMeters meters;
  queue::Channel<ActiveStats> stats;
  std::vector<std::string> modules;
};

// Expected record of a pack handed straight to the tracer, as opposed to the "Add" record of a
// parked step.
SeamCall Put(int type, int64_t txid) { return {"TxPut", type, txid}; }

// ---- framing ------------------------------------------------------------

TEST(DispatcherFramingTest, CutsItemsAndStopsAtTheFirstFramingError) {
  // Its Put(1, 7) works as a marker in the table: the call is present when the cutter reached this
  // item and absent when an earlier error ended the datagram.
  const Bytes start = TxItem(udp::TX_START, 7);
  const Bytes ignored8 = Item(udp::TX_HTTPC_START, 0, Bytes(8, 0));  // exactly 17 bytes
  struct Case {
    const char* name;
    Bytes datagram;
    std::vector<SeamCall> calls;
    std::string log;  // a text the log must hold ("" for no line at all)
  };
  // An item is a 9-byte head (type, version, length) plus its body, and at least 17 bytes must
  // remain to cut one. So 9 + 4 = 13 bytes at the end is a header error, while the same 13-byte
  // item followed by a start passes, because the check looks at the remaining bytes and not at the
  // item's own size. A bad length ends the datagram, as the next item's position can't be known:
  // the start after 0xFFFFFFFF is never seen, but one cut before the error still counts.
  const std::vector<Case> cases = {
      {"empty", {}, {}, ""},
      {"13-byte item",
       Item(udp::TX_START, 0, Bytes(4, 1)),
       {},
       "header size error ofsset=0 packsize=13"},
      {"16 bytes after an item",
       Cat({start, Bytes(16, 0)}),
       {Put(1, 7)},
       "header size error ofsset=" + std::to_string(start.size()) +
           " packsize=" + std::to_string(start.size() + 16)},
      {"17 bytes are an item", Cat({ignored8, start}), {Put(1, 7)}, ""},
      {"short body followed by more",
       Cat({Item(udp::CONFIG_INFO, 0, Bytes(4, 0)), start}),
       {Put(1, 7)},
       ""},
      {"negative length ends the datagram",
       Cat({Item(udp::TX_START, 0, Bytes(8, 0), 0xFFFFFFFF), start}),
       {},
       "KX619"},
      {"huge length", Cat({Item(udp::TX_START, 0, Bytes(8, 0), 0x7FFFFFFF), start}), {}, "KX619"},
      {"one byte too long",
       Cat({start, Item(udp::TX_START, 0, Bytes(8, 0), 9)}),
       {Put(1, 7)},
       "exceeds packsize"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    Dispatcher d = rig.Make();
    // Starts after the Dispatcher is made, so the empty-log cases judge just what Process prints.
    testsupport::StdoutCapture cap;
    d.Process(c.datagram);
    EXPECT_EQ(rig.tracer.Calls(), c.calls);
    if (c.log.empty()) {
      EXPECT_EQ(cap.Text(), "");
    } else {
      EXPECT_NE(cap.Text().find(c.log), std::string::npos) << cap.Text();
    }
  }
}

// The first item is 9 + 10 = 19 bytes with a correct length, so it is cut without error and fails
// later, when its body is read. Since the length was good, the next item's position is known and
// transaction 8 still starts.
TEST(DispatcherFramingTest, AFaultInOneItemLeavesTheNextItems) {
  Rig rig;
  Dispatcher d = rig.Make();
  testsupport::StdoutCapture cap;
  // A start whose body is too short for any head, then a whole start.
  d.Process(
      Cat({Item(udp::TX_START, udp::UDP_PACK_VERSION, Bytes(10, 0)), TxItem(udp::TX_START, 8)}));
  EXPECT_EQ(rig.tracer.Calls(), (std::vector<SeamCall>{Put(1, 8)}));
  EXPECT_NE(cap.Text().find("KX619"), std::string::npos);
  EXPECT_NE(cap.Text().find("Packet Process Error "), std::string::npos);
}

TEST(DispatcherFramingTest, CutItemReadsTheHeadBigEndian) {
  // The 9-byte body opens with the 64-bit id, whose last two bytes 1 and 2 give 0x0102. Reading
  // the id does not consume it: Data still begins right after the head, and Len counts all 9 body
  // bytes.
  const Bytes b = Item(0xAB, 0x01020304, Bytes{0, 0, 0, 0, 0, 0, 1, 2, 9});
  size_t off = 0;
  UdpData item;
  ASSERT_EQ(CutItem(b, &off, &item), CutResult::kItem);
  EXPECT_EQ(item.Type, 0xAB);
  EXPECT_EQ(item.Ver, 0x01020304);
  EXPECT_EQ(item.Len, 9);
  EXPECT_EQ(item.Txid, 0x0102);
  EXPECT_EQ(item.Data.data(), b.data() + 9);  // a view, not a copy
  EXPECT_EQ(off, b.size());
  // With the offset at the end of the buffer, a further cut reports a plain end rather than an
  // error.
  EXPECT_EQ(CutItem(b, &off, &item), CutResult::kEnd);
}

// ---- dispatch -----------------------------------------------------------

TEST(DispatcherTest, StartThenStepsOfAnOpenTransactionReachTheTracerInOrder) {
  Rig rig;
  // Makes transaction 5 known to the tracer, so its steps go straight through instead of being
  // parked.
  rig.tracer.Open(5);
  Dispatcher d = rig.Make();
  d.Process(Cat({TxItem(udp::TX_START, 5), TxItem(udp::TX_SQL, 5), TxItem(udp::TX_METHOD, 5),
                 TxItem(udp::TX_END, 5), TxItem(udp::TX_START_END, 6)}));
  EXPECT_EQ(rig.tracer.Calls(),
            (std::vector<SeamCall>{Put(1, 5), Put(4, 5), Put(12, 5), Put(255, 5), Put(254, 6)}));
}

TEST(DispatcherTest, StepsOfAnUnknownTransactionAreParkedOnlyWithTheSwitchOn) {
  // No transaction 9 is open here. The SQL step and the end can be parked, but TX_START_END goes
  // to the tracer under both settings.
  const Bytes d =
      Cat({TxItem(udp::TX_SQL, 9), TxItem(udp::TX_END, 9), TxItem(udp::TX_START_END, 9)});
  {
    // This text sets just the log switch, yet the steps are parked; the second block has to turn
    // parking off explicitly.
    Rig rig("profile_missing_txid_log_enabled=true\n");
    Dispatcher disp = rig.Make();
    testsupport::StdoutCapture cap;
    disp.Process(d);
    EXPECT_EQ(rig.tracer.Calls(),
              (std::vector<SeamCall>{{"Add", 4, 9}, {"Add", 255, 9}, Put(254, 9)}));
    EXPECT_NE(cap.Text().find("KX671"), std::string::npos);
    EXPECT_NE(cap.Text().find("Add missing profile Txid=9, type=4"), std::string::npos);
    // The start replays what was parked, after the start itself.
    disp.Process(TxItem(udp::TX_START, 9));
    const auto calls = rig.tracer.Calls();
    // The list still holds the three calls from the first datagram, so the start and the replay
    // are entries 3 and 4. The size is asserted because the next lines index into it.
    ASSERT_EQ(calls.size(), 5u);
    EXPECT_EQ(calls[3], Put(1, 9));
    EXPECT_EQ(calls[4], (SeamCall{"AddTxid", 0, 9}));
    EXPECT_NE(cap.Text().find("Request Missing Txid=9"), std::string::npos);
  }
  {
    Rig rig("profile_missing_txid_enabled=false\n");
    Dispatcher disp = rig.Make();
    disp.Process(d);
    EXPECT_EQ(rig.tracer.Calls(), (std::vector<SeamCall>{Put(4, 9), Put(255, 9), Put(254, 9)}));
  }
}

TEST(DispatcherTest, IgnoredTypesMakeNoPackAndNoLogLine) {
  Rig rig;
  Dispatcher d = rig.Make();
  testsupport::StdoutCapture cap;
  // The bodies are at least 8 bytes, so each item passes the 17-byte framing check. The 0xFF
  // filler shows that an ignored type is skipped quietly whatever its body holds.
  d.Process(Cat({TxItem(udp::TX_HTTPC_START, 1), Item(udp::CONFIG_INFO, 0, Bytes(20, 0xFF)),
                 Item(200, 0, Bytes(8, 0))}));
  EXPECT_TRUE(rig.tracer.Calls().empty());
  EXPECT_EQ(rig.sink.PackTypes().size(), 0u);
  EXPECT_EQ(cap.Text(), "");
}

TEST(DispatcherTest, BinaryStackGoesToTheActiveStacks) {
  Rig rig;
  Dispatcher d = rig.Make();
  d.Process(TxItem(udp::ACTIVE_STACK_1, 44));
  EXPECT_EQ(rig.tracer.Calls(), (std::vector<SeamCall>{{"Stack1", 39, 44}}));
}

// Transaction 3 was never opened, yet its end arrives as "TxPut" and not "Add", so this path does
// not consult the parked view. The start, the SQL step and the statistics item leave no trace. The
// 5 trailing bytes still raise the header error, but its text here carries no packsize, unlike the
// one from Process.
TEST(DispatcherTest, OverflowVariantHandsOnlyTransactionEndsWithoutParking) {
  Rig rig;
  Dispatcher d = rig.Make();
  testsupport::StdoutCapture cap;
  const Bytes body = Cat({TxItem(udp::TX_START, 3), TxItem(udp::TX_SQL, 3), TxItem(udp::TX_END, 3),
                          TextItem(udp::ACTIVE_STATS, {"1,2,3,4,5"})});
  d.ProcessTxEnds(Cat({body, Bytes(5, 0)}));
  EXPECT_EQ(rig.tracer.Calls(), (std::vector<SeamCall>{Put(255, 3)}));
  EXPECT_EQ(rig.stats.Len(), 0u);
  EXPECT_NE(cap.Text().find("header size error ofsset=" + std::to_string(body.size())),
            std::string::npos);
  EXPECT_EQ(cap.Text().find("packsize"), std::string::npos);
  EXPECT_NE(cap.Text().find("KX612-04"), std::string::npos);
}

// ---- replies ------------------------------------------------------------

TEST(DispatcherReplyTest, DetailAnswerIsSentFlushedWithTheStackDetail) {
  Rig rig;
  Dispatcher d = rig.Make();
  // The third text is split at its first two commas, and the rest stays whole: 1234 becomes the
  // number and "at Main.run(int, int)" keeps its inner comma.
  d.Process(TextItem(udp::TX_PARAM, {"26", "77", "x, 1234, at Main.run(int, int)"}));
  EXPECT_EQ(rig.tracer.Calls(),
            (std::vector<SeamCall>{{"Detail", 0, 1234, "at Main.run(int, int)"}}));
  auto sent = rig.sink.TakePacks();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].op, fake::SinkOp::SendFlush);
  EXPECT_TRUE(sent[0].flush);
  auto* p = dynamic_cast<pack::ParamPack*>(sent[0].pack.get());
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->Id, 26);
  EXPECT_EQ(p->Response, 77);
  EXPECT_EQ(p->Request, 0);
  EXPECT_NE(p->GetMap("detail"), nullptr);
}

TEST(DispatcherReplyTest, ModuleAnswer) {
  {
    Rig rig("", 1);
    Dispatcher d = rig.Make();
    // In an entry the first word is the key and the second the value, so "libb 2.1 extra" gives
    // libb = 2.1. The single word "nodot" makes no entry, which leaves a map of 2.
    d.Process(TextItem(udp::TX_PARAM, {"101", "5", "liba 1.0, nodot, libb 2.1 extra"}));
    auto sent = rig.sink.TakePacks();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].op, fake::SinkOp::Send);
    auto* p = dynamic_cast<pack::ParamPack*>(sent[0].pack.get());
    ASSERT_NE(p, nullptr);
    auto m = p->GetMap("module");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->Size(), 2);
    EXPECT_EQ(m->GetString("liba"), "1.0");
    EXPECT_EQ(m->GetString("libb"), "2.1");
  }
  // For these application types the list goes to the modules callback as whole "name version"
  // strings and no pack is sent.
  for (int16_t app : {7, 22}) {
    Rig rig("", app);
    Dispatcher d = rig.Make();
    d.Process(TextItem(udp::TX_PARAM, {"101", "5", "liba 1.0, libb 2.1"}));
    EXPECT_EQ(rig.modules, (std::vector<std::string>{"liba 1.0", "libb 2.1"}));
    EXPECT_TRUE(rig.sink.TakePacks().empty());
  }
}

// An unreadable number becomes 0 and handling goes on: "2x" and "r" still send a pack with Id 0
// and Response 0, and "abc" still reports a stack for 0. A list with too few parts is a fault that
// drops that one item, while the items after it are handled.
TEST(DispatcherReplyTest, BadNumbersAndShortLists) {
  Rig rig;
  Dispatcher d = rig.Make();
  testsupport::StdoutCapture cap;
  d.Process(Cat({TextItem(udp::TX_PARAM, {"2x", "r", "a, b"}),
                 TextItem(udp::TX_PARAM, {"26", "1", "x, 5"}),  // too short: fails alone
                 TextItem(udp::ACTIVE_STACK, {"0, abc, st"}),
                 TextItem(udp::ACTIVE_STACK, {"0, 12345678"})}));  // too short
  const std::string log = cap.Text();
  EXPECT_NE(log.find("KX617"), std::string::npos);
  EXPECT_NE(log.find("KX618"), std::string::npos);
  EXPECT_NE(log.find("KX665"), std::string::npos);
  auto sent = rig.sink.TakePacks();
  ASSERT_EQ(sent.size(), 1u);
  auto* p = dynamic_cast<pack::ParamPack*>(sent[0].pack.get());
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->Id, 0);
  EXPECT_EQ(p->Response, 0);
  EXPECT_EQ(p->table.Size(), 0);
  EXPECT_EQ(rig.tracer.Calls(), (std::vector<SeamCall>{{"Stack", 0, 0, "st"}}));
  // Two items are too short, so two error lines are due. Counting them relies on the zero log
  // interval set by Rig, which keeps a repeated code from being held back.
  size_t faults = 0;
  for (size_t at = log.find("Packet Process Error"); at != std::string::npos;
       at = log.find("Packet Process Error", at + 1)) {
    ++faults;
  }
  EXPECT_EQ(faults, 2u) << log;
}

TEST(DispatcherReplyTest, TextStackKeepsItsCommas) {
  Rig rig;
  Dispatcher d = rig.Make();
  d.Process(TextItem(udp::ACTIVE_STACK, {"0, 5678, at A.f(int, int)\nat B.g()"}));
  EXPECT_EQ(rig.tracer.Calls(),
            (std::vector<SeamCall>{{"Stack", 0, 5678, "at A.f(int, int)\nat B.g()"}}));
}

// Parts are separated by "|": first the five counts, then "LLM:n" or five ":"-separated fields in
// any number. Parts are judged one by one, so four counts queue no vector while the LLM value
// beside them is still recorded.
TEST(DispatcherReplyTest, ActiveStatistics) {
  using H = fake::RecordingMeters::Httpc;
  struct Case {
    const char* name;
    std::string text;
    std::vector<ActiveStats> vectors;
    std::vector<int64_t> llm;
    std::vector<H> httpc;
  };
  // The five counts are held to 0..32767, so "x,70000,,-1,7" gives 0, 32767, 0, 0, 7. The last
  // three ":" fields keep their sign and are held to -32768..32767, turning -70000 into -32768,
  // and the first is capped at INT32_MAX. Parts with three or six fields are skipped.
  const std::vector<Case> cases = {
      {"three parts", "3,0,1,0,0|LLM:2|123:4:1:0:0", {{3, 0, 1, 0, 0}}, {2}, {{123, 4, {1, 0, 0}}}},
      {"four pieces", "3,0,1,0|LLM:5", {}, {5}, {}},
      {"bad numbers", "x,70000,,-1,7", {{0, 32767, 0, 0, 7}}, {}, {}},
      // Counts beyond 32 bits are large counts, not unreadable ones.
      {"counts beyond 32 bits",
       "99999999999,2147483648,-2147483649,99999999999999999999,1",
       {{32767, 32767, 0, 32767, 1}},
       {},
       {}},
      {"counts cut to 0..32767",
       "32767,32768,65536,-32769,40000",
       {{32767, 32767, 32767, 0, 32767}},
       {},
       {}},
      {"no classes above 0", "0,0,0,0,0|9:2:0:0:0", {{0, 0, 0, 0, 0}}, {}, {{9, 2, {}}}},
      {"clamped classes",
       "0,0,0,0,0|99999999999:y:70000:-70000:1",
       {{0, 0, 0, 0, 0}},
       {},
       {{INT32_MAX, 0, {32767, -32768, 1}}}},
      {"bad parts skipped", "1,1,1,1,1|LLM:x|1:2:3|a:b:c:d:e:f", {{1, 1, 1, 1, 1}}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    Dispatcher d = rig.Make();
    d.Process(TextItem(udp::ACTIVE_STATS, {c.text}));
    // Drains the channel until nothing is left, so a surplus vector would fail the comparison as
    // well as a lost one.
    std::vector<ActiveStats> got;
    while (auto v = rig.stats.ReceiveFor(0)) got.push_back(*v);
    EXPECT_EQ(got, c.vectors);
    EXPECT_EQ(rig.meters.Llm(), c.llm);
    EXPECT_EQ(rig.meters.HttpcCalls(), c.httpc);
  }
}

TEST(DispatcherReplyTest, FullStatisticsChannelDropsTheVector) {
  // A channel of one vector: the first item fills it and the second finds it full. Only the vector
  // is dropped, as the LLM value of the same item is still recorded.
  Rig rig("", 1, 1);
  Dispatcher d = rig.Make();
  testsupport::StdoutCapture cap;
  d.Process(Cat({TextItem(udp::ACTIVE_STATS, {"1,0,0,0,0|LLM:1"}),
                 TextItem(udp::ACTIVE_STATS, {"2,0,0,0,0|LLM:2"})}));
  EXPECT_EQ(rig.stats.Len(), 1u);
  EXPECT_EQ(rig.meters.Llm(), (std::vector<int64_t>{1, 2}));
  EXPECT_NE(cap.Text().find("active stats channel full"), std::string::npos);
}

TEST(DispatcherReplyTest, EveryPoolRecordReachesTheTracer) {
  Rig rig;
  Dispatcher d = rig.Make();
  // Records are separated by commas and hold four "|" fields. "bad" (one field) and "5|a|b"
  // (three) are skipped without stopping the rest. In the record for 4, the oversized number is
  // capped at INT32_MAX and "x" becomes 0.
  d.Process(TextItem(udp::DBCONN_POOL, {"1|jdbc:h2:mem|2|3,bad,4|pool2|99999999999|x,5|a|b"}));
  EXPECT_EQ(rig.tracer.Calls(), (std::vector<SeamCall>{{"Pool", 0, 1, "jdbc:h2:mem", 2, 3},
                                                       {"Pool", 0, 4, "pool2", INT32_MAX, 0}}));
}

// ---- relay --------------------------------------------------------------

TEST(DispatcherRelayTest, TagCountsAreStampedOtherPacksSent) {
  // A relayed item carries a whole serialized pack, which is read back and sent on by type: tag
  // counts through SendTagCount, the parameter pack through Send. The middle item starts with 0x7F
  // 0x7F, which can't be read as a pack, and logs an error without holding up the pack behind it.
  Rig rig;
  Dispatcher d = rig.Make();
  pack::TagCountPack tag;
  tag.Category = "app_counter";
  tag.PutLong("count", 3);
  pack::ParamPack param;
  param.Id = 9;
  const Bytes tag_bytes = pack::ToBytesPack(tag);
  const Bytes param_bytes = pack::ToBytesPack(param);
  testsupport::StdoutCapture cap;
  d.Process(Cat({Item(udp::RELAY_PACK, 0, tag_bytes),
                 Item(udp::RELAY_PACK, 0, Bytes{0x7F, 0x7F, 1, 2, 3, 4, 5, 6, 7, 8}),
                 Item(udp::RELAY_PACK, 0, param_bytes)}));
  auto sent = rig.sink.TakePacks();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].op, fake::SinkOp::SendTagCount);
  EXPECT_FALSE(sent[0].flush);
  EXPECT_EQ(sent[0].type, pack::TAG_COUNT);
  auto* t = dynamic_cast<pack::TagCountPack*>(sent[0].pack.get());
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->Category, "app_counter");
  EXPECT_EQ(sent[1].op, fake::SinkOp::Send);
  EXPECT_EQ(sent[1].type, pack::PACK_PARAMETER);
  EXPECT_NE(cap.Text().find("KX619"), std::string::npos);
}

}  // namespace
}  // namespace vondle::extension

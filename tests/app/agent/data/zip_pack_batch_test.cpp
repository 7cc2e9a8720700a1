/*
 * Checks when ZipPackThread closes a batch of packs and what the resulting ZipPack container looks
 * like on the lanes. The tests call Process themselves, where a null pack stands for a wait that
 * ran out, and each closed batch goes through DataSender to the recording lanes. A batch closes on
 * the span of its pack times, on its size or on such an idle wait. The queue in front of it is
 * tested apart, through Add and Run.
 */
#include "app/agent/data/zip_pack_thread.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "commonlib/io/data_output_x.h"
#include "commonlib/lang/pack/pack_util.h"
#include "commonlib/lang/pack/text_pack.h"
#include "commonlib/lang/pack/zip_pack.h"
#include "commonlib/util/hash/hash.h"
#include "tests/app/agent/data/fake_lanes.h"

namespace vondle::data {
namespace {

// Far from the pack times used below (1 to 7000), so a container stamped with a pack's time would
// stand out.
constexpr int64_t kNow = 1'700'000'000'000;

secure::IdentityPtr TestIdentity() {
  auto id = std::make_shared<secure::Identity>();
  id->PCODE = 99;
  id->OID = 1234;
  return id;
}

// A batcher whose thread never runs: the test hands it the taken packs.
struct Batch {
  explicit Batch(const std::string& conf = "")
      : source(agentconfig::ConfigFromText(conf)),
        clock(kNow),
        sender(
            lanes, source, [] { return TestIdentity(); }, clock),
        zip(sender, source) {}
  fake::FakeLanes lanes;
  agentconfig::StaticConfigSource source;
  dateutil::ManualClock clock;
  DataSender sender;
  // Declared last because it is built from the sender and the source, which must exist first and
  // outlive it.
  ZipPackThread zip;
};

// A text pack of `text_len` bytes of text, at `time`.
pack::PackPtr Pack(int64_t time, size_t text_len = 10) {
  auto p = pack::NewTextPack();
  p->Time = time;
  // The hash is a fixed 1 whatever the text, as these tests depend on sizes and times, not on the
  // dictionary.
  p->AddText(pack::TextRec{pack::TEXT_SQL, 1, std::string(text_len, 'x')});
  return p;
}

// The size WritePack gives a pack.
size_t WrittenSize(pack::Pack& p) {
  io::DataOutputX out;
  pack::WritePack(out, p);
  return out.Size();
}

// The reference points into the lane item, so the vector returned by Take must stay alive while it
// is used.
pack::ZipPack& Container(const fake::LaneItem& it) {
  auto* zp = dynamic_cast<pack::ZipPack*>(it.pack.get());
  EXPECT_NE(zp, nullptr);
  return *zp;
}

TEST(ZipPackThreadTest, SpanOfPackTimesClosesTheBatch) {
  Batch b;
  b.zip.Process(Pack(5000));
  // 5999 - 5000 = 999 ms, one short of the span that closes the batch.
  b.zip.Process(Pack(5999));
  EXPECT_EQ(b.lanes.Count(), 0u);
  b.zip.Process(Pack(6000));  // 1000 ms after the first: sent holding all three
  auto items = b.lanes.Take();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(Container(items[0]).RecordCount, 3);
  // The pack that closes a batch belongs to it and does not open the next one.
  EXPECT_EQ(b.zip.PackCount(), 0);

  // The clock plays no part: packs of one period stay together however
  // long the batch takes to fill.
  b.zip.Process(Pack(7000));
  b.clock.Advance(60000);
  b.zip.Process(Pack(7000));
  EXPECT_EQ(b.lanes.Count(), 0u);
  EXPECT_EQ(b.zip.PackCount(), 2);
}

TEST(ZipPackThreadTest, SizeClosesTheBatch) {
  Batch b;
  // Measured rather than assumed, because the written form adds some bytes to the 307200 of text.
  const size_t one = WrittenSize(*Pack(1, 300 * 1024));
  int sent_at = 0;
  // All packs have time 1, so the span cannot close the batch and size alone decides. sent_at
  // stays 0 if nothing is ever sent, which fails the check below.
  for (int i = 1; i <= 10 && sent_at == 0; ++i) {
    b.zip.Process(Pack(1, 300 * 1024));
    if (b.lanes.Count() > 0) sent_at = i;
  }
  // The first pack that brings the batch to 1 MiB sends it.
  const int expect = static_cast<int>((1048576 + one - 1) / one);
  // Three texts make 921600 bytes, short of 1048576, and a fourth passes it, so 4 is expected
  // while the overhead per pack is small.
  EXPECT_EQ(sent_at, expect);
  auto items = b.lanes.Take();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(Container(items[0]).RecordCount, expect);

  // A single pack of 1 MiB goes at once.
  b.zip.Process(Pack(1, 1048576));
  EXPECT_EQ(b.lanes.Count(), 1u);
}

TEST(ZipPackThreadTest, IdleWaitSendsWhatIsBatched) {
  Batch b;
  b.zip.Process(nullptr);  // nothing batched: nothing sent
  EXPECT_EQ(b.lanes.Count(), 0u);
  b.zip.Process(Pack(1));
  b.zip.Process(Pack(2));
  b.zip.Process(nullptr);
  auto items = b.lanes.Take();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(Container(items[0]).RecordCount, 2);
  // The previous idle wait emptied the batch, so a second one must not send an empty container.
  b.zip.Process(nullptr);
  EXPECT_EQ(b.lanes.Count(), 0u);
}

TEST(ZipPackThreadTest, CompressedFromTheMinimumSize) {
  // Find the text lengths whose packs write 99 and 100 bytes.
  size_t len99 = 0;
  while (WrittenSize(*Pack(1, len99)) < 99) ++len99;
  ASSERT_EQ(WrittenSize(*Pack(1, len99)), 99u);
  // Guards the search above: one more byte of text must give exactly one more written byte, or the
  // two cases would not sit on either side of the limit.
  ASSERT_EQ(WrittenSize(*Pack(1, len99 + 1)), 100u);

  struct Case {
    size_t len;
    uint8_t status;
  };
  for (const Case c : {Case{len99, pack::UN_ZIPPED}, Case{len99 + 1, pack::ZIPPED}}) {
    SCOPED_TRACE(c.len);
    Batch b;
    pack::PackPtr p = Pack(1, c.len);
    // The bytes are taken before Process, which takes the pack away.
    const std::vector<uint8_t> plain = [&] {
      io::DataOutputX out;
      pack::WritePack(out, *p);
      return std::vector<uint8_t>(out.ToByteArray().begin(), out.ToByteArray().end());
    }();
    b.zip.Process(std::move(p));
    b.zip.Process(nullptr);
    auto items = b.lanes.Take();
    ASSERT_EQ(items.size(), 1u);
    pack::ZipPack& zp = Container(items[0]);
    EXPECT_EQ(zp.Status, c.status);
    if (c.status == pack::UN_ZIPPED) {
      // An uncompressed container holds the WritePack output byte for byte.
      EXPECT_EQ(std::vector<uint8_t>(zp.Records->begin(), zp.Records->end()), plain);
    }
    // GetRecords has to give the pack back in both cases, compressed or not.
    auto recs = zp.GetRecords();
    ASSERT_TRUE(recs.has_value());
    ASSERT_EQ(recs->size(), 1u);
    auto* tp = dynamic_cast<pack::TextPack*>((*recs)[0].get());
    ASSERT_NE(tp, nullptr);
    EXPECT_EQ(tp->records[0].Text, std::string(c.len, 'x'));
  }
}

TEST(ZipPackThreadTest, ContainerIsPlainOnLaneTwoStampedWithTheLocalTime) {
  Batch b("encrypt_level=3\nvondle.okind=k\nvondle.onode=n\n");
  // A server-aligned stamp would read kNow + 777.
  b.clock.SetDelta(777);
  b.zip.Process(Pack(1));
  b.zip.Process(nullptr);
  auto items = b.lanes.Take();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].lane, 2);
  // The level is 3, at which SendProfile would encrypt; the container stays plain all the same.
  EXPECT_EQ(items[0].flag, kFlagPlain);
  EXPECT_FALSE(items[0].flush);
  pack::ZipPack& zp = Container(items[0]);
  EXPECT_EQ(zp.Time, kNow);  // no server delta
  EXPECT_EQ(zp.Pcode, 99);
  EXPECT_EQ(zp.Oid, 1234);
  EXPECT_EQ(zp.Okind, hash::HashStr("k"));
  EXPECT_EQ(zp.Onode, hash::HashStr("n"));
}

TEST(ZipPackThreadTest, FullQueueSendsUnbatched) {
  Batch b("profile_zip_queue_size=2\nencrypt_level=2\n");
  // Nothing drains the queue here, so two packs fill it and the third finds no room.
  b.zip.Add(Pack(1));
  b.zip.Add(Pack(2));
  b.zip.Add(Pack(3));
  EXPECT_EQ(b.zip.QueueSize(), 2);
  EXPECT_EQ(b.zip.NoZipSent(), 1);
  auto items = b.lanes.Take();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].lane, 1);
  // The overflow pack goes by the rules of Send, which at level 2 give lane 1 and this flag.
  EXPECT_EQ(items[0].flag, kFlagHide);
  EXPECT_TRUE(items[0].flush);  // a text pack: flushed by its type
  // Time 3 shows that the newcomer was sent and the two queued packs kept their places, and also
  // that its time was not restamped.
  EXPECT_EQ(items[0].pack->GetTime(), 3);
  b.zip.Add(nullptr);
  EXPECT_EQ(b.zip.NoZipSent(), 1);

  // The observer takes the new capacity.
  b.source.Set(agentconfig::ConfigFromText("profile_zip_queue_size=5\n"));
  // Called by hand to deliver the config change. The two queued packs survive the resize, so the
  // next Add brings the size to 3.
  b.zip.Run();
  EXPECT_EQ(b.zip.QueueCapacity(), 5);
  b.zip.Add(Pack(4));
  EXPECT_EQ(b.zip.QueueSize(), 3);
}

TEST(ZipPackThreadTest, RefusedContainerIsCounted) {
  Batch b;
  b.lanes.Refuse(2, true);
  b.zip.Process(Pack(1));
  b.zip.Process(nullptr);
  EXPECT_EQ(b.zip.RefusedContainers(), 1);
  // A refused batch is dropped, not held for another try.
  EXPECT_EQ(b.zip.PackCount(), 0);
}

}  // namespace
}  // namespace vondle::data

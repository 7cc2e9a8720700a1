/*
 * Checks a cardinality sketch from the hash up to the estimate. An offered value is hashed, the
 * top log2m bits of the hash pick a register, and the register keeps the highest rank seen, which
 * is the position of the first 1 among the remaining bits. Registers are 5 bits wide and packed
 * six to a 32-bit word. Merging takes the larger of each pair of registers, so sketches must have
 * the same register count. The factories return null for sizes they refuse, while merges throw.
 */
#include "commonlib/util/hll/hyper_log_log.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

namespace vondle::hll {
namespace {

// Skips the 8-byte head (log2m, then the word count) and reads one 4-byte word, high byte first.
// The caller must keep `word` within the sketch, as nothing is checked here.
uint32_t WordAt(const io::Bytes& b, size_t word) { return io::DecodeUint(b.data() + 8 + 4 * word); }

TEST(MurmurHashTest, KnownValues) {
  EXPECT_EQ(MurmurHashLong(0), 0u);
  EXPECT_EQ(MurmurHashLong(1), 0x5B04C018u);
  EXPECT_EQ(MurmurHash(1), 0x5B04C018u);
  // The 32-bit value is widened without its sign: 0xFFFFFFFF hashes as 4294967295, not as -1.
  EXPECT_EQ(MurmurHash(0xFFFFFFFFu), MurmurHashLong(0xFFFFFFFFLL));
  EXPECT_NE(MurmurHashLong(int64_t{1} << 32), MurmurHashLong(1));  // the high half counts
}

TEST(HyperLogLogTest, NewSketchIsEmptyAndSerialisesTo692Bytes) {
  auto h = NewHyperLogLogInt(10);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->Registers().Count, 1024);
  // 170 words hold only 1020 registers, so 1024 need 171. That is 684 bytes, or 692 with the head.
  EXPECT_EQ(h->Registers().Size, 171);
  EXPECT_EQ(h->Sizeof(), 684);
  EXPECT_EQ(h->Cardinality(), 0u);
  const io::Bytes b = h->GetBytes();
  ASSERT_EQ(b.size(), 692u);
  const io::Bytes head = {0, 0, 0, 0x0A, 0, 0, 0, 0xAB};
  EXPECT_TRUE(std::equal(head.begin(), head.end(), b.begin()));
  EXPECT_TRUE(std::all_of(b.begin() + 8, b.end(), [](uint8_t x) { return x == 0; }));
}

TEST(HyperLogLogTest, DefaultSketchHasTenBitsOfRegisters) {
  auto h = NewHyperLogLogDefault();
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->Log2m(), 10u);
  EXPECT_EQ(h->Registers().Count, 1024);
  h->OfferLong(1);
  auto ten = NewHyperLogLogInt(10);
  ten->OfferLong(1);
  EXPECT_EQ(h->GetBytes(), ten->GetBytes());
}

TEST(HyperLogLogTest, OfferOfOneRaisesRegister364) {
  auto h = NewHyperLogLogInt(10);
  EXPECT_TRUE(h->OfferLong(1));
  // The hash is 0x5B04C018. Its top ten bits, 0101101100, are 364, and the rest begins 0001, which
  // gives rank 4.
  EXPECT_EQ(h->Registers().Get(364), 4u);
  const io::Bytes b = h->GetBytes();
  // 364 is 60 * 6 + 4, so the register is the fifth field of word 60 and its value is shifted by 4
  // * 5 = 20 bits. The word starts at byte 8 + 240.
  EXPECT_EQ(WordAt(b, 60), 0x00400000u);
  EXPECT_EQ(b[248], 0x00);
  EXPECT_EQ(b[249], 0x40);
  EXPECT_EQ(h->Cardinality(), 1u);  // 1024 ln(1024/1023)
  EXPECT_FALSE(h->OfferLong(1));
  EXPECT_EQ(h->GetBytes(), b);
  io::DataOutputX out;
  out.WriteByte(0xEE);
  h->WriteTo(out);
  EXPECT_EQ(io::Bytes(out.ToByteArray().begin() + 1, out.ToByteArray().end()), b);
}

TEST(HyperLogLogTest, OfferOfZeroSetsRegisterZeroTo23) {
  auto h = NewHyperLogLogInt(10);
  EXPECT_TRUE(h->OfferLong(0));
  // All 22 bits below the index are zero, so the rank is 22 + 1.
  EXPECT_EQ(h->Registers().Get(0), 23u);
  EXPECT_EQ(WordAt(h->GetBytes(), 0), 23u);
}

TEST(HyperLogLogTest, OfferOfIntMatchesOfferOfWidenedLong) {
  auto a = NewHyperLogLogInt(10);
  auto b = NewHyperLogLogInt(10);
  for (uint32_t v : {0u, 1u, 77u, 0x80000000u, 0xFFFFFFFFu}) {
    a->Offer(v);
    b->OfferLong(static_cast<int64_t>(v));
  }
  EXPECT_EQ(a->GetBytes(), b->GetBytes());
}

TEST(HyperLogLogTest, Log2mAbove30GivesNull) {
  EXPECT_EQ(NewHyperLogLogInt(31), nullptr);
  // The register set itself is valid here; it is log2m that gets refused. At the other end, 0 is
  // allowed and means a single register.
  EXPECT_EQ(NewHyperLogLog(31, RegisterSet(0)), nullptr);
  EXPECT_NE(NewHyperLogLogInt(0), nullptr);
}

TEST(HyperLogLogTest, RegisterSetOfTheWrongSizeIsRefused) {
  EXPECT_EQ(NewHyperLogLog(10, RegisterSet(512)), nullptr);
  // M and Size are open to change after construction, so the factory has to check both against the
  // register count.
  RegisterSet short_words(1024);
  short_words.M.pop_back();
  EXPECT_EQ(NewHyperLogLog(10, short_words), nullptr);
  RegisterSet bad_size(1024);
  bad_size.Size = 170;
  EXPECT_EQ(NewHyperLogLog(10, bad_size), nullptr);
  EXPECT_NE(NewHyperLogLog(10, RegisterSet(1024)), nullptr);
  EXPECT_THROW(RegisterSet(12, std::vector<uint32_t>(2)), std::invalid_argument);  // needs 3
  EXPECT_THROW(RegisterSet(-1), std::invalid_argument);
}

TEST(HyperLogLogTest, EstimateIsCloseForManyValues) {
  auto h = NewHyperLogLogInt(10);
  for (int64_t v = 0; v < 100000; ++v) h->OfferLong(v * 7919 + 13);
  const double estimate = static_cast<double>(h->Cardinality());
  // The standard error at 1024 registers is about 3.3%.
  EXPECT_NEAR(estimate, 100000.0, 10000.0);
}

// The raw estimate is below 2.5 * 1024 = 2560, where small counts come from m ln(m / empty
// registers). With no empty register that would divide by zero, so the raw value must stand.
TEST(HyperLogLogTest, FullRegistersUseTheRawEstimate) {
  std::vector<uint32_t> words(171, 0);
  RegisterSet rs(1024, words);
  for (int64_t j = 0; j < 1024; ++j) rs.Set(j, 1);
  auto h = NewHyperLogLog(10, rs);
  ASSERT_NE(h, nullptr);
  // Every register 1: sum 512, raw estimate alphaMM / 512 = 1475.7 <= 2.5 m.
  const double raw = HyperLogLog::getAlphaMM(10, 1024) / 512.0;
  EXPECT_NEAR(HyperLogLog::getAlphaMM(10, 1024), 755541.746, 0.001);
  EXPECT_EQ(h->Cardinality(), static_cast<uint64_t>(raw + 0.5));
  EXPECT_EQ(h->Cardinality(), 1476u);
}

TEST(HyperLogLogTest, AlphaConstants) {
  EXPECT_DOUBLE_EQ(HyperLogLog::getAlphaMM(4, 16), 0.673 * 256);
  EXPECT_DOUBLE_EQ(HyperLogLog::getAlphaMM(5, 32), 0.697 * 1024);
  EXPECT_DOUBLE_EQ(HyperLogLog::getAlphaMM(6, 64), 0.709 * 4096);
}

TEST(HyperLogLogTest, AddAllRefusesOtherSizesAndChangesNothing) {
  auto a = NewHyperLogLogInt(10);
  auto b = NewHyperLogLogInt(11);
  a->OfferLong(1);
  b->OfferLong(2);
  // Copies of both sides, to show that a refused merge has not changed some registers before
  // throwing.
  const io::Bytes before_a = a->GetBytes(), before_b = b->GetBytes();
  try {
    a->AddAll(*b);
    FAIL() << "no fault";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "AddAll Cannot merge estimators of different sizes");
  }
  EXPECT_EQ(a->GetBytes(), before_a);
  EXPECT_EQ(b->GetBytes(), before_b);
  // log2m 0 and 2 both fit one word; their register counts differ.
  auto p0 = NewHyperLogLogInt(0);
  auto p2 = NewHyperLogLogInt(2);
  EXPECT_EQ(p0->Sizeof(), p2->Sizeof());
  EXPECT_THROW(p0->AddAll(*p2), std::invalid_argument);
  EXPECT_THROW(a->Merge({b.get()}), std::invalid_argument);
}

TEST(HyperLogLogTest, AddAllTakesTheRegisterWiseMaximum) {
  auto a = NewHyperLogLogInt(4);
  auto b = NewHyperLogLogInt(4);
  RegisterSet ra(16), rb(16);
  // Registers 0 and 5 share a word and 15 lies in the third, so the maximum has to be taken per
  // register; comparing whole words would lose the 5.
  ra.Set(0, 5);
  ra.Set(5, 1);
  rb.Set(0, 3);
  rb.Set(5, 31);
  rb.Set(15, 2);
  a = NewHyperLogLog(4, ra);
  b = NewHyperLogLog(4, rb);
  a->AddAll(*b);
  EXPECT_EQ(a->Registers().Get(0), 5u);
  EXPECT_EQ(a->Registers().Get(5), 31u);
  EXPECT_EQ(a->Registers().Get(15), 2u);
  EXPECT_EQ(a->Registers().Get(1), 0u);
}

TEST(HyperLogLogTest, MergeRebuildsWordsFromTheRegistersAlone) {
  // Stray bits 30 and 31 in a word do not survive a merge.
  RegisterSet ra(16, {0xC0000001u, 0, 0});
  auto a = NewHyperLogLog(4, ra);
  auto m = a->Merge({});
  EXPECT_EQ(m->Registers().M[0], 1u);
  EXPECT_EQ(a->Registers().M[0], 0xC0000001u);
}

TEST(HyperLogLogTest, MergeWithItselfCopiesAndLeavesTheSourceAlone) {
  auto a = NewHyperLogLogInt(10);
  for (int64_t v = 0; v < 500; ++v) a->OfferLong(v);
  const io::Bytes before = a->GetBytes();
  auto m = a->Merge({a.get(), a.get()});
  ASSERT_NE(m, nullptr);
  EXPECT_NE(m.get(), a.get());
  EXPECT_EQ(m->GetBytes(), before);
  EXPECT_EQ(a->GetBytes(), before);
  // An offer to the merged sketch must not reach the source, so the two cannot share words.
  m->OfferLong(123456789);
  EXPECT_EQ(a->GetBytes(), before);
  EXPECT_THROW(a->Merge({nullptr}), std::invalid_argument);
}

TEST(HyperLogLogTest, MergeOfDisjointSketchesCountsTheUnion) {
  auto a = NewHyperLogLogInt(10);
  auto b = NewHyperLogLogInt(10);
  auto u = NewHyperLogLogInt(10);
  for (int64_t v = 0; v < 3000; ++v) {
    (v % 2 ? a : b)->OfferLong(v);
    u->OfferLong(v);
  }
  auto m = a->Merge({b.get()});
  // The bytes can match exactly because a register holds a maximum, which does not depend on how
  // the values were split or ordered.
  EXPECT_EQ(m->GetBytes(), u->GetBytes());
}

TEST(HyperLogLogTest, TinySketchesKeepRanksInFiveBits) {
  // log2m 0: x = h + 1 wraps to 0 for the all-ones hash, a rank of 33.
  auto p0 = NewHyperLogLogInt(0);
  EXPECT_TRUE(p0->OfferHashed(0xFFFFFFFFu));
  // The rank must be capped before it is stored: Set keeps only the low five bits, which would
  // turn 33 into 1 and 32 into 0.
  EXPECT_EQ(p0->Registers().Get(0), 31u);
  EXPECT_EQ(p0->Registers().M[0], 31u);
  // One register at 31, none zero: alphaMM / 2^-31 with alpha = 0.7213 / 2.079
  // and m = 1, that is 0.34694565 x 2147483648 = 745060103.56, rounded.
  EXPECT_EQ(p0->Cardinality(), 745060104u);
  auto p1 = NewHyperLogLogInt(1);
  EXPECT_TRUE(p1->OfferHashed(0xFFFFFFFFu));
  EXPECT_EQ(p1->Registers().Get(1), 31u);
  EXPECT_EQ(p1->Registers().Get(0), 0u);
  // log2m 0 and hash 0: x = 1, rank 32 as well, stored as 31.
  auto z = NewHyperLogLogInt(0);
  EXPECT_TRUE(z->OfferHashed(0));
  EXPECT_EQ(z->Registers().Get(0), 31u);
  // The largest size accepted; its packed registers alone take about 716 MB.
  auto p30 = NewHyperLogLogInt(30);
  ASSERT_NE(p30, nullptr);
  EXPECT_TRUE(p30->OfferHashed(0xFFFFFFFFu));
  EXPECT_EQ(p30->Registers().Get((int64_t{1} << 30) - 1), 1u);
}

TEST(HyperLogLogTest, OfferHashedLong) {
  auto h = NewHyperLogLogInt(10);
  // The top ten bits of the 64-bit hash pick the register and the other 54 give the rank, 1 here
  // because they start with a 1.
  EXPECT_TRUE(h->OfferHashedLong(~uint64_t{0}));
  EXPECT_EQ(h->Registers().Get(1023), 1u);
  EXPECT_TRUE(h->OfferHashedLong(uint64_t{1} << 63));  // rank 55, stored as 31
  EXPECT_EQ(h->Registers().Get(512), 31u);
}

TEST(RegisterSetTest, SetAndGetTouchOnlyTheirField) {
  RegisterSet rs(13);
  EXPECT_EQ(rs.Size, 3);
  rs.Set(5, 31);
  rs.Set(6, 17);
  rs.Set(4, 0x25);  // only the low 5 bits are stored
  // Register 5 sits at bits 25 to 29 and register 4 at bits 20 to 24. 0x25 is 37, stored as 5; its
  // sixth bit would otherwise fall into register 5.
  EXPECT_EQ(rs.M[0], (31u << 25) | (5u << 20));
  EXPECT_EQ(rs.M[1], 17u);
  EXPECT_EQ(rs.Get(5), 31u);
  EXPECT_EQ(rs.Get(4), 5u);
  EXPECT_EQ(rs.Get(3), 0u);
  EXPECT_TRUE(rs.UpdateIfGreater(3, 2));
  EXPECT_FALSE(rs.UpdateIfGreater(3, 2));
  EXPECT_FALSE(rs.UpdateIfGreater(3, 1));
  EXPECT_EQ(rs.Get(3), 2u);
  // Three words have room for 18 fields, but the limit is the register count, 13.
  EXPECT_THROW(rs.Get(13), std::out_of_range);
  EXPECT_THROW(rs.Set(-1, 1), std::out_of_range);
  EXPECT_EQ(&rs.Bits(), &rs.ReadOnlyBits());
}

TEST(RegisterSetTest, WordCounts) {
  // These counts all give count / 6 + 1 in whole division, so 6 registers get a second word
  // although one would hold them.
  const struct {
    int64_t count, words;
  } cases[] = {{0, 1}, {1, 1}, {5, 1}, {6, 2}, {16, 3}, {1024, 171}, {2048, 342}};
  for (const auto& c : cases) EXPECT_EQ(RegisterSet::WordsFor(c.count), c.words) << c.count;
}

TEST(RegisterSetTest, MergeNeedsAtLeastAsManyWords) {
  RegisterSet big(1024), small(16);
  EXPECT_THROW(big.Merge(small), std::invalid_argument);
  small.Set(2, 9);
  RegisterSet tiny(4);
  // This check is looser than that of AddAll, which refuses differing register counts. Only the
  // receiver's own words are merged, and register 2 lies in the first.
  EXPECT_NO_THROW(tiny.Merge(small));  // one word against three
  EXPECT_EQ(tiny.Get(2), 9u);
}

}  // namespace
}  // namespace vondle::hll

#include "app/util/crypto/cypher.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "app/util/logutil/logutil.h"
#include "tests/support/app/stdout_capture.h"

namespace vondle::crypto {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Hex(std::string_view hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

Bytes Counting(size_t n, uint8_t from = 0) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(from + i);
  return b;
}

Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const Bytes kPlain = Hex("00112233445566778899aabbccddeeff");

// FIPS-197 appendix C (key 00 01 02 ...), and the same keys over a zero
// block for the padding blocks; both taken from an outside AES.
TEST(CypherTest, MatchesTheStandardVectorsAndPadsToTheUnit) {
  const struct {
    int32_t level;
    const char* cipher;
    const char* zero_block;
    size_t padded;
  } cases[] = {
      {128, "69c4e0d86a7b0430d8cdb78070b4c55a", "c6a13b37878f5b826f4f8162a1c8d879", 16},
      {192, "dda97ca4864cdfe06eaf70a0ec0d7191", "916251821c73a522c396d62738019607", 48},
      {256, "8ea2b7ca516745bfeafc49904b496089", "f29000b62a499fd0a9f39a6add2e7780", 32},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    Cypher cy(Counting(static_cast<size_t>(c.level / 8)), 0, c.level);
    ASSERT_TRUE(cy.HasCipher());
    EXPECT_EQ(cy.Block(), static_cast<size_t>(c.level / 8));
    EXPECT_EQ(cy.PadUnit(), c.padded);
    const auto enc = cy.Encrypt(kPlain);
    ASSERT_TRUE(enc.has_value());
    Bytes want = Hex(c.cipher);
    while (want.size() < c.padded) want = Concat(want, Hex(c.zero_block));
    EXPECT_EQ(*enc, want);
    const auto dec = cy.Decrypt(*enc);
    ASSERT_TRUE(dec.has_value());
    EXPECT_EQ(*dec, Concat(kPlain, Bytes(c.padded - 16, 0)));
  }
}

TEST(CypherTest, KeyIsCutOrZeroPaddedToTheLevel) {
  // 40 bytes: only the first 16 count.
  Cypher longer(Counting(40), 0, 128);
  EXPECT_EQ(*longer.Encrypt(kPlain), Hex("69c4e0d86a7b0430d8cdb78070b4c55a"));
  // 10 bytes: the same as the key with six zero bytes after it.
  Cypher shorter(Counting(10), 0, 128);
  EXPECT_EQ(*shorter.Encrypt(kPlain), Hex("b11d90046dc20999ed182ef70fc2771f"));
  // At 256 a 16-byte key is zero-padded to 32, not used as AES-128.
  Cypher wide(Counting(16), 0, 256);
  Cypher wide_padded(Concat(Counting(16), Bytes(16, 0)), 0, 256);
  EXPECT_EQ(*wide.Encrypt(kPlain), *wide_padded.Encrypt(kPlain));
  EXPECT_NE(*wide.Encrypt(kPlain), Hex("69c4e0d86a7b0430d8cdb78070b4c55a"));
}

TEST(CypherTest, PaddingAndRoundTripsByLength) {
  const struct {
    int32_t level;
    size_t in;
    size_t out;
  } cases[] = {
      {128, 0, 0},   {128, 1, 16},  {128, 15, 16}, {128, 16, 16},     {128, 17, 32},
      {128, 40, 48}, {192, 1, 48},  {192, 24, 48}, {192, 48, 48},     {192, 49, 96},
      {256, 17, 32}, {256, 32, 32}, {256, 33, 64}, {128, 4096, 4096},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.level << " " << c.in);
    Cypher cy(Counting(32, 0x40), 0, c.level);
    const Bytes plain = Counting(c.in, 1);
    const auto enc = cy.Encrypt(plain);
    ASSERT_TRUE(enc.has_value());
    EXPECT_EQ(enc->size(), c.out);
    const auto dec = cy.Decrypt(*enc);
    ASSERT_TRUE(dec.has_value());
    EXPECT_EQ(*dec, Concat(plain, Bytes(c.out - c.in, 0)));

    // The in-place pair over the caller's padded buffer gives the same.
    Bytes buf = Concat(plain, Bytes(c.out - c.in, 0));
    ASSERT_TRUE(cy.EncryptInPlace(buf));
    EXPECT_EQ(buf, *enc);
    ASSERT_TRUE(cy.DecryptInPlace(buf));
    EXPECT_EQ(buf, *dec);
  }
}

TEST(CypherTest, EqualBlocksGiveEqualOutput) {
  Cypher cy(Counting(16), 0, 128);
  const auto enc = cy.Encrypt(Concat(kPlain, kPlain));
  ASSERT_TRUE(enc.has_value());
  ASSERT_EQ(enc->size(), 32u);
  EXPECT_EQ(Bytes(enc->begin(), enc->begin() + 16), Bytes(enc->begin() + 16, enc->end()));
}

TEST(CypherTest, RefusesLengthsThatAreNotWholeBlocks) {
  logutil::SetLogInterval(0);  // every line, not one per code and interval
  const testsupport::StdoutCapture log;
  Cypher cy(Counting(16), 0, 128);
  EXPECT_FALSE(cy.Decrypt(Bytes(20, 7)).has_value());
  Bytes twenty(20, 7);
  EXPECT_FALSE(cy.DecryptInPlace(twenty));
  // The in-place encryption wants the caller's padding.
  Bytes seventeen(17, 7);
  EXPECT_FALSE(cy.EncryptInPlace(seventeen));
  EXPECT_NE(log.Text().find("[KX813]"), std::string::npos);
  EXPECT_NE(log.Text().find("[KX812]"), std::string::npos);

  // At 192 a ciphertext of whole blocks is taken even when it is not whole
  // pad units; a buffer padded to the key length only is refused.
  Cypher c192(Counting(24), 0, 192);
  EXPECT_TRUE(c192.Decrypt(Bytes(32, 1)).has_value());
  Bytes key_length_padded(24, 1);
  EXPECT_FALSE(c192.EncryptInPlace(key_length_padded));
}

TEST(CypherTest, LevelZeroLeavesEverythingAlone) {
  logutil::SetLogInterval(0);  // every line, not one per code and interval
  const testsupport::StdoutCapture log;
  Cypher cy(Counting(16), 0x01020304, 0);
  EXPECT_FALSE(cy.HasCipher());
  EXPECT_EQ(cy.Block(), 0u);
  EXPECT_NE(log.Text().find("[KX811]"), std::string::npos);
  const Bytes data = Counting(20);
  EXPECT_EQ(*cy.Encrypt(data), data);
  EXPECT_EQ(*cy.Decrypt(data), data);
  Bytes buf = data;
  EXPECT_TRUE(cy.EncryptInPlace(buf));
  EXPECT_TRUE(cy.DecryptInPlace(buf));
  cy.Hide(buf);
  EXPECT_EQ(buf, data);
}

// Ciphering is on but AES cannot be made from a 64-bit key: nothing that
// asked for encryption may come out plain, and hiding still hides.
TEST(CypherTest, LevelWithoutAesFailsRatherThanPassingPlain) {
  logutil::SetLogInterval(0);  // every line, not one per code and interval
  const testsupport::StdoutCapture log;
  Cypher cy(Counting(16), 0x01020304, 64);
  EXPECT_FALSE(cy.HasCipher());
  EXPECT_NE(log.Text().find("[KX811]"), std::string::npos);
  const Bytes data = Counting(16);
  EXPECT_FALSE(cy.Encrypt(data).has_value());
  EXPECT_FALSE(cy.Decrypt(data).has_value());
  Bytes buf = data;
  EXPECT_FALSE(cy.EncryptInPlace(buf));
  cy.Hide(buf);
  EXPECT_NE(buf, data);
}

TEST(CypherTest, HideIsARepeatingFourByteXorAndItsOwnInverse) {
  Cypher cy(Counting(16), 0x01020304, 128);
  Bytes buf(9, 0);
  cy.Hide(buf);
  EXPECT_EQ(buf, (Bytes{1, 2, 3, 4, 1, 2, 3, 4, 1}));
  const Bytes data = Counting(1000, 9);
  buf = data;
  cy.Hide(buf);
  EXPECT_NE(buf, data);
  cy.Hide(buf);
  EXPECT_EQ(buf, data);

  Cypher zero(Counting(16), 0, 128);
  buf = data;
  zero.Hide(buf);
  EXPECT_EQ(buf, data);
}

TEST(CypherTest, NewCypherSharesOneImmutableCipher) {
  const CypherPtr c = NewCypher(Counting(16), 0, 128);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Level(), 128);
  EXPECT_EQ(*c->Encrypt(kPlain), Hex("69c4e0d86a7b0430d8cdb78070b4c55a"));
}

}  // namespace
}  // namespace vondle::crypto

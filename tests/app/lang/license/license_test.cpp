/*
 * Checks Parse by building access keys with a separate writer and comparing the project code and
 * security key that come back. Decimal and Blob lay out the two fields as bytes, Cat joins them,
 * and Groups turns the result into the dash-separated text that Parse reads. Malformed keys come
 * from damaging good text or from bytes whose lengths don't add up.
 */
#include "app/lang/license/license.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "commonlib/io/decode_error.h"

namespace vondle::license {
namespace {

using Bytes = std::vector<uint8_t>;

// The test's own writer of the access-key form, apart from the parser: a
// Decimal in its shortest length, a Blob, zero bytes up to whole groups,
// and each group as decimal digits or as the base-32 text.
void PutBE(Bytes& out, uint64_t v, int width) {
  for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Writes a width byte, then the value big-endian in that many bytes, taking the first width whose
// signed range holds it: 42 becomes {1, 42} and 12345 becomes {2, 0x30, 0x39}. Anything beyond
// five bytes takes eight, and zero is a lone 0 byte with no value after it.
Bytes Decimal(int64_t v) {
  Bytes out;
  int width = 8;
  for (int w : {1, 2, 3, 4, 5}) {
    const int64_t lo = -(int64_t{1} << (8 * w - 1));
    if (v >= lo && v < -lo) {
      width = w;
      break;
    }
  }
  if (v == 0) return {0};
  out.push_back(static_cast<uint8_t>(width));
  PutBE(out, static_cast<uint64_t>(v), width);
  return out;
}

Bytes Blob(const Bytes& b) {
  Bytes out;
  // 254 and 255 in the first byte announce a longer length field, so a blob of 254 bytes already
  // needs the two-byte form. A length of 300 is written as 255, 1, 0x2C.
  if (b.size() < 254) {
    out.push_back(static_cast<uint8_t>(b.size()));
  } else if (b.size() <= 65535) {
    out.push_back(255);
    PutBE(out, b.size(), 2);
  } else {
    out.push_back(254);
    PutBE(out, b.size(), 4);
  }
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// Digits 0 to 9 stand bare; other values carry x, or z when negative, before the magnitude: 42 is
// x1a and -2 is z2.
std::string Base32(int64_t n) {
  static const char digits[] = "0123456789abcdefghijklmnopqrstuv";
  if (n >= 0 && n < 10) return std::to_string(n);
  // Negating as unsigned gives the lowest int64_t its magnitude of 2^63, where signed negation
  // would overflow.
  uint64_t m = n < 0 ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string s;
  do {
    s.insert(s.begin(), digits[m & 31]);
    m >>= 5;
  } while (m != 0);
  return (n < 0 ? "z" : "x") + s;
}

enum class Form { kBase32, kDecimal, kMixed };

std::string Groups(Bytes bytes, Form form) {
  while (bytes.size() % 8 != 0) bytes.push_back(0);
  std::string text;
  for (size_t i = 0; i < bytes.size(); i += 8) {
    uint64_t v = 0;
    for (size_t j = 0; j < 8; ++j) v = (v << 8) | bytes[i + j];
    const auto n = static_cast<int64_t>(v);
    // kMixed asks for decimal in groups 1, 3, 5 and so on and base-32 in the rest, so one key
    // mixes both forms.
    const bool decimal = form == Form::kDecimal || (form == Form::kMixed && i % 16 == 0);
    if (!text.empty()) text += '-';
    // A negative number has no decimal form here: "-" separates groups.
    text += decimal && n >= 0 ? std::to_string(n) : Base32(n);
  }
  return text;
}

Bytes Key(size_t n) {
  Bytes k(n);
  for (size_t i = 0; i < n; ++i) k[i] = static_cast<uint8_t>(0xF0 - i * 3);
  return k;
}

Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(LicenseTest, ReadsTheProjectCodeAndSecurityKey) {
  const struct {
    int64_t pcode;
    size_t key_len;
    Form form;
    Bytes trailer;
  } cases[] = {
      {12345, 16, Form::kBase32, {}},
      {7, 24, Form::kDecimal, {}},
      {-2, 32, Form::kMixed, {}},
      {int64_t{1} << 40, 16, Form::kBase32, {}},            // an 8-byte Decimal
      {987654321, 300, Form::kMixed, {}},                   // a Blob with a 16-bit length
      {5, 70000, Form::kBase32, {}},                        // a Blob with a 32-bit length
      {99, 16, Form::kMixed, {1, 2, 3, 4, 5, 6, 7, 8, 9}},  // bytes after the blob
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.pcode << " " << c.key_len);
    const Bytes key = Key(c.key_len);
    const std::string text = Groups(Cat(Cat(Decimal(c.pcode), Blob(key)), c.trailer), c.form);
    const AccessKey got = Parse(text);
    EXPECT_EQ(got.Pcode, c.pcode);
    EXPECT_EQ(Bytes(got.SecurityKey.begin(), got.SecurityKey.end()), key);
  }
}

TEST(LicenseTest, IgnoresSurroundingWhiteSpace) {
  const std::string text = Groups(Cat(Decimal(42), Blob(Key(16))), Form::kBase32);
  EXPECT_EQ(Parse("  " + text + "\n").Pcode, 42);
}

TEST(LicenseTest, RefusesMalformedKeysWithoutQuotingThem) {
  // Two bytes of code, one of length and 16 of key pad to 24, which makes three groups; a trailing
  // dash therefore leaves an empty group 4.
  const std::string good = Groups(Cat(Decimal(42), Blob(Key(16))), Form::kBase32);
  // Announces 20 key bytes but carries 5. With the two-byte code that is exactly 8 bytes, so
  // Groups adds no padding.
  Bytes claims_more = Cat(Decimal(42), Bytes{20});
  claims_more.insert(claims_more.end(), 5, 0xAB);
  Bytes claims_huge = Cat(Decimal(42), Bytes{254, 0x7F, 0xFF, 0xFF, 0xFF});
  Bytes negative_length = Cat(Decimal(42), Bytes{254, 0x80, 0, 0, 0});
  const struct {
    std::string text;
    std::string why;
  } cases[] = {
      {"", "empty"},
      {" \t ", "empty"},
      {good + "-", "group 4 is not a number"},
      {"-" + good, "group 1 is not a number"},
      {"x1q2--x3", "group 2 is not a number"},
      {"x", "group 1 is not a number"},
      {"12ab", "group 1 is not a number"},
      {"xw0", "group 1 is not a number"},  // w is no base-32 digit
      {"x1!", "group 1 is not a number"},
      {"+12", "group 1 is not a number"},
      {"99999999999999999999", "group 1 is not a number"},  // past 64 bits
      {"x8000000000000", "group 1 is not a number"},        // 2^63
      {Groups(Bytes{6, 1, 2, 3, 4, 5, 6}, Form::kBase32), "project code of length 6"},
      {Groups(Bytes{8, 1, 2, 3, 4, 5, 6, 7}, Form::kBase32), "project code cut short"},
      {Groups(claims_more, Form::kBase32), "security key cut short"},
      {Groups(claims_huge, Form::kBase32), "security key cut short"},
      {Groups(negative_length, Form::kBase32), "security key cut short"},
      {Groups(Cat(Decimal(42), Blob({})), Form::kBase32), "empty security key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      Parse(c.text);
      ADD_FAILURE() << "accepted";
    } catch (const io::DecodeError& e) {
      // Comparing the whole message also proves that no part of the key's text was added to it.
      EXPECT_EQ(std::string(e.what()), "invalid access key: " + c.why);
    }
  }
}

}  // namespace
}  // namespace vondle::license

/*
 * Turns the key text into bytes and decodes the two fields from them. ReadGroup checks and
 * converts each group, Parse joins the results and reads them in order, and Refuse throws, so a
 * key found faulty never yields a half-filled AccessKey.
 */
#include "app/lang/license/license.h"

#include <string>

#include "commonlib/io/bytes.h"
#include "commonlib/io/data_input_x.h"
#include "commonlib/io/decode_error.h"
#include "commonlib/util/gofmt/gofmt.h"
#include "commonlib/util/hexa32/hexa32.h"
#include "commonlib/util/stringutil/stringutil.h"

namespace vondle::license {
namespace {

[[noreturn]] void Refuse(std::string_view why) {
  throw io::DecodeError("invalid access key: " + std::string(why));
}

bool IsDecimalDigit(char c) { return c >= '0' && c <= '9'; }
bool IsBase32Digit(char c) {
  return IsDecimalDigit(c) || (c >= 'a' && c <= 'v') || (c >= 'A' && c <= 'V');
}

// The number of a group, or a refusal naming only its position.
int64_t ReadGroup(std::string_view g, size_t index) {
  std::string_view digits = g;
  bool base32 = false;
  // The prefix is removed for the digit check only; ToLong32 gets the whole group, since the
  // prefix selects the base. A bare "x" leaves no digits and is refused.
  if (!g.empty() && (g[0] == hexa32::PLUS || g[0] == hexa32::MINUS)) {
    digits.remove_prefix(1);
    base32 = true;
  }
  bool bad = digits.empty();
  bool any_nonzero = false;
  for (char c : digits) {
    bad |= !(base32 ? IsBase32Digit(c) : IsDecimalDigit(c));
    any_nonzero |= c != '0';
  }
  const int64_t v = bad ? 0 : hexa32::ToLong32(g);
  // ToLong32 gives 0 for a number out of range.
  if (bad || (v == 0 && any_nonzero)) {
    Refuse(gofmt::Sprintf("group %d is not a number", static_cast<int64_t>(index + 1)));
  }
  return v;
}

}  // namespace

AccessKey Parse(std::string_view access_key) {
  const std::string_view text = stringutil::TrimEmptyView(access_key);
  if (text.empty()) Refuse("empty");

  crypto::SecretBytes bytes;
  // Room for the most groups the text can hold: "1-2-3" has 5 characters, so 5 / 2 + 1 = 3 groups
  // or 24 bytes, and the secret is not moved to a larger buffer.
  bytes.reserve((text.size() / 2 + 1) * 8);
  size_t index = 0;
  for (size_t pos = 0;; ++index) {
    const size_t dash = text.find('-', pos);
    // A trailing dash still yields a last, empty group: "12-" is refused at group 2.
    const std::string_view g = text.substr(pos, dash == std::string_view::npos ? dash : dash - pos);
    const uint64_t v = static_cast<uint64_t>(ReadGroup(g, index));
    uint8_t be[8];
    io::EncodeBE(be, v, 8);
    bytes.insert(bytes.end(), be, be + 8);
    if (dash == std::string_view::npos) break;
    pos = dash + 1;
  }

  // Every read is checked against what remains first: the reader would
  // otherwise complete a short fixed-width read with zeros.
  io::DataInputX in(io::ByteSpan(bytes.data(), bytes.size()));
  AccessKey out;
  // For example, bytes 01 05 02 AA BB 00 00 00 give tag 1, Pcode 5, length 2 and the key AA BB.
  const uint8_t tag = in.ReadByte();
  if (tag > 5 && tag != 8) Refuse(gofmt::Sprintf("project code of length %d", tag));
  if (in.Remaining() < tag) Refuse("project code cut short");
  out.Pcode = in.ReadDecimalLen(tag);

  if (in.Remaining() < 1) Refuse("no security key");
  int64_t len = in.ReadByte();
  if (len == 255) {
    if (in.Remaining() < 2) Refuse("security key cut short");
    len = in.ReadUShort();
  } else if (len == 254) {
    if (in.Remaining() < 4) Refuse("security key cut short");
    len = in.ReadInt();
  }
  // ReadInt is signed, so FF FF FF FF after a 254 gives -1, which the first test catches.
  if (len < 0 || len > in.Remaining()) Refuse("security key cut short");
  if (len == 0) Refuse("empty security key");
  const auto at = bytes.begin() + in.Offset();
  out.SecurityKey.assign(at, at + len);
  return out;
}

}  // namespace vondle::license

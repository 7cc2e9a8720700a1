// The project access key: the project code and the security key of the
// master cipher, written as text.
//
// Form: groups separated by "-"; each group is a signed 64-bit number in the
// text form of hexa32 (decimal digits, or "x" / "z" and base-32 digits).
// Laid end to end as 8-byte big-endian numbers, the groups hold a Decimal
// (the project code) and a Blob (the security key); bytes after the blob are
// ignored.
//
// Parse is stricter than a plain ToLong32 of each group: an empty group, a
// group with a character that is not a digit of its base, and a number out
// of range are refused rather than read as 0, as is a key whose Decimal or
// Blob runs past its bytes, or whose security key is empty. A fault never
// quotes the key, its groups or its bytes.
//
// Pure; safe from any thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "app/util/crypto/secret_bytes.h"

namespace vondle::license {

struct AccessKey {
  int64_t Pcode = 0;
  crypto::SecretBytes SecurityKey;
};

// Raises io::DecodeError ("invalid access key: ...") for a key that is
// blank or malformed as above. Surrounding white space is ignored.
AccessKey Parse(std::string_view access_key);

}  // namespace vondle::license

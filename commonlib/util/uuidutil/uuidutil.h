// Random version-4 UUIDs, the identifiers of event packs.
#pragma once

#include <string>

namespace vondle::uuidutil {

// 36 characters of lower-case hexadecimal in groups of 8, 4, 4, 4 and 12
// joined by "-", with the version (4) and variant (10xx) bits set; empty
// text when the random source fails. Safe from any thread.
std::string Generate();

}  // namespace vondle::uuidutil

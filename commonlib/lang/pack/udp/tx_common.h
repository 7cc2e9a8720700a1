// Post-read helpers shared by the transaction packs.
#pragma once

#include <cstdint>
#include <string_view>

// The transaction packs mask their request texts with the connection-text
// masker before they make URL records of them.
#include "commonlib/lang/pack/udp/dbc_mask.h"
#include "commonlib/util/urlutil/url.h"

namespace vondle::udp {

// The service URL of a request: host then URI, with a "/" between them
// unless the URI begins with one.
urlutil::URLPtr MakeServiceURL(std::string_view host, std::string_view uri);

// Reads a static-content text as a boolean: empty gives false; "1", "t",
// "T", "TRUE", "true", "True" give true; "0", "f", "F", "FALSE", "false",
// "False" give false; any other text leaves is_static alone.
void ParseStaticFlag(std::string_view text, bool& is_static);

// The caller's URL hash text as a base-10 int32; hash keeps its value when
// the text is empty, not a number or out of range.
void ParseCallerUrlHash(std::string_view text, int32_t& hash);

}  // namespace vondle::udp

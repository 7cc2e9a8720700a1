// NewURL and every derived form on arbitrary text; the record's texts must
// stay inside its own storage and the user information must never survive.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "commonlib/util/urlutil/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const vondle::urlutil::URLPtr u = vondle::urlutil::NewURL(text);
  if (u->Url.size() > text.size()) std::abort();
  (void)u->String();
  (void)u->Domain();
  (void)u->DomainPath();
  (void)u->HostPort();
  (void)u->ParseQuery();
  // Splitting what is left must find no further user information.
  const vondle::urlutil::URLPtr again = vondle::urlutil::NewURL(u->Url);
  if (again->Url != u->Url) std::abort();
  return 0;
}

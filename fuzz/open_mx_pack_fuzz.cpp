/*
 * Decodes arbitrary bodies of this pack, then hashes, prints and re-encodes the records inside.
 */
#include "commonlib/lang/pack/open/open_mx_pack.h"
#include "fuzz/pack_type_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzz::FuzzPackType(vondle::open::PACK_OPEN_MX_PACK, data, size, [](vondle::pack::Pack& p) {
    auto& o = dynamic_cast<vondle::open::OpenMxPack&>(p);
    // Records are fetched before bytes is cleared, so the last write has them to encode.
    for (auto& r : o.GetRecords()) {
      (void)r.GetLabelHash();
      (void)r.String();
    }
    o.bytes.clear();
    vondle::pack::ToBytesPack(o);  // re-encodes the decoded records
  });
}

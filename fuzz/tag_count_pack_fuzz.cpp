/*
 * Decodes arbitrary tag-count bodies, prints them and looks up their keys.
 */
#include "commonlib/lang/pack/tag_count_pack.h"
#include "fuzz/pack_type_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzz::FuzzPackType(vondle::pack::TAG_COUNT, data, size, [](vondle::pack::Pack& p) {
    auto& t = dynamic_cast<vondle::pack::TagCountPack&>(p);
    (void)t.ToString();
    // Both getters run whatever type the value has, so mismatched conversions are covered.
    for (const std::string& k : t.Data->KeyArray()) {
      (void)t.GetLong(k);
      (void)t.GetFloat(k);
    }
  });
}

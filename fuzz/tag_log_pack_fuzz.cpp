/*
 * Decodes arbitrary tag-log bodies through the shared body, then prints the resulting pack.
 */
#include "commonlib/lang/pack/tag_count_pack.h"
#include "fuzz/pack_type_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzz::FuzzPackType(vondle::pack::TAG_LOG, data, size, [](vondle::pack::Pack& p) {
    (void)dynamic_cast<vondle::pack::TagLogPack&>(p).ToString();
  });
}

/*
 * Decodes and re-encodes arbitrary tag-meta bodies; nothing else examines them.
 */
#include "commonlib/lang/pack/tag_meta_pack.h"
#include "fuzz/pack_type_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzz::FuzzPackType(vondle::pack::PACK_TAG_META, data, size);
}

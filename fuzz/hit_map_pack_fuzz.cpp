/*
 * Decodes and re-encodes arbitrary hit-map bodies, with no further examination.
 */
#include "commonlib/lang/pack/hit_map_pack1.h"
#include "fuzz/pack_type_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzz::FuzzPackType(vondle::pack::PACK_HITMAP_1, data, size);
}

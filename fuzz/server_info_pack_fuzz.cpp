/*
 * Decodes arbitrary server-info bodies and prints them; a pack of another type fails the reference
 * cast.
 */
#include "commonlib/lang/pack/server_info_pack.h"
#include "fuzz/pack_type_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzz::FuzzPackType(vondle::pack::PACK_SERVERINFO, data, size, [](vondle::pack::Pack& p) {
    (void)dynamic_cast<vondle::pack::ServerInfoPack&>(p).ToString();
  });
}

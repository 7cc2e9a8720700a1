/*
 * Decodes arbitrary bytes as an event pack through the shared body, then prints and sizes the
 * result.
 */
#include "commonlib/lang/pack/event_pack.h"
#include "fuzz/pack_type_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzz::FuzzPackType(vondle::pack::PACK_EVENT, data, size, [](vondle::pack::Pack& p) {
    auto& e = dynamic_cast<vondle::pack::EventPack&>(p);
    (void)e.ToString();
    (void)e.Size();
  });
}

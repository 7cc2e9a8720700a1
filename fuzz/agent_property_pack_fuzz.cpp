/*
 * Runs the input through the shared pack harness as an agent property pack, with a callback that
 * also exercises its text and map views.
 */
#include "commonlib/lang/pack/agent_property_pack.h"
#include "fuzz/pack_type_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzz::FuzzPackType(vondle::pack::PACK_AGENT_PROPERTY, data, size,
                            [](vondle::pack::Pack& p) {
                              // A reference cast throws std::bad_cast when the pack is of another
                              // class.
                              auto& a = dynamic_cast<vondle::pack::AgentPropertyPack&>(p);
                              (void)a.String();
                              (void)a.GetPropertyAsMapValue();
                            });
}

#include "commonlib/lang/pack/log_sink_pack.h"
#include "fuzz/pack_type_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzz::FuzzPackType(vondle::pack::PACK_LOGSINK_ZIP, data, size, [](vondle::pack::Pack& p) {
    auto& z = dynamic_cast<vondle::pack::LogSinkZipPack&>(p);
    // Keep the batch small so that one input cannot ask for millions of packs.
    if (z.RecordCount > 64) z.RecordCount = 64;
    for (auto& r : z.GetRecords()) vondle::pack::ToBytesPack(*r);
  });
}

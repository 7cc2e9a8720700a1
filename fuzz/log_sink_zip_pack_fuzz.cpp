#include "commonlib/lang/pack/log_sink_pack.h"
#include "fuzz/pack_type_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzz::FuzzPackType(vondle::pack::PACK_LOGSINK_ZIP, data, size, [](vondle::pack::Pack& p) {
    auto& z = dynamic_cast<vondle::pack::LogSinkZipPack&>(p);
    // However many packs the batch claims, the decode budget bounds what
    // reading them may allocate (and the inflation limit what they inflate).
    for (auto& r : z.GetRecords()) vondle::pack::ToBytesPack(*r);
  });
}

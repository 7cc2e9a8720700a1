/*
 * Decodes arbitrary log-sink bodies, then moves tags, rewrites the content and prints.
 */
#include "commonlib/lang/pack/log_sink_pack.h"
#include "fuzz/pack_type_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzz::FuzzPackType(vondle::pack::PACK_LOGSINK, data, size, [](vondle::pack::Pack& p) {
    auto& l = dynamic_cast<vondle::pack::LogSinkPack&>(p);
    l.TransferOidToTag();
    l.SetContentBytes(l.GetContentBytes());
    (void)l.ToString();
    // The shared body wrote the pack before these changes, so it is encoded again.
    vondle::pack::ToBytesPack(l);
  });
}

// Decodes arbitrary bytes as one of the profile, control, dictionary and
// container packs (the first byte picks the type, the rest is the header and
// body), opens containers, and writes whatever was read back out.
#include <cstddef>
#include <cstdint>

#include "commonlib/io/decode_error.h"
#include "commonlib/lang/pack/pack_util.h"
#include "commonlib/lang/pack/profile_pack.h"
#include "commonlib/lang/pack/zip_pack.h"
#include "commonlib/lang/service/service.h"

using namespace vondle;

namespace {

constexpr int16_t kCodes[] = {
    pack::PACK_PARAMETER, pack::PACK_PROFILE,      pack::PACK_ACTIVESTACK_1,
    pack::PACK_TEXT,      pack::PACK_ERROR_SNAP_1, pack::PACK_COMPOSITE,
    pack::PACK_ZIP};

void Run(uint8_t pick, io::ByteSpan body) {
  const size_t n = sizeof kCodes / sizeof kCodes[0];
  if (pick % (n + 2) == n) {  // the split chunk, which CreatePack does not make
    pack::ProfileStepSplitPack p;
    io::DataInputX in(body);
    p.Read(in);
    pack::ToBytesPack(p);
    return;
  }
  if (pick % (n + 2) == n + 1) {  // a legacy service record
    io::DataInputX in(body);
    service::ServicePtr s = service::ToObject(in);
    io::DataOutputX out;
    s->Write(out);
    return;
  }
  io::DataOutputX framed;
  framed.WriteShort(kCodes[pick % (n + 2)]).WriteBytes(body);
  pack::PackPtr p = pack::ToPack(framed.ToByteArray());
  pack::ToBytesPack(*p);
  if (auto* z = dynamic_cast<pack::ZipPack*>(p.get())) {
    auto records = z->GetRecords();
    if (records) {
      for (auto& r : *records) pack::ToBytesPack(*r);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  try {
    Run(data[0], io::ByteSpan(data + 1, size - 1));
  } catch (const io::DecodeError&) {
  }
  return 0;
}

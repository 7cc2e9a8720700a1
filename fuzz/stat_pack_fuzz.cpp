// Decodes arbitrary bytes as each statistics pack: the first byte chooses
// the pack type, the rest is the serialised pack behind its type code. The
// record blocks are decoded too, and whatever was read is written back.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>

#include "commonlib/io/decode_error.h"
#include "commonlib/lang/pack/pack_util.h"
#include "commonlib/lang/pack/stat_error_pack.h"
#include "commonlib/lang/pack/stat_httpc_pack.h"
#include "commonlib/lang/pack/stat_sql_pack.h"

namespace {

using namespace vondle;

constexpr int16_t kCodes[] = {pack::PACK_STAT_SQL, pack::PACK_STAT_HTTPC, pack::PACK_STAT_ERROR};

void Exercise(pack::Pack& p) {
  if (auto* s = dynamic_cast<pack::StatSqlPack*>(&p)) {
    pack::StatSqlPack().SetRecordsList(s->GetRecords());
  } else if (auto* h = dynamic_cast<pack::StatHttpcPack*>(&p)) {
    pack::StatHttpcPack().SetRecordsList(h->GetRecords());
  } else if (auto* e = dynamic_cast<pack::StatErrorPack*>(&p)) {
    pack::StatErrorPack().SetRecordsArray(e->GetRecords());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int16_t code = kCodes[data[0] % (sizeof kCodes / sizeof kCodes[0])];
  io::DataOutputX framed(size + 1);
  framed.WriteShort(code).WriteBytes(io::ByteSpan(data + 1, size - 1));
  try {
    pack::PackPtr p = pack::ToPack(framed.ToByteArray());
    pack::ToBytesPack(*p);
    Exercise(*p);
  } catch (const io::DecodeError&) {
  }
  return 0;
}

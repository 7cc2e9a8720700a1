// Decodes arbitrary bytes as each record-block and table statistics pack:
// the first byte chooses the pack type, the rest is the pack behind its type
// code. The record blocks are decoded and encoded again, and whatever was
// read is written back: nothing may crash, hang or leak.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>

#include "commonlib/io/decode_error.h"
#include "commonlib/lang/pack/pack_util.h"
#include "commonlib/lang/pack/stat_error_pack.h"
#include "commonlib/lang/pack/stat_httpc_pack.h"
#include "commonlib/lang/pack/stat_remote_ip_pack.h"
#include "commonlib/lang/pack/stat_service_pack.h"
#include "commonlib/lang/pack/stat_sql_pack.h"
#include "commonlib/lang/pack/stat_transaction_pack1.h"

namespace {

using namespace vondle;

constexpr int16_t kCodes[] = {pack::PACK_STAT_SQL,       pack::PACK_STAT_HTTPC,
                              pack::PACK_STAT_ERROR,     pack::PACK_STAT_SERVICE,
                              pack::PACK_STAT_REMOTE_IP, pack::PACK_STAT_USER_AGENT,
                              pack::PACK_STAT_SERVICE_1};

void Exercise(pack::Pack& p) {
  pack::ToBytesPack(p);
  if (auto* s = dynamic_cast<pack::StatSqlPack*>(&p)) {
    pack::StatSqlPack().SetRecordsList(s->GetRecords());
  } else if (auto* h = dynamic_cast<pack::StatHttpcPack*>(&p)) {
    pack::StatHttpcPack().SetRecordsList(h->GetRecords());
  } else if (auto* e = dynamic_cast<pack::StatErrorPack*>(&p)) {
    pack::StatErrorPack().SetRecordsArray(e->GetRecords());
  } else if (auto* t = dynamic_cast<pack::StatTransactionPack1*>(&p)) {
    if (auto recs = t->GetRecords()) {
      pack::StatTransactionPack1 again;
      again.SetRecordsList(*recs);
      for (auto& r : *recs) r.Merge(recs->front());
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int16_t code = kCodes[data[0] % (sizeof kCodes / sizeof kCodes[0])];
  const io::ByteSpan body(data + 1, size - 1);
  try {
    if (code == pack::PACK_STAT_SERVICE_1) {
      // No factory entry: the reader constructs the pack itself.
      pack::StatTransactionPack1 p;
      io::DataInputX in(body);
      p.Read(in);
      Exercise(p);
    } else {
      io::DataOutputX framed(size + 1);
      framed.WriteShort(code).WriteBytes(body);
      pack::PackPtr p = pack::ToPack(framed.ToByteArray());
      Exercise(*p);
    }
  } catch (const io::DecodeError&) {
  }
  return 0;
}

// Decodes arbitrary bytes as a general statistics table pack (the first
// byte chooses 0x0910 through the factory, or 0x0911 constructed), then
// decodes the column table, walks, sorts and writes it.
#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include "commonlib/io/decode_error.h"
#include "commonlib/lang/pack/pack_util.h"
#include "commonlib/lang/pack/stat_general_pack.h"

using namespace vondle;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const io::ByteSpan body(data + 1, size - 1);
  try {
    pack::PackPtr owned;
    std::unique_ptr<pack::StatGeneralPack> minute;
    pack::StatGeneralPack* p = nullptr;
    if (data[0] & 1) {
      minute = pack::NewStatGeneralPackType(pack::PACK_STAT_GENERAL_1);
      io::DataInputX in(body);
      minute->Read(in);
      p = minute.get();
    } else {
      io::DataOutputX framed(size + 1);
      framed.WriteShort(pack::PACK_STAT_GENERAL).WriteBytes(body);
      owned = pack::ToPack(framed.ToByteArray());
      p = static_cast<pack::StatGeneralPack*>(owned.get());
    }
    pack::ToBytesPack(*p);
    auto table = p->GetDataTable();
    const auto names = table->KeyArray();
    p->Iterate([](const auto&, const auto& lists, int64_t row) {
      for (const auto& l : lists) {
        if (l && row < l->Size()) l->GetString(row);
      }
    });
    if (!names.empty()) {
      try {
        p->Sort(names.front(), (data[0] & 2) != 0);
        p->SortAnyList(names.back(), true, names.front(), false);
      } catch (const std::out_of_range&) {
        // Columns of unequal length cannot be filtered by one another.
      }
    }
    pack::ToBytesPack(*p);
  } catch (const io::DecodeError&) {
  } catch (const std::length_error&) {
    // A decoded table re-encoded past its size field.
  }
  return 0;
}

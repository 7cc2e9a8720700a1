// Reads arbitrary bytes as a topology node, then writes and renders it.
#include <cstddef>
#include <cstdint>

#include "commonlib/io/decode_error.h"
#include "commonlib/lang/topology/node.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    vondle::topology::NODE n;
    n.ToObject(vondle::io::ByteSpan(data, size));
    (void)n.ToBytes();
    (void)n.ToString();
    for (const auto& l : vondle::topology::NODE::Links(*n.outter)) (void)n.IsAttachable(l);
  } catch (const vondle::io::DecodeError&) {
  }
  return 0;
}

/*
 * Drops each pack after a debug line with the operation and the pack's type number; a null pack
 * leaves no line.
 */
#include "app/agent/boot/discard_sink.h"

#include "app/util/logutil/logutil.h"

namespace vondle::boot {

void DiscardSink::Drop(const char* op, const pack::PackPtr& p) {
  if (!p) return;
  logutil::Debugf("DEBUG", "%s: no server link yet, pack type %d dropped", op, p->GetPackType());
}

DiscardSink& GetDiscardSink() {
  static DiscardSink* sink = new DiscardSink();
  return *sink;
}

}  // namespace vondle::boot

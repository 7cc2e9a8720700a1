// The two lanes of the server link's send queue, as the data layer sees
// them: the one seam between the data layer and the link (the process
// implementation lives in net_lanes.cpp, tests give a recording fake).
//
// Ownership: Send and SendProfile take the pack. A lane that refuses the
// item (full, or shut at shutdown) destroys it and says so by returning
// false, so that a caller that marked something as sent can undo the mark.
//
// Thread safety: every operation may be called from any thread at once.
#pragma once

#include <cstdint>

#include "commonlib/lang/pack/pack.h"

namespace vondle::data {

// Security flags of a send item: the frame code the server decodes by.
inline constexpr uint8_t kFlagPlain = 0;
inline constexpr uint8_t kFlagHide = 1;
inline constexpr uint8_t kFlagCypher = 2;

class Lanes {
 public:
  virtual ~Lanes() = default;
  // Lane 1 (almost every pack); true when the lane took the item.
  virtual bool Send(uint8_t flag, pack::PackPtr p, bool flush) = 0;
  // Lane 2 (profiles, containers, the secure sends above level 1).
  virtual bool SendProfile(uint8_t flag, pack::PackPtr p, bool flush) = 0;
  // Epoch milliseconds of the session's last connection; below 1 while the
  // session has never connected or is closed.
  virtual int64_t LastConnectedTime() const noexcept = 0;
};

}  // namespace vondle::data

// The two words of switch bits the agent writes into the PHP extension's
// shared block at every pass: how the extension is to profile, taken from
// the configuration record (bit 0 is the lowest; each bit is 1 while its key
// is on).
//
// Thread safety: pure functions of a snapshot.
#pragma once

#include <cstdint>

#include "app/agent/config/config.h"

namespace vondle::counter {

// `Config`: bit 0 always 1; bits 49, 61, 62 and 63 always 0.
uint64_t BuildShmConfig(const agentconfig::Config& c) noexcept;
// `Config1`: bit 0 always 1; bits 24 to 63 always 0. Bits 2 to 8 follow the
// file-profiling sub-switches.
uint64_t BuildShmConfig1(const agentconfig::Config& c) noexcept;

}  // namespace vondle::counter

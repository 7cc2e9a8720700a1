// Random 64-bit identifiers for active-stack and split-profile packs.
#pragma once

#include <cstdint>

namespace vondle::keygen {

// The 64 bits of a standard-normal double drawn from the process-wide
// generator, taken unchanged as an integer. The generator is seeded from
// the system's random source on first use, so draws differ from run to run.
// Safe from any thread (the generator is behind a mutex).
int64_t Next();

}  // namespace vondle::keygen

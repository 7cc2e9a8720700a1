// Random 64-bit identifiers for virtual child transactions and active-stack
// packs.
#pragma once

#include <cstdint>

namespace vondle::keygen {

// The 64 bits of a standard-normal double, taken unchanged as an integer;
// never 0 (a draw of +0.0 is drawn again). Each thread has its own
// generator, seeded on the thread's first call from two draws of the
// system's random source, so that neither two agents nor two threads share a
// sequence, and no call waits for another thread.
int64_t Next();

}  // namespace vondle::keygen

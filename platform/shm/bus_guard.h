// Survives a SIGBUS raised by an access to a shared mapping.
//
// Any process that may open a shared object read-write may also ftruncate
// it; the next access through a mapping of the part that is gone raises
// SIGBUS, whose default action ends the process. BusGuarded runs a short
// piece of code with a per-thread jump buffer armed: a SIGBUS this thread
// raises inside it jumps back out, and BusGuarded returns false.
//
// The handler is installed once per process (by the first BusGuarded). A
// SIGBUS outside a guarded region goes on to the disposition that was in
// place before: that handler is called, or the default action ends the
// process as it would have.
//
// The guarded code must only touch the mapping (copies, lock calls): it is
// left at the faulting instruction, so it may hold no locks, own no heap
// memory and run no destructors. After a fault, everything in the mapping
// is lost; the caller abandons the mapping.
//
// Thread safety: the jump buffer is per thread; installation is once.
// Allocation-free after the first call.
#pragma once

#include <type_traits>

namespace vondle::shm {

// Installs the process-wide handler (once; later calls do nothing).
void InstallBusHandler() noexcept;

// Runs fn(arg); false when a SIGBUS stopped it.
bool RunBusGuarded(void (*fn)(void*), void* arg) noexcept;

template <class F>
bool BusGuarded(F&& f) noexcept {
  return RunBusGuarded([](void* a) { (*static_cast<std::remove_reference_t<F>*>(a))(); },
                       static_cast<void*>(&f));
}

}  // namespace vondle::shm

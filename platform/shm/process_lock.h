// The lock object that guards the shared block: a mutex that lives in its
// own shared-memory object so that every process that maps it can take it.
//
// Layout (kLockObjectSize bytes; same architecture and glibc on both sides):
//   offset 0  uint32 magic (kLockMagic once the mutex is initialised)
//   offset 4  uint32 version (kLockVersion)
//   offset 8  pthread_mutex_t, process-shared and robust
// The initialiser sets up the mutex first and stores the magic last, with
// release ordering; a user loads it with acquire ordering, so a mutex is
// never used before it is whole. An object found without the magic had a
// creator that died mid-way; the agent initialises it (Initialise), an
// extension waits for the agent.
//
// Why the agent does not call pthread_mutex_trylock/unlock on it: the
// object is writable by every account that may open it (shm_mode 0666 by
// default), and the C library links the robust mutexes a thread holds
// through pointer fields inside each mutex; its unlock reads those pointers
// back from the mutex and writes through them. Any local account could
// plant them between the agent's lock and unlock and have the agent write
// where it likes. So the agent's TryLock and Unlock work on the mutex's
// futex word directly, with the kernel's robust-futex protocol the C
// library itself uses for this mutex type, and never read a pointer from
// the object. They keep the C library's owner and user count fields as it
// expects them, so the extension's pthread_mutex_lock, _trylock, _unlock and
// _consistent on the same mutex work unchanged.
//
// Robustness when the agent dies holding the lock: while it holds, the
// thread registers a robust-list head of its own with the kernel whose one
// entry lives in the thread's private memory and whose futex offset leads
// from that entry to the shared word. At the thread's death the kernel
// marks the word "owner died" and wakes a waiter, as for any robust mutex;
// the pointers it follows are all in the agent's own memory. The C
// library's head is saved before and registered again after each hold; a
// robust mutex that the C library takes on this thread during a hold is not
// recovered should the thread die in it (the agent takes none there). One
// lock object at a time per thread.
//
// TryLock never waits: a process that holds the lock and dies hands it to
// the next caller as kAbandoned, marked consistent again. A peer that took
// an abandoned lock and released it without marking it consistent leaves
// it not recoverable (ENOTRECOVERABLE); only new objects help then (the
// agent unlinks and re-creates both).
//
// Thread safety: the lock is for processes and threads alike; the state of
// a hold is per thread. A ProcessLock view holds nothing but the pointer.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

namespace vondle::shm {

inline constexpr uint32_t kLockMagic = 0x4D455356;  // "VSEM" in the byte order of the block
inline constexpr uint32_t kLockVersion = 1;
inline constexpr size_t kLockMutexOffset = 8;
inline constexpr size_t kLockObjectSize = 64;
static_assert(kLockMutexOffset + sizeof(pthread_mutex_t) <= kLockObjectSize);

// The zero-wait results, numbered as a wait with zero time-out reports them.
inline constexpr int kLockAcquired = 0;
inline constexpr int kLockAbandoned = 128;  // the holder died; now ours and consistent
inline constexpr int kLockBusy = 258;       // held by someone else
inline constexpr int kLockFailed = -1;      // see LockResult::error

struct LockResult {
  int status = kLockFailed;
  int error = 0;  // errno for kLockFailed (ENOTRECOVERABLE, EDEADLK, ...)
  bool Held() const noexcept { return status == kLockAcquired || status == kLockAbandoned; }
};

class ProcessLock {
 public:
  // REQUIRES: `object` maps at least kLockObjectSize bytes, 8-aligned.
  explicit ProcessLock(uint8_t* object) noexcept : object_(object) {}

  // True when the magic is there (acquire load).
  bool Initialised() const noexcept;
  // Sets up a process-shared robust mutex, the version, then the magic.
  // 0 or the pthread error number.
  int Initialise() noexcept;

  // The agent's side (see above): never waits, never follows a pointer
  // stored in the object. EDEADLK when this thread holds a lock already.
  LockResult TryLock() noexcept;
  // Releases what this thread's TryLock took: 0, or EPERM when this thread
  // holds no lock of this object or the word no longer names it (another
  // process overwrote it; the word is then left alone).
  int Unlock() noexcept;

  // After the lock object vanished (a SIGBUS) while this thread was taking,
  // holding or releasing it: registers the C library's robust-list head
  // again and forgets the hold. Touches nothing in the vanished mapping.
  static void ForgetAfterFault() noexcept;

  // For the extension's side (the test extension, tests): the mutex as the
  // C library sees it.
  pthread_mutex_t* Mutex() const noexcept {
    return reinterpret_cast<pthread_mutex_t*>(object_ + kLockMutexOffset);
  }

 private:
  uint8_t* object_;
};

}  // namespace vondle::shm

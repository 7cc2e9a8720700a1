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
// TryLock never waits: a process that holds the lock and dies hands it to
// the next caller as kAbandoned, after the mutex has been marked consistent
// again. A peer that took an abandoned lock and released it without marking
// it consistent leaves it not recoverable (ENOTRECOVERABLE); only new
// objects help then (the agent unlinks and re-creates both).
//
// Thread safety: the mutex is for processes and threads alike; a
// ProcessLock view itself holds no state besides the pointer.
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
  int error = 0;  // errno for kLockFailed (ENOTRECOVERABLE, EINVAL ...)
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

  LockResult TryLock() noexcept;
  // 0 or the pthread error number.
  int Unlock() noexcept;

  // The calling thread's list of held robust mutexes as it stands; taken
  // before TryLock for ForgetAfterFault.
  static uintptr_t ThreadListMark() noexcept;
  // After the lock object at `object` vanished (a SIGBUS) while this thread
  // was taking, holding or releasing its mutex: takes the mutex out of the
  // thread's robust list. glibc links that list through the mutexes' own
  // memory and the kernel walks it when the thread ends; left in, the next
  // lock of any robust mutex on this thread would write into memory that is
  // gone. `mark` is ThreadListMark() from before the TryLock.
  static void ForgetAfterFault(const uint8_t* object, uintptr_t mark) noexcept;

  pthread_mutex_t* Mutex() const noexcept {
    return reinterpret_cast<pthread_mutex_t*>(object_ + kLockMutexOffset);
  }

 private:
  uint8_t* object_;
};

}  // namespace vondle::shm

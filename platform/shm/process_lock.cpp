#include "platform/shm/process_lock.h"

#include <cerrno>
#include <cstring>

namespace vondle::shm {

namespace {
uint32_t* MagicWord(uint8_t* object) noexcept { return reinterpret_cast<uint32_t*>(object); }
}  // namespace

bool ProcessLock::Initialised() const noexcept {
  return __atomic_load_n(MagicWord(object_), __ATOMIC_ACQUIRE) == kLockMagic;
}

int ProcessLock::Initialise() noexcept {
  __atomic_store_n(MagicWord(object_), 0u, __ATOMIC_RELEASE);
  pthread_mutexattr_t attr;
  int rc = pthread_mutexattr_init(&attr);
  if (rc != 0) return rc;
  rc = pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  if (rc == 0) rc = pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  if (rc == 0) {
    std::memset(object_ + kLockMutexOffset, 0, sizeof(pthread_mutex_t));
    rc = pthread_mutex_init(Mutex(), &attr);
  }
  pthread_mutexattr_destroy(&attr);
  if (rc != 0) return rc;
  __atomic_store_n(reinterpret_cast<uint32_t*>(object_ + 4), kLockVersion, __ATOMIC_RELAXED);
  __atomic_store_n(MagicWord(object_), kLockMagic, __ATOMIC_RELEASE);
  return 0;
}

LockResult ProcessLock::TryLock() noexcept {
  const int rc = pthread_mutex_trylock(Mutex());
  if (rc == 0) return {kLockAcquired, 0};
  if (rc == EBUSY) return {kLockBusy, 0};
  if (rc == EOWNERDEAD) {
    const int c = pthread_mutex_consistent(Mutex());
    if (c == 0) return {kLockAbandoned, 0};
    // Cannot happen for a robust mutex we now own; give it back rather
    // than keep a lock we could not repair.
    pthread_mutex_unlock(Mutex());
    return {kLockFailed, c};
  }
  return {kLockFailed, rc};
}

int ProcessLock::Unlock() noexcept { return pthread_mutex_unlock(Mutex()); }

}  // namespace vondle::shm

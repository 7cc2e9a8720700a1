#include "platform/shm/process_lock.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vondle::shm {

namespace {
uint32_t* MagicWord(uint8_t* object) noexcept { return reinterpret_cast<uint32_t*>(object); }
// The head the C library registered for this thread (set_robust_list).
robust_list_head* ThreadHead() noexcept {
  thread_local robust_list_head* head = nullptr;
  if (head == nullptr) {
    void* h = nullptr;
    size_t len = 0;
    if (::syscall(SYS_get_robust_list, 0, &h, &len) == 0 && len == sizeof(robust_list_head)) {
      head = static_cast<robust_list_head*>(h);
    }
  }
  return head;
}

}  // namespace

uintptr_t ProcessLock::ThreadListMark() noexcept {
  robust_list_head* h = ThreadHead();
  return h == nullptr ? 0 : reinterpret_cast<uintptr_t>(h->list.next);
}

void ProcessLock::ForgetAfterFault(const uint8_t* object, uintptr_t mark) noexcept {
  robust_list_head* h = ThreadHead();
  if (h == nullptr || mark == 0) return;
  const uintptr_t lo = reinterpret_cast<uintptr_t>(object);
  const auto inside = [lo](const void* p) {
    const uintptr_t a = reinterpret_cast<uintptr_t>(p) & ~uintptr_t{1};
    return a >= lo && a < lo + kLockObjectSize;
  };
  // The mutex taken last sits at the head: the list goes back to what it
  // was before. glibc links it both ways, so the entry that follows points
  // back at the head again (for an empty list that is the word the library
  // keeps before the head).
  if (inside(h->list.next)) {
    h->list.next = reinterpret_cast<robust_list*>(mark);
#if __PTHREAD_MUTEX_HAVE_PREV
    *reinterpret_cast<void**>((mark & ~uintptr_t{1}) - sizeof(void*)) = h;
#endif
  }
  if (inside(h->list_op_pending)) h->list_op_pending = nullptr;
}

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

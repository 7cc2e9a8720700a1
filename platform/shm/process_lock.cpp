#include "platform/shm/process_lock.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace vondle::shm {

// The agent writes the C library's mutex fields by their place; a C library
// or an architecture that lays the mutex out otherwise must not build.
static_assert(sizeof(int) == 4 && sizeof(unsigned int) == 4);
static_assert(offsetof(pthread_mutex_t, __data.__lock) == 0);
static_assert(offsetof(pthread_mutex_t, __data.__count) == 4);
static_assert(offsetof(pthread_mutex_t, __data.__owner) == 8);
static_assert(offsetof(pthread_mutex_t, __data.__nusers) == 12);
static_assert(offsetof(pthread_mutex_t, __data.__kind) == 16);
static_assert(sizeof(pthread_mutex_t) == 40);
static_assert(sizeof(robust_list_head) == 3 * sizeof(void*));

namespace {

// The C library's __owner of a robust mutex released while inconsistent
// (taken abandoned, INT_MAX in __owner, and never marked consistent). For
// good: only pthread_mutex_init clears it.
constexpr int kOwnerNotRecoverable = INT_MAX - 1;
// A holder that keeps flipping the word between our attempts is busy.
constexpr int kMaxAttempts = 16;

uint32_t* MagicWord(uint8_t* object) noexcept { return reinterpret_cast<uint32_t*>(object); }

// The state of this thread's hold. Constant-initialised (no guard on
// access); the head is registered with the kernel only during a hold, and
// only its own memory is ever linked into it.
struct ThreadHold {
  robust_list_head head;
  robust_list entry;
  void* saved_head;      // the C library's head, registered again after the hold
  bool registered;       // our head is the kernel's now
  const uint32_t* word;  // the futex word held, nullptr when none
};
thread_local ThreadHold t_hold{};

void SignalFence() noexcept { __atomic_signal_fence(__ATOMIC_SEQ_CST); }

// Registers the thread's own head, empty, with the entry for `word` as
// the pending operation. False (errno set) when the kernel refuses.
bool Register(ThreadHold& t, uint32_t* word) noexcept {
  if (!t.registered) {
    void* h = nullptr;
    size_t len = 0;
    if (::syscall(SYS_get_robust_list, 0, &h, &len) != 0) h = nullptr;
    // After a fault nobody cleaned up, ours may still be in; keep the
    // head saved then.
    if (h != &t.head) t.saved_head = h;
  }
  t.entry.next = &t.head.list;
  t.head.list.next = &t.head.list;
  t.head.futex_offset =
      static_cast<long>(reinterpret_cast<uintptr_t>(word) - reinterpret_cast<uintptr_t>(&t.entry));
  t.head.list_op_pending = &t.entry;
  SignalFence();
  if (::syscall(SYS_set_robust_list, &t.head, sizeof(robust_list_head)) != 0) return false;
  t.registered = true;
  return true;
}

void Restore(ThreadHold& t) noexcept {
  if (t.registered) {
    ::syscall(SYS_set_robust_list, t.saved_head, sizeof(robust_list_head));
    t.registered = false;
  }
  t.head.list.next = &t.head.list;
  t.head.list_op_pending = nullptr;
  t.word = nullptr;
}

void Wake(uint32_t* word) noexcept {
  // Shared, not private: the waiters are other processes, and the C
  // library waits on robust mutexes with shared futex operations.
  ::syscall(SYS_futex, word, FUTEX_WAKE, 1, nullptr, nullptr, 0);
}

// Releases a word this thread holds, as a dying holder's list entry would
// be handled if the thread ended in between.
void ReleaseWord(ThreadHold& t, uint32_t* word) noexcept {
  t.head.list_op_pending = &t.entry;
  SignalFence();
  t.head.list.next = &t.head.list;
  SignalFence();
  if ((__atomic_exchange_n(word, 0u, __ATOMIC_RELEASE) & FUTEX_WAITERS) != 0) Wake(word);
  SignalFence();
  Restore(t);
}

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
  ThreadHold& t = t_hold;
  if (t.word != nullptr) return {kLockFailed, EDEADLK};
  pthread_mutex_t* const m = Mutex();
  uint32_t* const word = reinterpret_cast<uint32_t*>(&m->__data.__lock);
  // Before the word: the C library's trylock on such a mutex takes the
  // word and keeps it, so a word held for good may come with it.
  if (__atomic_load_n(&m->__data.__owner, __ATOMIC_RELAXED) == kOwnerNotRecoverable) {
    return {kLockFailed, ENOTRECOVERABLE};
  }
  // Read each time: a forked child has a thread id of its own.
  const uint32_t tid = static_cast<uint32_t>(::gettid()) & FUTEX_TID_MASK;
  if (!Register(t, word)) {
    const int err = errno;
    Restore(t);
    return {kLockFailed, err};
  }

  bool abandoned = false;
  bool got = false;
  uint32_t seen = 0;
  for (int i = 0; i < kMaxAttempts && !got; ++i) {
    if ((seen & FUTEX_OWNER_DIED) != 0) {
      // The kernel marked the word at its holder's death; waiters keep
      // their bit so that our release wakes one.
      got = __atomic_compare_exchange_n(word, &seen, tid | (seen & FUTEX_WAITERS), false,
                                        __ATOMIC_ACQUIRE, __ATOMIC_RELAXED);
      abandoned = got;
    } else {
      uint32_t expected = 0;
      got = __atomic_compare_exchange_n(word, &expected, tid, false, __ATOMIC_ACQUIRE,
                                        __ATOMIC_RELAXED);
      seen = expected;
      if (!got && (seen & FUTEX_OWNER_DIED) == 0) break;  // held
    }
  }
  if (!got) {
    Restore(t);
    return {kLockBusy, 0};
  }
  // Ours: linked in before the pending mark goes, so that our death
  // between here and the release still marks the word.
  t.head.list.next = &t.entry;
  SignalFence();
  t.head.list_op_pending = nullptr;
  t.word = word;

  if (abandoned) {
    // Consistent at once, as pthread_mutex_consistent would make it; the
    // dead holder's count of users stays (the release takes it off).
    __atomic_store_n(&m->__data.__count, 1u, __ATOMIC_RELAXED);
    __atomic_store_n(&m->__data.__owner, static_cast<int>(tid), __ATOMIC_RELAXED);
    return {kLockAbandoned, 0};
  }
  if (__atomic_load_n(&m->__data.__owner, __ATOMIC_RELAXED) == kOwnerNotRecoverable) {
    __atomic_store_n(&m->__data.__count, 0u, __ATOMIC_RELAXED);
    ReleaseWord(t, word);
    return {kLockFailed, ENOTRECOVERABLE};
  }
  __atomic_store_n(&m->__data.__owner, static_cast<int>(tid), __ATOMIC_RELAXED);
  __atomic_fetch_add(&m->__data.__nusers, 1u, __ATOMIC_RELAXED);
  __atomic_store_n(&m->__data.__count, 1u, __ATOMIC_RELAXED);
  return {kLockAcquired, 0};
}

int ProcessLock::Unlock() noexcept {
  ThreadHold& t = t_hold;
  pthread_mutex_t* const m = Mutex();
  uint32_t* const word = reinterpret_cast<uint32_t*>(&m->__data.__lock);
  if (t.word != word) return EPERM;
  const uint32_t tid = static_cast<uint32_t>(::gettid()) & FUTEX_TID_MASK;
  if ((__atomic_load_n(word, __ATOMIC_RELAXED) & FUTEX_TID_MASK) != tid) {
    // Someone overwrote the word: whoever it names now is not ours to
    // release. The hold ends on our side.
    Restore(t);
    return EPERM;
  }
  // A holder that took it abandoned and never marked it consistent would
  // leave it not recoverable; ours is always consistent, so the owner goes.
  __atomic_store_n(&m->__data.__owner, 0, __ATOMIC_RELAXED);
  __atomic_fetch_sub(&m->__data.__nusers, 1u, __ATOMIC_RELAXED);
  ReleaseWord(t, word);
  return 0;
}

void ProcessLock::ForgetAfterFault() noexcept { Restore(t_hold); }

}  // namespace vondle::shm

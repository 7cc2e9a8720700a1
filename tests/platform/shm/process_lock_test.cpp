#include "platform/shm/process_lock.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>

#include "platform/shm/shared_block.h"
#include "tests/support/app/test_extension_runner.h"

namespace vondle::shm {
namespace {

using vondle::testing::RunTestExtension;
using vondle::testing::ShmKeyScope;
using vondle::testing::TestExtension;

// The head the kernel has for this thread.
void* RegisteredHead() {
  void* h = nullptr;
  size_t len = 0;
  EXPECT_EQ(::syscall(SYS_get_robust_list, 0, &h, &len), 0);
  return h;
}

bool ListEmpty(void* head) {
  auto* h = static_cast<robust_list_head*>(head);
  return static_cast<void*>(h->list.next) == head && h->list_op_pending == nullptr;
}

int WaitChild(pid_t child) {
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// What the extension's pthread_mutex_trylock says (another process).
std::string ExtensionTry(const ShmKeyScope& key) {
  return RunTestExtension({"--key", key.KeyText(), "trylock"}).out;
}

class ProcessLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(block_.Open(key_.key(), {}).error, "");
    glibc_head_ = RegisteredHead();
    ASSERT_TRUE(ListEmpty(glibc_head_));
  }
  // A failed test may leave the thread holding: its registration goes.
  void TearDown() override { ProcessLock::ForgetAfterFault(); }
  pthread_mutex_t* M() const { return block_.Lock().Mutex(); }
  uint32_t Word() const { return __atomic_load_n(&M()->__data.__lock, __ATOMIC_SEQ_CST); }
  // The thread is back on the C library's own head, with nothing on it.
  void ExpectThreadClean() const {
    EXPECT_EQ(RegisteredHead(), glibc_head_);
    EXPECT_TRUE(ListEmpty(glibc_head_));
  }

  ShmKeyScope key_;
  SharedBlock block_;
  void* glibc_head_ = nullptr;
};

TEST_F(ProcessLockTest, KeepsTheLibraryFieldsAsTheLibraryDoes) {
  ASSERT_EQ(block_.Lock().TryLock().status, kLockAcquired);
  const int tid = static_cast<int>(::gettid());
  EXPECT_EQ(Word(), static_cast<uint32_t>(tid));
  EXPECT_EQ(M()->__data.__owner, tid);
  EXPECT_EQ(M()->__data.__nusers, 1u);
  EXPECT_NE(RegisteredHead(), glibc_head_);  // our own head during the hold
  // The C library sees a mutex it cannot take and no stale owner.
  EXPECT_EQ(ExtensionTry(key_), "trylock=EBUSY\n");
  EXPECT_EQ(block_.Lock().TryLock().error, EDEADLK);  // one hold per thread
  EXPECT_EQ(block_.Lock().Unlock(), 0);
  EXPECT_EQ(Word(), 0u);
  EXPECT_EQ(M()->__data.__owner, 0);
  EXPECT_EQ(M()->__data.__nusers, 0u);
  ExpectThreadClean();
  EXPECT_EQ(block_.Lock().Unlock(), EPERM);  // nothing held
  EXPECT_EQ(ExtensionTry(key_), "trylock=0\n");
}

TEST_F(ProcessLockTest, BusyWhileTheExtensionHoldsAndTheWaiterIsWoken) {
  {
    TestExtension holder({"--key", key_.KeyText(), "hold"});
    ASSERT_TRUE(holder.WaitForLine("held")) << holder.Output();
    EXPECT_EQ(block_.Lock().TryLock().status, kLockBusy);
    ExpectThreadClean();
    holder.Kill(SIGKILL);
    holder.Wait();
  }
  ASSERT_EQ(block_.Lock().TryLock().status, kLockAbandoned);
  ASSERT_EQ(block_.Lock().Unlock(), 0);
  // The extension waits in the kernel (the waiters bit) while we hold; our
  // release wakes it.
  ASSERT_EQ(block_.Lock().TryLock().status, kLockAcquired);
  TestExtension waiter({"--key", key_.KeyText(), "hold", "0"});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while ((Word() & FUTEX_WAITERS) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_NE(Word() & FUTEX_WAITERS, 0u);
  EXPECT_EQ(block_.Lock().Unlock(), 0);
  EXPECT_TRUE(waiter.WaitForLine("held")) << waiter.Output();
  EXPECT_EQ(waiter.Wait(), 0);
  ExpectThreadClean();
}

// Any account may write the lock object. Pointers planted in the mutex's
// list fields while the agent holds it are never followed: the release
// neither faults on a page it may not touch nor writes into a variable.
TEST_F(ProcessLockTest, PlantedListPointersAreNeverFollowed) {
  void* const page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(page, MAP_FAILED);
  static volatile uintptr_t canary[4] = {11, 22, 33, 44};
  struct Case {
    const char* name;
    void* target;
    bool fill_all = false;  // every byte of the mutex but the futex word
    bool from_child = false;
  };
  const Case cases[] = {
      {"a page mapped without access", page},
      {"a variable of the agent's", const_cast<uintptr_t*>(&canary[1])},
      {"garbage in every other byte", nullptr, true},
      {"written by another process", page, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(block_.Lock().TryLock().status, kLockAcquired);
    auto plant = [&](pthread_mutex_t* m) {
      if (c.fill_all) {
        std::memset(reinterpret_cast<uint8_t*>(m) + 4, 0xA5, sizeof(pthread_mutex_t) - 4);
      } else {
        m->__data.__list.__prev = static_cast<__pthread_list_t*>(c.target);
        m->__data.__list.__next = static_cast<__pthread_list_t*>(c.target);
      }
    };
    if (c.from_child) {
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        SharedBlock other;
        BlockOpenOptions o;
        o.create = false;
        o.initialise_lock = false;
        if (!other.Open(key_.key(), o).error.empty()) ::_exit(1);
        plant(other.Lock().Mutex());
        ::_exit(0);
      }
      ASSERT_EQ(WaitChild(child), 0);
    } else {
      plant(M());
    }
    EXPECT_EQ(block_.Lock().Unlock(), 0);
    EXPECT_EQ(Word(), 0u);
    EXPECT_EQ(canary[0], 11u);
    EXPECT_EQ(canary[1], 22u);
    EXPECT_EQ(canary[2], 33u);
    EXPECT_EQ(canary[3], 44u);
    ExpectThreadClean();
    if (c.fill_all) {
      // Garbage in the kind is the extension's own problem; the agent goes
      // on without it.
      ASSERT_EQ(block_.Lock().TryLock().status, kLockAcquired);
      EXPECT_EQ(block_.Lock().Unlock(), 0);
      ASSERT_EQ(block_.Lock().Initialise(), 0);
    }
    EXPECT_EQ(ExtensionTry(key_), "trylock=0\n");
  }
  ::munmap(page, 4096);
}

TEST_F(ProcessLockTest, AWordOverwrittenDuringTheHoldIsLeftAlone) {
  ASSERT_EQ(block_.Lock().TryLock().status, kLockAcquired);
  constexpr uint32_t kOther = 0x00012345;
  __atomic_store_n(&M()->__data.__lock, kOther, __ATOMIC_SEQ_CST);
  EXPECT_EQ(block_.Lock().Unlock(), EPERM);
  EXPECT_EQ(Word(), kOther);
  ExpectThreadClean();
}

// The agent's holder ends without releasing: the kernel marks the word from
// the agent's private list, so the extension gets EOWNERDEAD, or the next
// agent pass 128; either can lock afterwards.
TEST_F(ProcessLockTest, AnAgentHolderThatDiesIsRecoveredByBoth) {
  enum class How { kExit, kKill, kThreadEnds };
  struct Case {
    const char* name;
    How how;
    bool agent_next;  // the next taker: the agent, else the extension
  };
  const Case cases[] = {
      {"process exits, extension next", How::kExit, false},
      {"process killed, extension next", How::kKill, false},
      {"process exits, agent next", How::kExit, true},
      {"process killed, agent next", How::kKill, true},
      {"thread ends, extension next", How::kThreadEnds, false},
      {"thread ends, agent next", How::kThreadEnds, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.how == How::kThreadEnds) {
      int status = -2;
      std::thread t([&] { status = block_.Lock().TryLock().status; });
      t.join();
      ASSERT_EQ(status, kLockAcquired);
    } else {
      int fds[2];
      ASSERT_EQ(::pipe(fds), 0);
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        ::close(fds[0]);
        const char ok = block_.Lock().TryLock().status == kLockAcquired ? 'y' : 'n';
        if (::write(fds[1], &ok, 1) != 1) ::_exit(2);
        if (c.how == How::kKill) {
          for (;;) ::pause();
        }
        ::_exit(0);  // holding it
      }
      ::close(fds[1]);
      char ok = 0;
      ASSERT_EQ(::read(fds[0], &ok, 1), 1);
      ::close(fds[0]);
      ASSERT_EQ(ok, 'y');
      if (c.how == How::kKill) ::kill(child, SIGKILL);
      WaitChild(child);
    }
    EXPECT_NE(Word() & FUTEX_OWNER_DIED, 0u);
    if (c.agent_next) {
      EXPECT_EQ(block_.Lock().TryLock().status, kLockAbandoned);
      EXPECT_EQ(M()->__data.__owner, static_cast<int>(::gettid()));  // consistent
      EXPECT_EQ(block_.Lock().Unlock(), 0);
      ExpectThreadClean();
    } else {
      EXPECT_EQ(ExtensionTry(key_), "trylock=EOWNERDEAD\n");
    }
    EXPECT_EQ(ExtensionTry(key_), "trylock=0\n");
    EXPECT_EQ(block_.Lock().TryLock().status, kLockAcquired);
    EXPECT_EQ(block_.Lock().Unlock(), 0);
  }
}

// An extension worker killed holding the lock: the next agent attempt gets
// it as abandoned, repaired, and the extension locks again afterwards.
TEST_F(ProcessLockTest, AnExtensionHolderKilledIsRecovered) {
  TestExtension holder({"--key", key_.KeyText(), "hold"});
  ASSERT_TRUE(holder.WaitForLine("held")) << holder.Output();
  holder.Kill(SIGKILL);
  EXPECT_EQ(holder.Wait(), 128 + SIGKILL);
  EXPECT_EQ(block_.Lock().TryLock().status, kLockAbandoned);
  EXPECT_EQ(block_.Lock().Unlock(), 0);
  EXPECT_EQ(ExtensionTry(key_), "trylock=0\n");
  EXPECT_EQ(
      RunTestExtension({"--key", key_.KeyText(), "set-counts", "1", "2", "3", "4", "5"}).status, 0);
  EXPECT_EQ(block_.Lock().TryLock().status, kLockAcquired);
  EXPECT_EQ(block_.Lock().Unlock(), 0);
}

TEST_F(ProcessLockTest, NotRecoverableForBothSides) {
  ASSERT_EQ(RunTestExtension({"--key", key_.KeyText(), "poison"}).status, 0);
  const LockResult r = block_.Lock().TryLock();
  EXPECT_EQ(r.status, kLockFailed);
  EXPECT_EQ(r.error, ENOTRECOVERABLE);
  EXPECT_EQ(Word(), 0u);  // what the attempt took is given back
  ExpectThreadClean();
  EXPECT_EQ(ExtensionTry(key_), "trylock=ENOTRECOVERABLE\n");
  // The C library's trylock keeps the word it took there (its holder is
  // gone); the agent still sees the state, not a busy lock.
  EXPECT_NE(Word(), 0u);
  EXPECT_EQ(block_.Lock().TryLock().error, ENOTRECOVERABLE);
  ExpectThreadClean();
}

}  // namespace
}  // namespace vondle::shm

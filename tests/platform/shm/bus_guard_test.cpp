#include "platform/shm/bus_guard.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "platform/shm/process_lock.h"
#include "tests/support/app/test_extension_runner.h"

namespace vondle::shm {
namespace {

using vondle::testing::ShmKeyScope;

// A shared object of one page, mapped; Cut() truncates it to 0 behind the
// mapping, as another process may.
class Mapped {
 public:
  explicit Mapped(int64_t key) : name_("/VONDLE_SHM_" + std::to_string(key)) {
    fd_ = ::shm_open(name_.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    EXPECT_GE(fd_, 0);
    EXPECT_EQ(::ftruncate(fd_, 4096), 0);
    void* p = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    EXPECT_NE(p, MAP_FAILED);
    data_ = static_cast<uint8_t*>(p);
  }
  ~Mapped() {
    ::munmap(data_, 4096);
    ::close(fd_);
    ::shm_unlink(name_.c_str());
  }
  void Cut() { ASSERT_EQ(::ftruncate(fd_, 0), 0); }
  uint8_t* data() const { return data_; }

 private:
  std::string name_;
  int fd_ = -1;
  uint8_t* data_ = nullptr;
};

TEST(BusGuardTest, AccessesToATruncatedMappingReturnFalse) {
  struct Case {
    const char* name;
    bool cut;
    bool write;
    bool want;
  };
  const Case cases[] = {
      {"read, intact", false, false, true},
      {"write, intact", false, true, true},
      {"read, truncated", true, false, false},
      {"write, truncated", true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ShmKeyScope key;
    Mapped m(key.key());
    if (c.cut) m.Cut();
    uint8_t buf[64] = {};
    uint8_t* const p = m.data();
    const bool ok = BusGuarded([&] {
      if (c.write) {
        std::memset(p, 7, sizeof buf);
      } else {
        std::memcpy(buf, p, sizeof buf);
      }
    });
    EXPECT_EQ(ok, c.want);
    // The next guarded run on this thread works as before.
    int n = 0;
    EXPECT_TRUE(BusGuarded([&] { n = 1; }));
    EXPECT_EQ(n, 1);
  }
}

TEST(BusGuardTest, RepeatedFaultsOnOneThread) {
  ShmKeyScope key;
  Mapped m(key.key());
  m.Cut();
  volatile uint8_t* const p = m.data();
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(BusGuarded([&] { p[100] = 1; }));
}

TEST(BusGuardDeathTest, AFaultOutsideAGuardStillEndsTheProcess) {
  InstallBusHandler();
  EXPECT_DEATH(
      {
        ShmKeyScope key;
        Mapped m(key.key());
        m.Cut();
        volatile uint8_t* const p = m.data();
        p[0] = 1;
      },
      "");
}

// What the process did with a sent SIGBUS before the handler came stays so
// outside a guard: a handler is called, an ignored one stays ignored. The
// child is a fresh run of the binary, so it installs the handler itself.
void CountBus(int) { ::_exit(7); }

TEST(BusGuardDeathTest, ASentSignalKeepsTheEarlierDisposition) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer keeps SIGBUS for its own handler";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::signal(SIGBUS, SIG_IGN);
        InstallBusHandler();
        ::raise(SIGBUS);
        ::_exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(
      {
        ::signal(SIGBUS, CountBus);
        InstallBusHandler();
        ::raise(SIGBUS);
        ::_exit(0);
      },
      ::testing::ExitedWithCode(7), "");
  EXPECT_EXIT(
      {
        InstallBusHandler();
        ::raise(SIGBUS);
        ::_exit(0);
      },
      ::testing::KilledBySignal(SIGBUS), "");
}

// The head the kernel has for this thread.
robust_list_head* Head() {
  void* h = nullptr;
  size_t len = 0;
  EXPECT_EQ(::syscall(SYS_get_robust_list, 0, &h, &len), 0);
  return static_cast<robust_list_head*>(h);
}

// The lock object vanishes while the agent holds its mutex: the release
// faults, and the thread goes back to the C library's own robust list,
// which never held the lost mutex.
TEST(BusGuardTest, AHeldMutexWhoseObjectVanishedLeavesNoRegistrationBehind) {
  struct Case {
    const char* name;
    bool cut_before_lock;
  };
  for (const Case c : {Case{"cut while held", false}, Case{"cut before the attempt", true}}) {
    SCOPED_TRACE(c.name);
    ShmKeyScope key;
    Mapped m(key.key());
    ProcessLock lock(m.data());
    ASSERT_EQ(lock.Initialise(), 0);
    robust_list_head* const h = Head();
    ASSERT_EQ(static_cast<void*>(h->list.next), static_cast<void*>(h));
    if (c.cut_before_lock) {
      m.Cut();
      EXPECT_FALSE(BusGuarded([&] { lock.TryLock(); }));
    } else {
      ASSERT_TRUE(lock.TryLock().Held());
      ASSERT_NE(Head(), h);  // the agent's own head during the hold
      m.Cut();
      EXPECT_FALSE(BusGuarded([&] { lock.Unlock(); }));
    }
    ProcessLock::ForgetAfterFault();
    EXPECT_EQ(Head(), h);
    EXPECT_EQ(static_cast<void*>(h->list.next), static_cast<void*>(h));
    EXPECT_EQ(h->list_op_pending, nullptr);
    // Another lock object works on this thread, on both sides.
    ShmKeyScope key2;
    Mapped m2(key2.key());
    ProcessLock lock2(m2.data());
    ASSERT_EQ(lock2.Initialise(), 0);
    ASSERT_TRUE(lock2.TryLock().Held());
    EXPECT_EQ(lock2.Unlock(), 0);
    ASSERT_EQ(pthread_mutex_lock(lock2.Mutex()), 0);
    EXPECT_NE(static_cast<void*>(h->list.next), static_cast<void*>(h));  // the library's list
    ASSERT_EQ(pthread_mutex_unlock(lock2.Mutex()), 0);
    EXPECT_EQ(Head(), h);
    EXPECT_EQ(static_cast<void*>(h->list.next), static_cast<void*>(h));
  }
}

}  // namespace
}  // namespace vondle::shm

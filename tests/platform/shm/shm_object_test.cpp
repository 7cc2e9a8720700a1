/*
 * Tests the creation, checking and reuse of the named shared memory objects, and the lock kept in
 * one of them, against real objects under /dev/shm. A ShmKeyScope supplies the key from which a
 * test derives its object names. The other side is played by a separate tool process, which can
 * create the objects, hold the lock, die with it or spoil it. Results are read both from the open
 * report and from outside with stat, so a report that disagrees with the file shows. In the lock
 * tests the order of steps matters, since each result depends on how the previous holder let go.
 */
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/shm/process_lock.h"
#include "platform/shm/shared_block.h"
#include "platform/shm/shm_object.h"
#include "tests/support/app/test_extension_runner.h"

namespace vondle::shm {
namespace {

using vondle::testing::RunTestExtension;
using vondle::testing::ShmKeyScope;
using vondle::testing::TestExtension;

// A mode of 0 stands for a missing object. An existing file has its type bits set in st_mode, so
// even one with permissions 0000 does not read as missing. The name brings its own leading slash.
struct stat StatName(const std::string& name) {
  struct stat st {};
  if (::stat(("/dev/shm" + name).c_str(), &st) != 0) st.st_mode = 0;
  return st;
}

bool Exists(const std::string& name) { return StatName(name).st_mode != 0; }

// Makes `name` by hand with the size and mode given (the umask cleared).
void MakeRaw(const std::string& name, off_t size, mode_t mode) {
  // O_EXCL makes a leftover object fail the test here instead of being taken for the one just
  // made.
  const int fd = ::shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, mode);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  // shm_open applies the umask, so under 022 a mode of 0666 would become 0644. fchmod is not
  // subject to it.
  ASSERT_EQ(::fchmod(fd, mode), 0);
  if (size > 0) {
    ASSERT_EQ(::ftruncate(fd, size), 0);
  }
  ::close(fd);
}

// The umask belongs to the whole process, so it is put back at the end of the scope for the tests
// that follow.
class UmaskScope {
 public:
  explicit UmaskScope(mode_t m) : old_(::umask(m)) {}
  ~UmaskScope() { ::umask(old_); }

 private:
  mode_t old_;
};

// A group other than the process's own, for the tight form.
gid_t OtherGroup() {
  if (struct group* g = ::getgrnam("nogroup")) return g->gr_gid;
  return 65534;
}

TEST(ShmObjectTest, CreatesWithTheConfiguredModeWhateverTheUmask) {
  ShmKeyScope key;
  // This umask would cut 0666 down to 0600, so finding 0666 below shows that the mode does not
  // depend on it.
  UmaskScope um(077);
  SharedBlock b;
  const BlockOpenReport r = b.Open(key.key(), {});
  ASSERT_EQ(r.error, "");
  EXPECT_TRUE(r.data_created);
  EXPECT_TRUE(r.lock_created);
  EXPECT_TRUE(r.lock_initialised);
  for (const std::string& name : {r.data_name, r.lock_name}) {
    const struct stat st = StatName(name);
    EXPECT_EQ(st.st_mode & 07777, 0666u) << name;
    EXPECT_EQ(st.st_uid, ::geteuid()) << name;
  }
  EXPECT_EQ(StatName(r.data_name).st_size, 136);
  EXPECT_EQ(StatName(r.lock_name).st_size, 64);
}

TEST(ShmObjectTest, TightFormGivesModeAndGroup) {
  if (::geteuid() != 0) GTEST_SKIP() << "chown to another group needs root";
  ShmKeyScope key;
  UmaskScope um(077);
  BlockOpenOptions o;
  o.access.mode = 0660;
  o.access.group = OtherGroup();
  SharedBlock b;
  const BlockOpenReport r = b.Open(key.key(), o);
  ASSERT_EQ(r.error, "");
  for (const std::string& name : {r.data_name, r.lock_name}) {
    const struct stat st = StatName(name);
    EXPECT_EQ(st.st_mode & 07777, 0660u) << name;
    EXPECT_EQ(st.st_gid, OtherGroup()) << name;
  }
}

// An empty result has two meanings, told apart by err: no group was asked for, or the name is
// unknown. Text made of digits comes back as the gid itself.
TEST(ShmObjectTest, ResolveGroup) {
  std::string err;
  EXPECT_EQ(ResolveGroup("", err), std::nullopt);
  EXPECT_EQ(err, "");
  EXPECT_EQ(ResolveGroup("4242", err), std::optional<gid_t>(4242));
  EXPECT_EQ(ResolveGroup("root", err), std::optional<gid_t>(0));
  EXPECT_EQ(ResolveGroup("no-such-group-vondle", err), std::nullopt);
  EXPECT_NE(err.find("no-such-group-vondle"), std::string::npos) << err;
}

TEST(ShmObjectTest, OpensWhatTheExtensionToolMade) {
  ShmKeyScope key;
  const auto made = RunTestExtension({"--key", key.KeyText(), "--create", "open"});
  ASSERT_EQ(made.status, 0) << made.out;
  EXPECT_EQ(made.out, "opened created=1,1\n");
  SharedBlock b;
  const BlockOpenReport r = b.Open(key.key(), {});
  ASSERT_EQ(r.error, "");
  EXPECT_FALSE(r.data_created);
  EXPECT_FALSE(r.lock_created);
  EXPECT_FALSE(r.lock_initialised);  // the tool's initialisation stands
  // Each Lock() call refers to the same mutex, so the next line can release what this one took.
  EXPECT_EQ(b.Lock().TryLock().status, kLockAcquired);
  EXPECT_EQ(b.Lock().Unlock(), 0);
}

TEST(ShmObjectTest, Sizes) {
  struct Case {
    off_t size;
    std::string error;  // "" when it opens
    bool grown;
  };
  // Size 0 is an object made but not yet sized, and it is grown to 136. A short size other than 0
  // is refused, even when one byte is missing. A larger object opens and keeps its file size,
  // while Size() still reports 136.
  const Case cases[] = {
      {0, "", true},
      {100, "shm size 100 < 136", false},
      {135, "shm size 135 < 136", false},
      {136, "", false},
      {4096, "", false},
  };
  for (const Case& c : cases) {
    ShmKeyScope key;
    const std::string name = ShmDataName(key.key());
    MakeRaw(name, c.size, 0666);
    ShmObject o;
    const std::string err = o.Open(name, kShmDataSize, {}, true);
    if (c.error.empty()) {
      EXPECT_EQ(err, "") << c.size;
      EXPECT_EQ(o.Grown(), c.grown) << c.size;
      EXPECT_EQ(o.Size(), kShmDataSize);
      EXPECT_EQ(StatName(name).st_size, c.size == 0 ? 136 : c.size);
      o.Data()[135] = 7;  // the whole mapping is reachable
    } else {
      // rfind with position 0 is a prefix test, so the message may go on after the expected text.
      EXPECT_EQ(err.rfind(c.error, 0), 0u) << err;
      EXPECT_FALSE(o.IsOpen());
      EXPECT_EQ(StatName(name).st_size, c.size) << "left as found";
    }
  }
}

TEST(ShmObjectTest, RefusesWritableBeyondTheModeAndLeavesIt) {
  struct Case {
    mode_t found;
    mode_t configured;
    bool refused;
  };
  // Only write bits beyond the configured mode lead to a refusal. 0664 against 0660 adds just a
  // read bit and opens; 0660 against 0640 adds group write and is refused. Fewer bits than
  // configured, as in 0600, are accepted.
  const Case cases[] = {
      {0666, 0660, true}, {0662, 0660, true},  {0664, 0660, false},
      {0660, 0640, true}, {0600, 0660, false}, {0666, 0666, false},
  };
  for (const Case& c : cases) {
    ShmKeyScope key;
    const std::string name = ShmDataName(key.key());
    MakeRaw(name, 136, c.found);
    ShmObject o;
    ShmAccess a;
    a.mode = c.configured;
    const std::string err = o.Open(name, kShmDataSize, a, true);
    if (c.refused) {
      EXPECT_NE(err.find(name), std::string::npos) << err;
      EXPECT_NE(err.find("writable beyond shm_mode"), std::string::npos) << err;
      EXPECT_TRUE(Exists(name)) << "never unlinked";
    } else {
      EXPECT_EQ(err, "") << std::oct << c.found << " " << c.configured;
    }
  }
}

TEST(ShmObjectTest, RefusesAForeignOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "the tool switches to nobody only as root";
  ShmKeyScope key;
  const auto made =
      RunTestExtension({"--key", key.KeyText(), "--as-user", "nobody", "--create", "open"});
  ASSERT_EQ(made.status, 0) << made.out;
  const std::string name = ShmDataName(key.key());
  // Makes sure the tool really switched user. With an object owned by root the refusal below would
  // have no cause.
  ASSERT_NE(StatName(name).st_uid, 0u);
  SharedBlock b;
  const BlockOpenReport r = b.Open(key.key(), {});
  EXPECT_NE(r.error.find(name), std::string::npos) << r.error;
  EXPECT_NE(r.error.find("is owned by uid"), std::string::npos) << r.error;
  EXPECT_FALSE(b.IsOpen());
  EXPECT_TRUE(Exists(name));
  EXPECT_TRUE(Exists(ShmLockName(key.key())));
}

TEST(ShmObjectTest, LockObjectWithoutMagic) {
  ShmKeyScope key;
  // Its creator died after ftruncate, before the mutex was set up.
  MakeRaw(ShmLockName(key.key()), 64, 0666);
  {
    // This opener may create objects but not set up a mutex, so it has to give up on the
    // unprepared lock object.
    BlockOpenOptions ext;
    ext.create = true;
    ext.initialise_lock = false;
    SharedBlock b;
    const BlockOpenReport r = b.Open(key.key(), ext);
    EXPECT_NE(r.error.find("not initialised"), std::string::npos) << r.error;
    EXPECT_FALSE(b.IsOpen());
  }
  // The extension tool refuses it as well.
  EXPECT_EQ(RunTestExtension({"--key", key.KeyText(), "print"}).status, 3);
  SharedBlock b;
  const BlockOpenReport r = b.Open(key.key(), {});
  ASSERT_EQ(r.error, "");
  EXPECT_FALSE(r.lock_created);
  // Created and initialised are separate facts: the object was already there, but this open set up
  // its mutex.
  EXPECT_TRUE(r.lock_initialised);
  EXPECT_TRUE(b.Lock().Initialised());
  // The mutex is a process-shared one: another process waits for it.
  ASSERT_EQ(b.Lock().TryLock().status, kLockAcquired);
  TestExtension waiter({"--key", key.KeyText(), "hold", "0"});
  // The timeout is the wanted outcome here: while this process holds the lock, the waiter must not
  // report it. The line may come only after the unlock.
  EXPECT_FALSE(waiter.WaitForLine("held", std::chrono::milliseconds(200)));
  EXPECT_EQ(b.Lock().Unlock(), 0);
  EXPECT_TRUE(waiter.WaitForLine("held"));
  EXPECT_EQ(waiter.Wait(), 0);
}

TEST(ShmObjectTest, ZeroWaitResults) {
  ShmKeyScope key;
  SharedBlock b;
  ASSERT_EQ(b.Open(key.key(), {}).error, "");
  {
    TestExtension holder({"--key", key.KeyText(), "hold"});
    // Waiting for the line ensures that the holder has the lock before TryLock runs, otherwise
    // this process could take it first.
    ASSERT_TRUE(holder.WaitForLine("held")) << holder.Output();
    EXPECT_EQ(b.Lock().TryLock().status, kLockBusy);
    // SIGKILL cannot be caught, so the holder gets no chance to unlock. Its exit is reported as
    // 128 plus the signal number, 137.
    holder.Kill(SIGKILL);
    EXPECT_EQ(holder.Wait(), 128 + SIGKILL);
  }
  // The holder died: the lock is handed over, repaired.
  EXPECT_EQ(b.Lock().TryLock().status, kLockAbandoned);
  // An abandoned result still means that the lock is now held, so it needs an unlock like a normal
  // acquire. The plain acquire that follows shows that the repair lasts.
  ASSERT_EQ(b.Lock().Unlock(), 0);
  EXPECT_EQ(b.Lock().TryLock().status, kLockAcquired);
  ASSERT_EQ(b.Lock().Unlock(), 0);
  {
    // A second death checks that a lock repaired once can be handed over again.
    TestExtension dier({"--key", key.KeyText(), "die-holding"});
    EXPECT_EQ(dier.Wait(), 128 + SIGKILL);
    EXPECT_EQ(dier.Output(), "held\n");
  }
  EXPECT_EQ(b.Lock().TryLock().status, kLockAbandoned);
  ASSERT_EQ(b.Lock().Unlock(), 0);
}

TEST(ShmObjectTest, NotRecoverableIsReCreated) {
  ShmKeyScope key;
  SharedBlock b;
  ASSERT_EQ(b.Open(key.key(), {}).error, "");
  const ino_t old_ino = StatName(ShmDataName(key.key())).st_ino;
  // Marks the old block, so that reading 0 after Recreate proves the mapping was replaced too.
  b.Bytes()[0] = 0x5A;
  const auto poisoned = RunTestExtension({"--key", key.KeyText(), "poison"});
  ASSERT_EQ(poisoned.status, 0) << poisoned.out;
  const LockResult r = b.Lock().TryLock();
  EXPECT_EQ(r.status, kLockFailed);
  // A robust mutex in this state refuses every later lock attempt until it is set up anew, which
  // is why the test goes on to Recreate.
  EXPECT_EQ(r.error, ENOTRECOVERABLE);
  const BlockOpenReport re = b.Recreate(key.key(), {});
  ASSERT_EQ(re.error, "");
  EXPECT_TRUE(re.data_created);
  EXPECT_TRUE(re.lock_created);
  // A different inode means that the name now leads to a new file, not to the old one cleared in
  // place.
  EXPECT_NE(StatName(ShmDataName(key.key())).st_ino, old_ino);
  EXPECT_EQ(b.Bytes()[0], 0) << "a new block";
  EXPECT_EQ(b.Lock().TryLock().status, kLockAcquired);
  EXPECT_EQ(b.Lock().Unlock(), 0);
}

TEST(ShmObjectTest, OpenOnlyNeverCreates) {
  ShmKeyScope key;
  BlockOpenOptions o;
  o.create = false;
  SharedBlock b;
  const BlockOpenReport r = b.Open(key.key(), o);
  // The text is the system's message for ENOENT, so the missing object itself is the reported
  // cause.
  EXPECT_NE(r.error.find("No such file"), std::string::npos) << r.error;
  EXPECT_FALSE(Exists(ShmDataName(key.key())));
}

}  // namespace
}  // namespace vondle::shm

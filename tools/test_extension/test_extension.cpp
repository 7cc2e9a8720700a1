/*
 * Opens a shared block by key and runs one command on its lock and data. Run parses the flags, the
 * command and its integers, switches user, resolves the group, opens the block and only then picks
 * the command. Commands that change data hold the lock from Load to Store, or another process's
 * update in between could be overwritten. LockWait and TryOnce also repair a lock whose owner
 * died, so one command can change what the next one sees.
 */
#include "tools/test_extension/test_extension.h"

#include <grp.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/shm/shared_block.h"

namespace vondle::testext {

namespace {

int Usage(const char* why) {
  std::fprintf(stderr,
               "vondle_test_extension: %s\n"
               "usage: vondle_test_extension --key K [--create] [--mode 0660] [--group G] "
               "[--as-user NAME] open|set-counts M H S D K|add-requests N RATE [MS]|hold [MS]|"
               "die-holding|poison|trylock|print\n",
               why);
  return 2;
}

// Accepts a decimal integer that fills the whole string: "12x" and "0x10" fail because strtoll
// stops before the end. errno is reset first since strtoll sets it on overflow but never clears
// it. On failure out keeps its value.
bool ParseInt(const char* s, int64_t& out) {
  if (s == nullptr || *s == 0) return false;
  char* end = nullptr;
  errno = 0;
  const long long v = std::strtoll(s, &end, 10);
  if (errno != 0 || *end != 0) return false;
  out = v;
  return true;
}

bool SwitchUser(const std::string& name) {
  struct passwd* pw = ::getpwnam(name.c_str());
  if (pw == nullptr) {
    std::fprintf(stderr, "no user %s\n", name.c_str());
    return false;
  }
  // Groups go first: after setuid to an ordinary account the process could no longer change them.
  if (::setgroups(0, nullptr) != 0 || ::setgid(pw->pw_gid) != 0 || ::setuid(pw->pw_uid) != 0) {
    std::fprintf(stderr, "switch to %s: %s\n", name.c_str(), std::strerror(errno));
    return false;
  }
  return true;
}

// The extension's own lock: it may wait (the agent never does).
bool LockWait(shm::ProcessLock lock) {
  int rc = pthread_mutex_lock(lock.Mutex());
  // EOWNERDEAD means the lock was taken but its last owner died. It must be marked consistent
  // before the unlock, or it becomes unusable for everyone.
  if (rc == EOWNERDEAD) rc = pthread_mutex_consistent(lock.Mutex());
  if (rc != 0) {
    std::fprintf(stderr, "lock: %s\n", std::strerror(rc));
    return false;
  }
  return true;
}

void Unlock(shm::ProcessLock lock) { pthread_mutex_unlock(lock.Mutex()); }

const char* ErrName(int rc) {
  switch (rc) {
    case 0:
      return "0";
    case EBUSY:
      return "EBUSY";
    case EOWNERDEAD:
      return "EOWNERDEAD";
    case ENOTRECOVERABLE:
      return "ENOTRECOVERABLE";
    default:
      return std::strerror(rc);
  }
}

// The extension's zero-wait attempt: what pthread_mutex_trylock said, then
// the lock repaired and given back when it was taken.
int TryOnce(shm::ProcessLock lock) {
  // The exit status is 0 whatever happens here, so a caller must read the outcome from the printed
  // text.
  const int rc = pthread_mutex_trylock(lock.Mutex());
  std::printf("trylock=%s\n", ErrName(rc));
  if (rc == EOWNERDEAD) pthread_mutex_consistent(lock.Mutex());
  if (rc == 0 || rc == EOWNERDEAD) Unlock(lock);
  return 0;
}

shm::VondleShmData Load(const shm::SharedBlock& b) { return shm::DecodeShmData(b.Bytes()); }
void Store(const shm::SharedBlock& b, const shm::VondleShmData& d) {
  shm::EncodeShmData(d, b.Bytes());
}

void Print(const shm::VondleShmData& d) {
  std::printf("ActiveStat=%" PRId64 ",%" PRId64 ",%" PRId64 ",%" PRId64 ",%" PRId64 "\n",
              d.ActiveStat[0], d.ActiveStat[1], d.ActiveStat[2], d.ActiveStat[3], d.ActiveStat[4]);
  std::printf("CurrentTime=%" PRIu64 "\n", d.CurrentTime);
  std::printf("CurrentCount=%" PRIu32 "\n", d.CurrentCount);
  std::printf("LastTime=%" PRIu64 "\n", d.LastTime);
  std::printf("Oid=%" PRId32 "\n", d.Oid);
  std::printf("Config=0x%016" PRIx64 "\n", d.Config);
  std::printf("Config1=0x%016" PRIx64 "\n", d.Config1);
  std::printf("Config2=0x%016" PRIx64 "\n", d.Config2);
  std::printf("TpsCount=%" PRIu32 "\n", d.TpsCount);
  std::printf("ReqCount=%" PRIu32 "\n", d.ReqCount);
  std::printf("RespSum=%" PRIu64 "\n", d.RespSum);
}

int Poison(const shm::SharedBlock& b) {
  const pid_t child = ::fork();
  if (child < 0) return 4;
  if (child == 0) {
    pthread_mutex_lock(b.Lock().Mutex());
    ::_exit(0);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  const int rc = pthread_mutex_lock(b.Lock().Mutex());
  // If the lock was already not recoverable, the child's lock call fails too, this one gives
  // ENOTRECOVERABLE and the command exits 4.
  if (rc != EOWNERDEAD) {
    std::fprintf(stderr, "poison: lock gave %d, not EOWNERDEAD\n", rc);
    if (rc == 0) Unlock(b.Lock());
    return 4;
  }
  Unlock(b.Lock());  // without pthread_mutex_consistent
  std::printf("poisoned\n");
  return 0;
}

}  // namespace

int Run(int argc, char** argv) {
  int64_t key = -1;
  shm::BlockOpenOptions opts;
  opts.create = false;
  opts.initialise_lock = false;
  std::string group;
  std::string as_user;
  int i = 1;
  for (; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--key" && i + 1 < argc) {
      if (!ParseInt(argv[++i], key)) return Usage("bad --key");
    } else if (a == "--create") {
      opts.create = true;
      opts.initialise_lock = true;
    } else if (a == "--mode" && i + 1 < argc) {
      // Read as octal and cut to the read and write bits: 0777 becomes 0666.
      opts.access.mode = static_cast<mode_t>(std::strtoul(argv[++i], nullptr, 8) & 0666);
    } else if (a == "--group" && i + 1 < argc) {
      group = argv[++i];
    } else if (a == "--as-user" && i + 1 < argc) {
      as_user = argv[++i];
    } else {
      // The first word that is not a known flag is the command. Flags must come before it, since
      // what follows is parsed as integers.
      break;
    }
  }
  if (key < 0) return Usage("--key is required");
  if (i >= argc) return Usage("no command");
  const std::string cmd = argv[i++];
  std::vector<int64_t> nums;
  for (; i < argc; ++i) {
    int64_t v = 0;
    if (!ParseInt(argv[i], v)) return Usage("arguments are integers");
    nums.push_back(v);
  }
  // Comes before the group lookup and the open, so that the objects are opened or created with
  // this account's rights.
  if (!as_user.empty() && !SwitchUser(as_user)) return 3;
  if (!group.empty()) {
    std::string err;
    opts.access.group = shm::ResolveGroup(group, err);
    if (!err.empty()) {
      std::fprintf(stderr, "%s\n", err.c_str());
      return 3;
    }
  }
  // Line buffering lets a test that reads through a pipe see each line at once, not when the
  // process exits.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  shm::SharedBlock block;
  const shm::BlockOpenReport rep = block.Open(key, opts);
  if (!rep.error.empty()) {
    std::fprintf(stderr, "open: %s\n", rep.error.c_str());
    return 3;
  }

  if (cmd == "open") {
    std::printf("opened created=%d,%d\n", rep.data_created ? 1 : 0, rep.lock_created ? 1 : 0);
    return 0;
  }
  if (cmd == "set-counts") {
    if (nums.size() != 5) return Usage("set-counts takes 5 numbers");
    if (!LockWait(block.Lock())) return 4;
    shm::VondleShmData d = Load(block);
    for (size_t k = 0; k < 5; ++k) d.ActiveStat[k] = nums[k];
    Store(block, d);
    Unlock(block.Lock());
    std::printf("set\n");
    return 0;
  }
  if (cmd == "add-requests") {
    if (nums.size() < 2 || nums.size() > 3 || nums[0] < 0 || nums[1] <= 0) {
      return Usage("add-requests N RATE [MS]");
    }
    const int64_t resp = nums.size() == 3 ? nums[2] : 10;
    // Whole microseconds: RATE 300 gives 3333, and a RATE above 1000000 gives 0, so no pause.
    const auto gap = std::chrono::microseconds(1000000 / nums[1]);
    // Each wake-up time is the last one plus the gap, so waiting for the lock does not lower the
    // overall rate. "add-requests 3 10 20" adds 3 to each counter and 60 to RespSum in about 300
    // ms.
    auto next = std::chrono::steady_clock::now();
    for (int64_t n = 0; n < nums[0]; ++n) {
      if (!LockWait(block.Lock())) return 4;
      shm::VondleShmData d = Load(block);
      d.ReqCount += 1;
      d.TpsCount += 1;
      d.SatisfiedCount += 1;
      d.RespSum += static_cast<uint64_t>(resp);
      Store(block, d);
      Unlock(block.Lock());
      next += gap;
      std::this_thread::sleep_until(next);
    }
    std::printf("added %" PRId64 "\n", nums[0]);
    return 0;
  }
  if (cmd == "hold" || cmd == "die-holding") {
    if (!LockWait(block.Lock())) return 4;
    std::printf("held\n");
    // SIGKILL leaves stdio no chance to flush, and a waiting test needs to see "held" first.
    std::fflush(stdout);
    if (cmd == "die-holding") ::raise(SIGKILL);
    if (nums.empty()) {
      // pause returns after a handled signal, hence the loop. The process ends still owning the
      // lock, and the next locker gets EOWNERDEAD.
      for (;;) ::pause();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(nums[0]));
    Unlock(block.Lock());
    std::printf("released\n");
    return 0;
  }
  if (cmd == "poison") return Poison(block);
  if (cmd == "trylock") return TryOnce(block.Lock());
  if (cmd == "print") {
    if (!LockWait(block.Lock())) return 4;
    const shm::VondleShmData d = Load(block);
    // Prints from the copy after unlocking, so a slow reader of stdout does not keep others
    // waiting for the lock.
    Unlock(block.Lock());
    Print(d);
    return 0;
  }
  return Usage("unknown command");
}

}  // namespace vondle::testext

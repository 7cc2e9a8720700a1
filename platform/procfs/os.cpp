/*
 * Answers questions about the host through libc calls, each with its own answer to failure: an
 * errno value, false, an empty string or a positive default. SystemOs hands out one shared
 * instance. UserNames puts a locked cache in front of the account lookup of the Os it is given.
 */
#include "platform/procfs/os.h"

#include <pwd.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace vondle::procfs {

int Os::Statvfs(const std::string& path, FsStat& out) const {
  struct statvfs sv {};
  int rc;
  do {
    rc = ::statvfs(path.c_str(), &sv);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return errno;
  out.bsize = sv.f_bsize;
  // The block counts are in units of f_frsize, so a 0 there would make every size 0.
  out.frsize = sv.f_frsize != 0 ? sv.f_frsize : sv.f_bsize;
  out.blocks = sv.f_blocks;
  out.bfree = sv.f_bfree;
  out.bavail = sv.f_bavail;
  out.files = sv.f_files;
  out.ffree = sv.f_ffree;
  struct stat st {};
  do {
    rc = ::stat(path.c_str(), &st);
  } while (rc != 0 && errno == EINTR);
  // A failed stat does not fail the call: the space figures stand and the path counts as a folder.
  out.is_directory = rc != 0 || S_ISDIR(st.st_mode);
  return 0;
}

int Os::CpuCount() const {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The mask can be smaller than the machine: a process pinned to 2 of 8 processors gets 2.
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  const long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : 1;
}

bool Os::Uname(UnameInfo& out) const {
  struct utsname u {};
  if (::uname(&u) != 0) return false;
  out.sysname = u.sysname;
  out.nodename = u.nodename;
  out.release = u.release;
  out.version = u.version;
  out.machine = u.machine;
  return true;
}

std::string Os::UserName(uint32_t uid) const {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  if (size <= 0) size = 16384;
  std::vector<char> buf(static_cast<size_t>(size));
  struct passwd pw {};
  struct passwd* found = nullptr;
  for (;;) {
    const int rc = getpwuid_r(static_cast<uid_t>(uid), &pw, buf.data(), buf.size(), &found);
    // Doubling from 16384 reaches the 1 MiB limit after six rounds; a record that still does not
    // fit gives an empty name.
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc == EINTR) continue;
    break;
  }
  return found != nullptr && found->pw_name != nullptr ? std::string(found->pw_name)
                                                       : std::string();
}

long Os::ClockTicks() const {
  const long t = sysconf(_SC_CLK_TCK);
  return t > 0 ? t : 100;
}

long Os::PageSize() const {
  const long p = sysconf(_SC_PAGESIZE);
  return p > 0 ? p : 4096;
}

const std::shared_ptr<const Os>& SystemOs() {
  static const auto* os = new std::shared_ptr<const Os>(std::make_shared<Os>());
  return *os;
}

std::string UserNames::Lookup(uint32_t uid) {
  {
    std::lock_guard lock(mu_);
    auto it = names_.find(uid);
    if (it != names_.end()) return it->second;
  }
  // Looked up outside the lock: the account database may be slow (network
  // directories), and a second lookup of the same id is harmless.
  std::string name = os_->UserName(uid);
  std::lock_guard lock(mu_);
  // If two threads looked up the same id, the first name stored wins. Empty names are kept too.
  return names_.try_emplace(uid, std::move(name)).first->second;
}

}  // namespace vondle::procfs

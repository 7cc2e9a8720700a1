// The operating-system calls behind the host readers, behind one interface so
// that tests can point them at fixtures: file-system space, the processor
// count, the kernel's name and version, account names and the tick units.
// The /proc and /sys trees themselves are reached through Roots, which tests
// point at fixture folders.
//
// Thread safety: SystemOs() may be used from any thread; implementations for
// tests must be callable from several threads too (the statvfs worker calls
// Statvfs on its own threads).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vondle::procfs {

// Where the kernel's text trees are mounted.
struct Roots {
  std::string proc_root = "/proc";
  std::string sys_root = "/sys";
};

// statvfs(2) figures of a mount point, and whether the mount point is a
// folder (a bind mount of a single file is not).
struct FsStat {
  uint64_t bsize = 0;
  uint64_t frsize = 0;
  uint64_t blocks = 0;
  uint64_t bfree = 0;
  uint64_t bavail = 0;
  uint64_t files = 0;
  uint64_t ffree = 0;
  bool is_directory = true;
};

struct UnameInfo {
  std::string sysname;
  std::string nodename;
  std::string release;
  std::string version;
  std::string machine;
};

class Os {
 public:
  virtual ~Os() = default;
  // statvfs(2) and stat(2) of `path`: 0, or the errno value. May block for
  // ever on a hard network mount, so callers run it on a worker
  // (TimedStatvfs).
  virtual int Statvfs(const std::string& path, FsStat& out) const;
  // Logical processors the process may run on (sched_getaffinity), at least 1.
  virtual int CpuCount() const;
  // uname(2); false when it fails.
  virtual bool Uname(UnameInfo& out) const;
  // The account name of a user id, empty when there is none.
  virtual std::string UserName(uint32_t uid) const;
  // The unit of the tick counts in /proc (USER_HZ).
  virtual long ClockTicks() const;
  // Bytes per page (the unit of statm and of the rss field of stat).
  virtual long PageSize() const;
};

// The real calls. Never destroyed.
const std::shared_ptr<const Os>& SystemOs();

// Account names by user id, looked up once each (the lookup reads the
// account database). Thread safety: each call locks the cache.
class UserNames {
 public:
  explicit UserNames(std::shared_ptr<const Os> os) : os_(std::move(os)) {}
  std::string Lookup(uint32_t uid);

 private:
  std::shared_ptr<const Os> os_;
  std::mutex mu_;
  std::unordered_map<uint32_t, std::string> names_;  // guarded by mu_
};

}  // namespace vondle::procfs

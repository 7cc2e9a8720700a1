/*
 * Reads file content up to a limit and swaps new content in behind a backup, on raw POSIX
 * descriptors. ReadFile checks the file type on the descriptor it has already opened, then loops
 * over ReadSome. ReplaceFileWithOldBackup keeps a fixed order: resolve the target, write and flush
 * a temporary file, make the backup, rename, flush the folder. The target's name changes only at
 * the rename, so an earlier failure leaves it as it was. Errors travel as texts built with Cause,
 * and an empty text means success.
 */
#include "commonlib/util/fileutil/fileutil.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace vondle::fileutil {
namespace {

constexpr size_t kPiece = 4096;

std::string Cause(std::string_view op, const std::string& path, int err) {
  std::string s(op);
  s += ' ';
  s += path;
  s += ": ";
  s += std::strerror(err);
  return s;
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { Close(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Returns what close(2) returned, or 0 when nothing was held, so a writer can see a late write
  // error. The number is forgotten even on failure, which keeps the destructor from closing a
  // descriptor that another thread may have been given since.
  int Close() {
    int rc = 0;
    if (fd_ >= 0) rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

// Reads up to n bytes; -1 with errno on failure, retrying EINTR.
ssize_t ReadSome(int fd, char* buf, size_t n) {
  for (;;) {
    const ssize_t r = ::read(fd, buf, n);
    if (r >= 0 || errno != EINTR) return r;
  }
}

// write(2) may take only part of the data, so the view moves on by what was taken until it is
// empty. The cause goes out through err because clean-up calls may change errno before it is
// reported.
bool WriteAll(int fd, std::string_view data, int& err) {
  while (!data.empty()) {
    const ssize_t w = ::write(fd, data.data(), data.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      err = errno;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(w));
  }
  return true;
}

// "a" gives ".", "/a" gives "/" and "/x/y" gives "/x".
std::string Folder(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Copies `from` into a new file `to` (through a temporary name, so a
// half-written backup never stands under the backup's name).
bool CopyFile(const std::string& from, const std::string& to, const struct stat& st, int& err) {
  Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (in.get() < 0) {
    err = errno;
    return false;
  }
  std::string tmp = to + ".XXXXXX";
  Fd out(::mkostemp(tmp.data(), O_CLOEXEC));
  if (out.get() < 0) {
    err = errno;
    return false;
  }
  bool ok = true;
  char buf[65536];
  for (;;) {
    const ssize_t n = ReadSome(in.get(), buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      err = errno;
      ok = false;
      break;
    }
    if (!WriteAll(out.get(), std::string_view(buf, static_cast<size_t>(n)), err)) {
      ok = false;
      break;
    }
  }
  if (ok) {
    ::fchmod(out.get(), st.st_mode & 07777);
    if (::fsync(out.get()) != 0 || out.Close() != 0) {
      err = errno;
      ok = false;
    }
  }
  if (ok && ::rename(tmp.c_str(), to.c_str()) != 0) {
    err = errno;
    ok = false;
  }
  if (!ok) ::unlink(tmp.c_str());
  return ok;
}

}  // namespace

ReadResult ReadFile(const std::string& path, int64_t max_len) {
  ReadResult r;
  // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused
  // below anyway.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) {
    r.error = Cause("open", path, errno);
    return r;
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) {
    r.error = Cause("stat", path, errno);
    return r;
  }
  if (!S_ISREG(st.st_mode)) {
    r.error = "read " + path + ": not a regular file";
    return r;
  }
  const size_t max = max_len > 0 ? static_cast<size_t>(max_len) : 0;
  if (max > 0 && static_cast<uint64_t>(st.st_size) < max) {
    r.bytes.reserve(static_cast<size_t>(st.st_size));
  }
  char buf[kPiece];
  while (r.bytes.size() < max) {
    // With a maximum of 5000 the first request is for at most 4096 bytes and, if that is filled,
    // the next for 904, so the limit is never passed.
    const size_t want = std::min(kPiece, max - r.bytes.size());
    const ssize_t n = ReadSome(fd.get(), buf, want);
    if (n < 0) {
      const int err = errno;
      r.bytes.clear();
      r.error = Cause("read", path, err);
      return r;
    }
    if (n == 0) break;
    r.bytes.append(buf, static_cast<size_t>(n));
  }
  if (r.bytes.size() >= max) {
    // Reaching the limit does not tell a file of exactly that size from a longer one. One more
    // byte decides, and it is not added to the result.
    char probe;
    const ssize_t n = ReadSome(fd.get(), &probe, 1);
    if (n > 0) r.truncated = true;
  }
  r.count = static_cast<int64_t>(r.bytes.size());
  return r;
}

std::string ReplaceFileWithOldBackup(const std::string& path, std::string_view content) {
  return ReplaceFileWithOldBackup(path, content, ReplaceHooks{});
}

std::string ReplaceFileWithOldBackup(const std::string& path, std::string_view content,
                                     const ReplaceHooks& hooks) {
  // A link is followed, so that the link stays and the file it names changes.
  std::string target = path;
  struct stat lst;
  if (::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved) != nullptr) target = resolved;
  }
  struct stat st;
  bool exists = false;
  if (::stat(target.c_str(), &st) == 0) {
    exists = true;
    if (!S_ISREG(st.st_mode)) {
      return "Failed to back up existing files: " + target + ": not a regular file";
    }
  } else if (errno != ENOENT) {
    return "Failed to back up existing files: " + Cause("stat", target, errno);
  }

  // The temporary file sits in the target's own folder because rename(2) cannot cross file
  // systems. The 4 below is the length of ".tmp", the suffix after the X's.
  std::string tmp = Folder(target) + "/temp-XXXXXX.tmp";
  Fd fd(::mkostemps(tmp.data(), 4, O_CLOEXEC));
  if (fd.get() < 0) return "Failed to create temporary file: " + Cause("create", tmp, errno);
  struct Remover {
    const std::string& name;
    bool armed = true;
    ~Remover() {
      if (armed) ::unlink(name.c_str());
    }
  } remover{tmp};

  int err = 0;
  if (!WriteAll(fd.get(), content, err)) {
    return "Failed to write temporary file: " + Cause("write", tmp, err);
  }
  if (exists) {
    // Only root may give a file away; a file we own already matches. The
    // owner goes first: a change of owner clears the set-id bits.
    if (st.st_uid != ::geteuid() || st.st_gid != ::getegid()) {
      (void)!::fchown(fd.get(), st.st_uid, st.st_gid);
    }
    ::fchmod(fd.get(), st.st_mode & 07777);
  } else {
    ::fchmod(fd.get(), 0644);
  }
  // Flushed before the rename, so that a crash does not leave the target's name on content that
  // never reached the disk.
  if (::fsync(fd.get()) != 0) return "Failed to write temporary file: " + Cause("sync", tmp, errno);
  if (fd.Close() != 0) return "Failed to write temporary file: " + Cause("close", tmp, errno);

  if (exists) {
    const std::string backup = target + ".old";
    // link(2) fails when the new name exists, so an older backup has to go first; having none
    // (ENOENT) is fine.
    if (::unlink(backup.c_str()) != 0 && errno != ENOENT) {
      return "Failed to back up existing files: " + Cause("remove", backup, errno);
    }
    // The link gives the present file a second name. The later rename moves only the target's name
    // to the new file, so the old bytes stay reachable as the backup.
    if (::link(target.c_str(), backup.c_str()) != 0 && !CopyFile(target, backup, st, err)) {
      return "Failed to back up existing files: " + Cause("copy", backup, err);
    }
  }
  // A hook that returns non-zero has to set errno, as the error text is built from it.
  const int rc = hooks.rename ? hooks.rename(tmp.c_str(), target.c_str())
                              : ::rename(tmp.c_str(), target.c_str());
  if (rc != 0) return "Failed to rename temporary file: " + Cause("rename", tmp, errno);
  remover.armed = false;
  // The rename itself reaches the disk with the folder.
  Fd dir(::open(Folder(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
  return {};
}

}  // namespace vondle::fileutil

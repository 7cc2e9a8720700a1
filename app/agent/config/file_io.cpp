/*
 * Reads and replaces whole files through POSIX calls, reporting failure as false plus a message.
 * Reading checks the opened descriptor and stops at a size limit. Replacing fills a temporary file
 * beside the target and renames it over, so whoever opens the path gets the old text or the new,
 * never a part.
 */
#include "app/agent/config/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <system_error>

namespace vondle::agentconfig {

namespace {

// Takes the error number by value, so callers can pass errno before a cleanup call changes it.
std::string Fail(const char* op, const std::string& path, int e) {
  return std::string(op) + " " + path + ": " + std::system_category().message(e);
}

int OpenRetry(const char* path, int flags) {
  int fd;
  do {
    fd = ::open(path, flags);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

void CloseQuietly(int fd) {
  if (fd >= 0) ::close(fd);
}

// A write may accept less than asked: if 60 of 100 bytes go out, the next round starts at 60 with
// 40 left. On false, errno is still that of the write.
bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

bool ReadFileText(const std::string& path, size_t max, std::string& out, std::string& err) {
  // O_NONBLOCK: a FIFO in place of the file would otherwise hold the open
  // (and the apply lock) until some writer came; for a regular file it
  // changes nothing.
  const int fd = OpenRetry(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    err = Fail("open", path, errno);
    return false;
  }
  struct stat st {};
  // Asks the descriptor, not the path, so the file checked is the file read.
  if (::fstat(fd, &st) != 0) {
    err = Fail("stat", path, errno);
    CloseQuietly(fd);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    err = "read " + path + ": not a regular file";
    CloseQuietly(fd);
    return false;
  }
  out.clear();
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = Fail("read", path, errno);
      CloseQuietly(fd);
      return false;
    }
    if (n == 0) break;
    // Tested before the append, so out never exceeds max, even if the file grows meanwhile. After
    // a failure out may hold part of the text.
    if (out.size() + static_cast<size_t>(n) > max) {
      err = "read " + path + ": larger than " + std::to_string(max) + " bytes";
      CloseQuietly(fd);
      return false;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  CloseQuietly(fd);
  return true;
}

bool RealPath(const std::string& path, std::string& out, std::string& err) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) {
    err = Fail("open", path, errno);
    return false;
  }
  out = buf;
  return true;
}

bool ReplaceFile(const std::string& path, const std::string& text, std::string& err) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    err = Fail("stat", path, errno);
    return false;
  }
  const size_t slash = path.rfind('/');
  // "/etc/a.conf" gives "/etc", "/a.conf" gives "/", and "a.conf" gives ".". The folder must be
  // the target's own because rename does not cross file systems.
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string tmp = dir + (dir.back() == '/' ? "" : "/") + "." + base + ".tmp.XXXXXX";
  // Overwrites the X's in place, so tmp then names the file created.
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) {
    err = Fail("create", tmp, errno);
    return false;
  }
  auto abandon = [&](const char* op, int e) {
    err = Fail(op, tmp, e);
    CloseQuietly(fd);
    ::unlink(tmp.c_str());
    return false;
  };
  if (::fchmod(fd, st.st_mode & 07777) != 0) return abandon("chmod", errno);
  struct stat tst {};
  if (::fstat(fd, &tst) != 0) return abandon("stat", errno);
  // Skipped when the owner already matches, as changing it normally needs privileges.
  if ((tst.st_uid != st.st_uid || tst.st_gid != st.st_gid) &&
      ::fchown(fd, st.st_uid, st.st_gid) != 0) {
    return abandon("chown", errno);
  }
  if (!WriteAll(fd, text)) return abandon("write", errno);
  // Synced before the rename, so that a crash does not leave the name on unwritten data.
  if (::fsync(fd) != 0) return abandon("sync", errno);
  // Does not go through abandon, which would close the descriptor a second time.
  if (::close(fd) != 0) {
    const int e = errno;
    err = Fail("close", tmp, e);
    ::unlink(tmp.c_str());
    return false;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int e = errno;
    err = Fail("rename", tmp, e);
    ::unlink(tmp.c_str());
    return false;
  }
  const int dfd = OpenRetry(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Errors here are ignored: the replacement is already in place.
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return true;
}

}  // namespace vondle::agentconfig

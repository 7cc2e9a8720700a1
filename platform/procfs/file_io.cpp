/*
 * Reads small kernel files and lists folders with plain system calls, into storage the caller
 * passes in again and again. Opens for reading and listing go through OpenCounted, which adds
 * close-on-exec and retries after a signal. Failures are turned into a ReadStatus by StatusOf, so
 * a process that ended is told apart from a real error. Listings take getdents64 batches, which
 * the callers walk entry by entry to count names or pick out process ids.
 */
#include "platform/procfs/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

namespace vondle::procfs {
namespace {

std::atomic<uint64_t> g_opens{0};

int OpenCounted(int dir_fd, const char* path, int flags) {
  // Counts once per call: a failed open is included, a retry after EINTR is not. Relaxed order is
  // enough, since no other data is published through the counter.
  g_opens.fetch_add(1, std::memory_order_relaxed);
  int fd;
  do {
    fd = ::openat(dir_fd, path, flags | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

constexpr size_t kFirstRead = 4096;
// A getdents64 record of the longest name (header, 255 bytes and NUL, aligned).
constexpr size_t kLongestEntry = 24 + 256 + 8;
constexpr size_t kDirBuffer = 32768;

}  // namespace

namespace detail {

ReadStatus StatusOf(int err) {
  // ESRCH: the process ended between open and read; ENOTDIR: a pid folder
  // replaced by something else.
  return err == ENOENT || err == ESRCH || err == ENOTDIR ? ReadStatus::kGone : ReadStatus::kError;
}

int OpenDir(const char* path) { return OpenCounted(AT_FDCWD, path, O_RDONLY | O_DIRECTORY); }
int OpenDirAt(int dir_fd, const char* path) {
  return OpenCounted(dir_fd, path, O_RDONLY | O_DIRECTORY);
}

long ReadDirBatch(int fd, std::vector<char>& scratch) {
  // Only ever enlarged, so a scan that passes the same scratch for each folder allocates once.
  if (scratch.size() < kDirBuffer) scratch.resize(kDirBuffer);
  long n;
  do {
    n = ::syscall(SYS_getdents64, fd, scratch.data(), scratch.size());
  } while (n < 0 && errno == EINTR);
  return n;
}

void CloseFd(int fd) { ::close(fd); }

}  // namespace detail

ReadStatus ReadWhole(const char* path, FileBuffer& buf, int* err) {
  return ReadWholeAt(AT_FDCWD, path, buf, err, false);
}

ReadStatus ReadWholeAt(int dir_fd, const char* path, FileBuffer& buf, int* err,
                       bool short_read_ends, size_t max_bytes) {
  // A limit of 0 becomes 1, so at least one read is made and its failure is still reported.
  if (max_bytes == 0) max_bytes = 1;
  // Done before the open, so that a failed open leaves text() empty instead of showing the
  // previous file.
  buf.len_ = 0;
  const int fd = OpenCounted(dir_fd, path, O_RDONLY);
  if (fd < 0) {
    const int e = errno;
    if (err) *err = e;
    return detail::StatusOf(e);
  }
  if (buf.data_.size() < std::min(kFirstRead, max_bytes)) {
    buf.data_.resize(std::min(kFirstRead, max_bytes));
  }
  size_t used = 0;
  ReadStatus status = ReadStatus::kOk;
  for (;;) {
    if (used >= max_bytes) break;  // the rest of the file is not read
    // The size is at least 1 here and used is below max_bytes, so the buffer really grows and room
    // is never 0. A read of 0 bytes would return 0 and look like end of file.
    if (used == buf.data_.size()) buf.data_.resize(std::min(buf.data_.size() * 2, max_bytes));
    const size_t room = std::min(buf.data_.size(), max_bytes) - used;
    const ssize_t n = ::read(fd, buf.data_.data() + used, room);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      if (err) *err = e;
      status = detail::StatusOf(e);
      // Drops what was read before the failure; a caller never sees half a file together with an
      // error.
      used = 0;
      break;
    }
    if (n == 0) break;
    const bool short_read = static_cast<size_t>(n) < room;
    used += static_cast<size_t>(n);
    // With a fresh buffer, a 5000-byte file gives 4096 bytes, then 904 into a room of 4096. That
    // second read is short and ends the loop here; without the flag a third read has to return 0.
    if (short_read_ends && short_read) break;
  }
  buf.len_ = used;
  ::close(fd);
  return status;
}

ReadStatus CountEntries(const char* path, std::vector<char>& scratch, uint64_t& count, int* err) {
  count = 0;
  return ForEachEntry(
      path, scratch, [&](std::string_view, unsigned char) { ++count; }, err);
}

namespace {
template <class Lister>
ReadStatus CollectPids(Lister&& list, std::vector<int32_t>& out) {
  out.clear();
  const ReadStatus st = list([&](std::string_view name, unsigned char) {
    // INT32_MAX has 10 digits, so a longer name is no pid, and 10 digits cannot overflow the
    // int64_t. The range check below then drops values such as 4294967297, and 0.
    if (name.empty() || name.size() > 10) return;
    int64_t v = 0;
    for (char c : name) {
      if (c < '0' || c > '9') return;
      v = v * 10 + (c - '0');
    }
    if (v > 0 && v <= INT32_MAX) out.push_back(static_cast<int32_t>(v));
  });
  // The kernel promises no order for folder entries. Sorting also happens after a failed listing,
  // where out keeps the pids seen so far.
  std::sort(out.begin(), out.end());
  return st;
}
}  // namespace

ReadStatus ListPidsFd(int root_fd, std::vector<char>& scratch, std::vector<int32_t>& out,
                      int* err) {
  return CollectPids([&](auto&& fn) { return ForEachEntryFd(root_fd, scratch, fn, err); }, out);
}

ReadStatus CountEntriesAt(int dir_fd, const char* path, std::vector<char>& scratch, uint64_t& count,
                          int* err) {
  count = 0;
  const int fd = detail::OpenDirAt(dir_fd, path);
  if (fd < 0) {
    const int e = errno;
    if (err) *err = e;
    return detail::StatusOf(e);
  }
  // One batch that left room for the longest entry held the whole folder:
  // the kernel fills a batch until the next entry does not fit. That saves
  // the call that would find the end, on every process of a scan.
  ReadStatus st = ReadStatus::kOk;
  for (;;) {
    const long n = detail::ReadDirBatch(fd, scratch);
    if (n < 0) {
      const int e = errno;
      if (err) *err = e;
      st = detail::StatusOf(e);
      break;
    }
    if (n == 0) break;
    detail::WalkBatch(scratch.data(), n, [&](std::string_view, unsigned char) { ++count; });
    // With the usual 32768-byte scratch and kLongestEntry of 288, a batch below 32480 bytes is
    // taken as the last; a fuller one costs another call.
    if (static_cast<size_t>(n) + kLongestEntry < scratch.size()) break;
  }
  ::close(fd);
  return st;
}

bool ExistsAt(int dir_fd, const char* path) {
  // The link itself is examined, so one whose target is gone still counts as existing.
  struct stat st {};
  return ::fstatat(dir_fd, path, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

DirFd::DirFd(const char* path) {
  fd_ = detail::OpenDir(path);
  // Kept at once, because later system calls may overwrite errno before error() is asked.
  if (fd_ < 0) err_ = errno;
}

DirFd::~DirFd() {
  if (fd_ >= 0) ::close(fd_);
}

ReadStatus ListPids(const char* proc_root, std::vector<char>& scratch, std::vector<int32_t>& out,
                    int* err) {
  out.clear();
  const ReadStatus st = ForEachEntry(
      proc_root, scratch,
      [&](std::string_view name, unsigned char) {
        // The same name rule as in CollectPids; change both together, or the path and descriptor
        // variants would list different processes.
        if (name.empty() || name.size() > 10) return;
        int64_t v = 0;
        for (char c : name) {
          if (c < '0' || c > '9') return;
          v = v * 10 + (c - '0');
        }
        if (v > 0 && v <= INT32_MAX) out.push_back(static_cast<int32_t>(v));
      },
      err);
  std::sort(out.begin(), out.end());
  return st;
}

bool Exists(const char* path) {
  struct stat st {};
  return ::lstat(path, &st) == 0;
}

uint64_t OpenCount() noexcept { return g_opens.load(std::memory_order_relaxed); }

}  // namespace vondle::procfs

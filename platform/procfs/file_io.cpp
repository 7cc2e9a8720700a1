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

int OpenCounted(const char* path, int flags) {
  g_opens.fetch_add(1, std::memory_order_relaxed);
  int fd;
  do {
    fd = ::open(path, flags | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

constexpr size_t kFirstRead = 4096;
constexpr size_t kDirBuffer = 32768;

}  // namespace

namespace detail {

ReadStatus StatusOf(int err) {
  // ESRCH: the process ended between open and read; ENOTDIR: a pid folder
  // replaced by something else.
  return err == ENOENT || err == ESRCH || err == ENOTDIR ? ReadStatus::kGone : ReadStatus::kError;
}

int OpenDir(const char* path) { return OpenCounted(path, O_RDONLY | O_DIRECTORY); }

long ReadDirBatch(int fd, std::vector<char>& scratch) {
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
  buf.len_ = 0;
  const int fd = OpenCounted(path, O_RDONLY);
  if (fd < 0) {
    const int e = errno;
    if (err) *err = e;
    return detail::StatusOf(e);
  }
  if (buf.data_.size() < kFirstRead) buf.data_.resize(kFirstRead);
  size_t used = 0;
  ReadStatus status = ReadStatus::kOk;
  for (;;) {
    if (used == buf.data_.size()) buf.data_.resize(buf.data_.size() * 2);
    const ssize_t n = ::read(fd, buf.data_.data() + used, buf.data_.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      if (err) *err = e;
      status = detail::StatusOf(e);
      used = 0;
      break;
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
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

ReadStatus ListPids(const char* proc_root, std::vector<char>& scratch, std::vector<int32_t>& out,
                    int* err) {
  out.clear();
  const ReadStatus st = ForEachEntry(
      proc_root, scratch,
      [&](std::string_view name, unsigned char) {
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

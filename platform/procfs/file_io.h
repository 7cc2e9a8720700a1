// Whole-file reads and folder listings for the /proc and /sys readers, into
// buffers the caller keeps, so that a reader that runs on every tick
// allocates nothing once its buffers have grown to the file's size.
//
// Files in /proc report no size, so a read goes on until end of file. A file
// or folder that has gone (ENOENT, ESRCH: the process ended while it was read)
// is kGone, which callers treat as "no such process", never as an error.
//
// Thread safety: the functions share nothing but the open counter (atomic).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vondle::procfs {

enum class ReadStatus : uint8_t {
  kOk,
  kGone,   // the file or its process no longer exists
  kError,  // it exists but cannot be read (permission, I/O error), or does not parse
};

// No file is read past this many bytes: a file that never ends (a link to
// /dev/zero planted in a fixture root) or one a local user can make huge must
// not grow the agent without bound. The rest of such a file is not read.
inline constexpr size_t kMaxFileBytes = size_t{16} << 20;
// A command line is kept to this many bytes: every process of every user
// has one, and the kernel allows megabytes.
inline constexpr size_t kMaxCmdlineBytes = 4096;

// The bytes of the last file read into it. Its storage only grows.
class FileBuffer {
 public:
  std::string_view text() const noexcept { return {data_.data(), len_}; }

 private:
  friend ReadStatus ReadWholeAt(int dir_fd, const char* path, FileBuffer& buf, int* err,
                                bool short_read_ends, size_t max_bytes);
  std::vector<char> data_;
  size_t len_ = 0;
};

// Reads the whole file at `path` (NUL-terminated) into `buf`, replacing its
// contents (empty on failure). `err` receives errno on failure.
ReadStatus ReadWhole(const char* path, FileBuffer& buf, int* err = nullptr);

// The same for a path relative to an open folder (AT_FDCWD for none). With
// short_read_ends, a read that fills less than the buffer ends the file:
// true of the per-process files, which the kernel writes in one piece, and
// it saves the read that would find the end.
ReadStatus ReadWholeAt(int dir_fd, const char* path, FileBuffer& buf, int* err = nullptr,
                       bool short_read_ends = false, size_t max_bytes = kMaxFileBytes);

// An open folder, closed with the object (-1 when it could not be opened).
class DirFd {
 public:
  explicit DirFd(const char* path);
  ~DirFd();
  DirFd(const DirFd&) = delete;
  DirFd& operator=(const DirFd&) = delete;
  int get() const noexcept { return fd_; }
  int error() const noexcept { return err_; }

 private:
  int fd_ = -1;
  int err_ = 0;
};

// Counts the entries of a folder other than "." and ".." (an open-file table
// under /proc/<pid>/fd). `scratch` is the listing buffer.
ReadStatus CountEntries(const char* path, std::vector<char>& scratch, uint64_t& count,
                        int* err = nullptr);
ReadStatus CountEntriesAt(int dir_fd, const char* path, std::vector<char>& scratch, uint64_t& count,
                          int* err = nullptr);

// Calls `fn(name, d_type)` for every entry of a folder other than "." and "..".
template <class Fn>
ReadStatus ForEachEntry(const char* path, std::vector<char>& scratch, Fn&& fn, int* err = nullptr);
// The same for a folder already open (read from its start).
template <class Fn>
ReadStatus ForEachEntryFd(int fd, std::vector<char>& scratch, Fn&& fn, int* err = nullptr);

// The process ids under a /proc root, in ascending order, into `out`.
ReadStatus ListPids(const char* proc_root, std::vector<char>& scratch, std::vector<int32_t>& out,
                    int* err = nullptr);
ReadStatus ListPidsFd(int root_fd, std::vector<char>& scratch, std::vector<int32_t>& out,
                      int* err = nullptr);

// True when `path` exists (without following a final symbolic link).
bool Exists(const char* path);
bool ExistsAt(int dir_fd, const char* path);

// Every open(2) these helpers made in this process; benchmarks and tests
// check the opens a scan costs.
uint64_t OpenCount() noexcept;

// Builds "<a><b>..." into `out` without allocating once `out` has grown.
inline void JoinPath(std::string& out, std::string_view a, std::string_view b) {
  out.assign(a);
  out.append(b);
}

namespace detail {
// Opens a folder for listing; -1 and errno on failure.
int OpenDir(const char* path);
int OpenDirAt(int dir_fd, const char* path);
// One getdents64 batch into scratch; bytes read, 0 at the end, -1 on error.
long ReadDirBatch(int fd, std::vector<char>& scratch);
void CloseFd(int fd);
// Walks one batch: calls fn(name, type) per entry.
template <class Fn>
void WalkBatch(const char* data, long n, Fn&& fn);
ReadStatus StatusOf(int err);
}  // namespace detail

}  // namespace vondle::procfs

#include "platform/procfs/file_io_inl.h"

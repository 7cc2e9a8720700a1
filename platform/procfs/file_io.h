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

// The bytes of the last file read into it. Its storage only grows.
class FileBuffer {
 public:
  std::string_view text() const noexcept { return {data_.data(), len_}; }

 private:
  friend ReadStatus ReadWhole(const char* path, FileBuffer& buf, int* err);
  std::vector<char> data_;
  size_t len_ = 0;
};

// Reads the whole file at `path` (NUL-terminated) into `buf`, replacing its
// contents (empty on failure). `err` receives errno on failure.
ReadStatus ReadWhole(const char* path, FileBuffer& buf, int* err = nullptr);

// Counts the entries of a folder other than "." and ".." (an open-file table
// under /proc/<pid>/fd). `scratch` is the listing buffer.
ReadStatus CountEntries(const char* path, std::vector<char>& scratch, uint64_t& count,
                        int* err = nullptr);

// Calls `fn(name, d_type)` for every entry of a folder other than "." and "..".
template <class Fn>
ReadStatus ForEachEntry(const char* path, std::vector<char>& scratch, Fn&& fn, int* err = nullptr);

// The process ids under a /proc root, in ascending order, into `out`.
ReadStatus ListPids(const char* proc_root, std::vector<char>& scratch, std::vector<int32_t>& out,
                    int* err = nullptr);

// True when `path` exists (without following a final symbolic link).
bool Exists(const char* path);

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

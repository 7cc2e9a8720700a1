// Template parts of file_io.h.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace vondle::procfs {

namespace detail {

// The layout getdents64(2) fills.
struct Dirent64 {
  uint64_t d_ino;
  int64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  // The name runs on past this bound up to its NUL, within the d_reclen bytes of the record.
  char d_name[1];
};

// Steps from record to record by d_reclen and gives fn each name but "." and ".."; a name such as
// ".x" passes.
template <class Fn>
void WalkBatch(const char* data, long n, Fn&& fn) {
  long pos = 0;
  while (pos < n) {
    const auto* d = reinterpret_cast<const Dirent64*>(data + pos);
    // A length of 0 would leave pos where it is and loop for ever.
    if (d->d_reclen == 0) break;
    const char* name = d->d_name;
    if (!(name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0)))) {
      // The view points into the batch, which the next read overwrites, so fn must copy a name it
      // keeps.
      fn(std::string_view(name), d->d_type);
    }
    pos += d->d_reclen;
  }
}

}  // namespace detail

// Leaves fd open. On an error, the entries of earlier batches have already gone to fn.
template <class Fn>
ReadStatus ForEachEntryFd(int fd, std::vector<char>& scratch, Fn&& fn, int* err) {
  ReadStatus status = ReadStatus::kOk;
  for (;;) {
    const long n = detail::ReadDirBatch(fd, scratch);
    if (n == 0) break;
    if (n < 0) {
      const int e = errno;
      if (err) *err = e;
      status = detail::StatusOf(e);
      break;
    }
    detail::WalkBatch(scratch.data(), n, fn);
  }
  return status;
}

template <class Fn>
ReadStatus ForEachEntry(const char* path, std::vector<char>& scratch, Fn&& fn, int* err) {
  const int fd = detail::OpenDir(path);
  if (fd < 0) {
    const int e = errno;
    if (err) *err = e;
    return detail::StatusOf(e);
  }
  ReadStatus status = ReadStatus::kOk;
  for (;;) {
    const long n = detail::ReadDirBatch(fd, scratch);
    if (n == 0) break;
    if (n < 0) {
      const int e = errno;
      if (err) *err = e;
      status = detail::StatusOf(e);
      break;
    }
    detail::WalkBatch(scratch.data(), n, fn);
  }
  // Errors break out of the loop rather than return, so this close is reached then too.
  detail::CloseFd(fd);
  return status;
}

}  // namespace vondle::procfs

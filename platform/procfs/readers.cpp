/*
 * Reads process figures, link speeds and block devices from the /proc and /sys trees below the
 * given roots. ProcessScanner lists the pids, reads the stat file of each and then the other files
 * asked for, relative to one open folder, and drops a process found to have ended on the way. The
 * objects keep paths, buffers and records between calls without a lock, so one object serves one
 * call at a time.
 */
#include "platform/procfs/readers.h"

#include <sys/stat.h>
#include <sys/statfs.h>

#include <charconv>
#include <cstdint>

namespace vondle::procfs {

PidFdCounter::PidFdCounter(std::string_view proc_root) : root_(proc_root) {
  struct statfs sf {};
  constexpr long kProcSuperMagic = 0x9fa0;
  // On a real procfs, -1 starts a trial in ReadAt: does the size of an fd folder give its number
  // of entries? It ends at 1 for yes or 0 for no.
  if (::statfs(root_.c_str(), &sf) == 0 && sf.f_type == kProcSuperMagic) size_is_count_ = -1;
}

ReadStatus PidFdCounter::ReadAt(int root_fd, int32_t pid, uint64_t& count) {
  char num[16];
  const auto r = std::to_chars(num, num + sizeof num, pid);
  path_.clear();
  if (root_fd == AT_FDCWD) {
    path_.assign(root_);
    path_.push_back('/');
  }
  path_.append(num, r.ptr);
  path_.append("/fd");
  if (size_is_count_ != 0) {
    struct stat st {};
    if (::fstatat(root_fd, path_.c_str(), &st, 0) != 0) {
      count = 0;
      return detail::StatusOf(errno);
    }
    // In the trial a size above 0 settles it. A size of 0 may also be an empty table, so the
    // listing below decides. Once at 1, a size of 0 is taken as a count of 0.
    if (size_is_count_ == 1 || st.st_size > 0) {
      if (size_is_count_ == -1) size_is_count_ = 1;
      count = static_cast<uint64_t>(st.st_size);
      return ReadStatus::kOk;
    }
  }
  const ReadStatus listed = CountEntriesAt(root_fd, path_.c_str(), scratch_, count);
  // A table with entries and a size of 0: this kernel does not count.
  if (size_is_count_ == -1 && listed == ReadStatus::kOk && count > 0) size_is_count_ = 0;
  return listed;
}

ReadStatus NetSpeedReader::Read(std::string_view name, int64_t& mbits) {
  mbits = -1;
  // The name becomes one part of a path, so ".." or a slash would lead to another file, and a NUL
  // would cut the path short.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return ReadStatus::kError;
  }
  path_.assign(root_);
  path_.append("/class/net/");
  path_.append(name);
  path_.append("/speed");
  const ReadStatus st = ReadWhole(path_.c_str(), buf_);
  if (st != ReadStatus::kOk) return st;
  std::string_view t = buf_.text();
  while (!t.empty() && (t.back() == '\n' || t.back() == ' ')) t.remove_suffix(1);
  int64_t v = 0;
  const auto r = std::from_chars(t.data(), t.data() + t.size(), v);
  if (r.ec != std::errc() || t.empty()) return ReadStatus::kError;
  // The kernel writes a 32-bit speed, or -1 for none; anything else is not a
  // link speed (and times 10^6 for bits per second it would overflow).
  if (v < -1 || v > INT32_MAX) return ReadStatus::kError;
  mbits = v;
  return ReadStatus::kOk;
}

BlockDevicesReader::BlockDevicesReader(std::string_view sys_root) : root_(sys_root) {}

ReadStatus BlockDevicesReader::Read() {
  all_.Clear();
  devices_.Clear();
  path_.assign(root_);
  path_.append("/block");
  const ReadStatus st =
      ForEachEntry(path_.c_str(), scratch_,
                   [&](std::string_view name, unsigned char) { all_.Next().name.assign(name); });
  if (st != ReadStatus::kOk) return st;
  for (const BlockDevice& d : all_) {
    path_.assign(root_);
    path_.append("/block/");
    path_.append(d.name);
    path_.append("/device");
    // Virtual devices such as loop have no "device" entry in sysfs and stay out of devices_.
    if (Exists(path_.c_str())) devices_.Next().name.assign(d.name);
  }
  return ReadStatus::kOk;
}

ProcessScanner::ProcessScanner(std::string_view proc_root)
    : root_(proc_root),
      stat_(proc_root, "/stat"),
      status_(proc_root, "/status"),
      statm_(proc_root, "/statm"),
      io_(proc_root, "/io"),
      cmdline_(proc_root, "/cmdline", kMaxCmdlineBytes),
      fds_(proc_root) {}

bool ProcessScanner::PidExists(int root_fd, int32_t pid) {
  char num[16];
  const auto r = std::to_chars(num, num + sizeof num, pid);
  path_.assign(num, r.ptr);
  return ExistsAt(root_fd, path_.c_str());
}

ReadStatus ProcessScanner::Scan(uint32_t files, bool skip_kernel_threads) {
  records_.Clear();
  pids_.clear();
  const DirFd root(root_.c_str());
  if (root.get() < 0) return ReadStatus::kError;
  // Later reads go through this descriptor, so the root path is resolved once per scan.
  const int fd = root.get();
  if (ListPidsFd(fd, scratch_, pids_) != ReadStatus::kOk) return ReadStatus::kError;
  for (const int32_t pid : pids_) {
    if (stat_.ReadAt(fd, pid) != ReadStatus::kOk) continue;  // ended, or not a process folder
    if (skip_kernel_threads && stat_.data().IsKernelThread()) continue;
    ProcessRecord& rec = records_.Next();
    // The swap gives the record the new data and the reader the row's old storage to fill next,
    // which saves a copy.
    std::swap(rec.stat, stat_.mutable_data());
    rec.read = kPidStat;
    bool gone = false;
    auto take = [&](auto& reader, uint32_t bit, auto& field) {
      if (gone || (files & bit) == 0) return;
      const ReadStatus st = reader.ReadAt(fd, pid);
      if (st == ReadStatus::kGone) {
        // A kernel thread has an empty command line: that is not an end.
        if (bit == kPidCmdline && rec.stat.IsKernelThread()) return;
        // Every process has a status file; the others may be missing from a
        // kernel built without them, so the folder tells.
        gone = bit == kPidStatus || !PidExists(fd, pid);
        return;
      }
      // Other failures, such as a refused read of io, keep the process; the bit missing from
      // rec.read tells that the field was not filled.
      if (st != ReadStatus::kOk) return;
      std::swap(field, reader.mutable_data());
      rec.read |= bit;
    };
    take(status_, kPidStatus, rec.status);
    take(statm_, kPidStatm, rec.statm);
    take(io_, kPidIo, rec.io);
    take(cmdline_, kPidCmdline, rec.cmdline);
    if (!gone && (files & kPidFdCount) != 0) {
      const ReadStatus st = fds_.ReadAt(fd, pid, rec.fd_count);
      if (st == ReadStatus::kGone) {
        gone = !PidExists(fd, pid);
        // Clears the count on failure, so that no figure stands without its bit.
        rec.fd_count = 0;
      } else if (st == ReadStatus::kOk) {
        rec.read |= kPidFdCount;
      } else {
        rec.fd_count = 0;
      }
    }
    // The row was taken before the other files were read, so it has to be given back when the
    // process ended in between.
    if (gone) records_.DropLast();
  }
  return ReadStatus::kOk;
}

}  // namespace vondle::procfs

// The logical disks of the host, as the disk counters and the disk query
// report them: the mounts of <proc>/self/mountinfo that hold files of their
// own, with their space.
//
// A mount is a disk when its source is a block device (a major number other
// than 0) or its type is overlay, btrfs, zfs or fuseblk (drive type 3,
// local), or when it is a network file system: nfs, nfs4, cifs, smb3, ceph,
// glusterfs (drive type 4). Left out: every other (pseudo) file system, the
// storage of container runtimes below /var/lib/docker, /var/lib/containerd
// and /var/lib/kubelet, bind mounts of single files (a container's
// /etc/hosts), mounts whose statvfs fails or has not answered within the
// limit, and mounts of size 0. Several mounts of one device (bind mounts,
// subvolumes of one file system) count once, under the shortest mount
// point. The list keeps the order of mountinfo.
//
// Thread safety: Get may be called from several threads; one list made
// within the reuse window serves every caller.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "commonlib/util/dateutil/clock.h"
#include "platform/procfs/os.h"
#include "platform/procfs/readers.h"
#include "platform/procfs/timed_statvfs.h"

namespace vondle::procfs {

inline constexpr uint32_t kDriveLocal = 3;
inline constexpr uint32_t kDriveNetwork = 4;

struct DiskMount {
  std::string mount_point;
  std::string source;
  std::string fstype;
  uint32_t major = 0;
  uint32_t minor = 0;
  uint32_t drive_type = 0;
  FsStat fs;

  uint64_t Size() const noexcept { return fs.blocks * fs.frsize; }
  uint64_t Free() const noexcept { return fs.bavail * fs.frsize; }
};

// kDriveLocal, kDriveNetwork, or 0 for a mount that is no disk.
uint32_t DriveTypeOf(const MountRow& row);
// True for a mount point below a container runtime's storage folder.
bool IsContainerStorage(std::string_view mount_point);

class DiskMounts {
 public:
  struct Options {
    Roots roots;
    std::shared_ptr<const Os> os;
    const dateutil::Clock* clock = &dateutil::DefaultClock();
    std::chrono::milliseconds statvfs_limit = TimedStatvfs::kDefaultLimit;
    int64_t reuse_ms = 10;
  };
  using List = std::shared_ptr<const std::vector<DiskMount>>;

  explicit DiskMounts(Options options);

  // The disks (an empty list and the mountinfo read's status when it cannot
  // be read).
  ReadStatus Get(List& out);
  // The last failure of reading mountinfo (errno), 0 when none.
  int LastError() const;
  TimedStatvfs& statvfs() noexcept { return statvfs_; }

 private:
  ReadStatus RefreshLocked(int64_t now);

  Options options_;
  mutable std::mutex mu_;
  MountinfoReader mountinfo_;                  // guarded by mu_
  std::vector<std::string> paths_;             // guarded by mu_
  std::vector<const MountRow*> candidates_;    // guarded by mu_
  std::vector<TimedStatvfs::Answer> answers_;  // guarded by mu_
  List list_;                                  // guarded by mu_
  ReadStatus status_ = ReadStatus::kError;     // guarded by mu_
  int64_t read_at_ = 0;                        // guarded by mu_
  bool have_ = false;                          // guarded by mu_
  TimedStatvfs statvfs_;
};

}  // namespace vondle::procfs

/*
 * Turns the mount table into a list of disks: rows are filtered by type and place, the remaining
 * paths go to statvfs together, and rows of one device are folded into one entry. Get does this
 * under mu_ and hands out a shared list. A refresh builds a new list and never edits the old one,
 * so callers may go on reading theirs without the lock.
 */
#include "platform/procfs/disk_mounts.h"

#include <array>

namespace vondle::procfs {

uint32_t DriveTypeOf(const MountRow& row) {
  static constexpr std::array<std::string_view, 6> kNetwork = {"nfs",  "nfs4", "cifs",
                                                               "smb3", "ceph", "glusterfs"};
  static constexpr std::array<std::string_view, 4> kLocalTypes = {"overlay", "btrfs", "zfs",
                                                                  "fuseblk"};
  for (const auto t : kNetwork) {
    if (row.fstype == t) return kDriveNetwork;
  }
  if (row.major != 0) return kDriveLocal;
  // File systems without a block device of their own get major 0, as proc and tmpfs do, so here
  // only the type name tells a disk from a pseudo mount.
  for (const auto t : kLocalTypes) {
    if (row.fstype == t) return kDriveLocal;
  }
  return 0;
}

bool IsContainerStorage(std::string_view mount_point) {
  static constexpr std::array<std::string_view, 3> kRoots = {
      "/var/lib/docker/", "/var/lib/containerd/", "/var/lib/kubelet/"};
  for (const auto r : kRoots) {
    // The roots end in a slash, so /var/lib/docker itself is not matched, while
    // /var/lib/docker/overlay2 is.
    if (mount_point.size() > r.size() && mount_point.substr(0, r.size()) == r) return true;
  }
  return false;
}

DiskMounts::DiskMounts(Options options)
    : options_(std::move(options)),
      mountinfo_(options_.roots.proc_root),
      statvfs_(options_.os, options_.statvfs_limit) {}

ReadStatus DiskMounts::Get(List& out) {
  std::lock_guard lock(mu_);
  const int64_t now = options_.clock->SteadyNow();
  if (!have_ || now - read_at_ >= options_.reuse_ms || now < read_at_) {
    status_ = RefreshLocked(now);
    // Set after a failed read too, so a failure is also served for the whole reuse window.
    read_at_ = now;
    have_ = true;
  }
  out = list_;
  return status_;
}

int DiskMounts::LastError() const {
  std::lock_guard lock(mu_);
  return status_ == ReadStatus::kOk ? 0 : mountinfo_.error();
}

ReadStatus DiskMounts::RefreshLocked(int64_t) {
  auto list = std::make_shared<std::vector<DiskMount>>();
  const ReadStatus st = mountinfo_.Read();
  if (st != ReadStatus::kOk) {
    list_ = std::move(list);
    return st;
  }
  candidates_.clear();
  paths_.clear();
  for (const MountRow& row : mountinfo_.data()) {
    if (DriveTypeOf(row) == 0 || IsContainerStorage(row.mount_point)) continue;
    // Points into the reader's rows, so it must not be used after the next Read. The same index in
    // candidates_, paths_ and answers_ means the same mount.
    candidates_.push_back(&row);
    paths_.push_back(row.mount_point);
  }
  statvfs_.Run(paths_, answers_);
  for (size_t i = 0; i < candidates_.size(); ++i) {
    const TimedStatvfs::Answer& a = answers_[i];
    if (a.outcome != TimedStatvfs::Outcome::kOk || !a.stat.is_directory) continue;
    const MountRow& row = *candidates_[i];
    DiskMount m;
    m.mount_point = row.mount_point;
    m.source = row.source;
    m.fstype = row.fstype;
    m.major = row.major;
    m.minor = row.minor;
    m.drive_type = DriveTypeOf(row);
    m.fs = a.stat;
    if (m.Size() == 0) continue;
    // One entry per device, under its shortest mount point, at the place of
    // the device's first mount.
    bool folded = false;
    for (DiskMount& kept : *list) {
      if (kept.major == m.major && kept.minor == m.minor) {
        // Assigning in place keeps the position: /srv/data followed by /srv on one device leaves
        // /srv in the first one's place. At equal length the earlier mount stays.
        if (m.mount_point.size() < kept.mount_point.size()) kept = std::move(m);
        folded = true;
        break;
      }
    }
    if (!folded) list->push_back(std::move(m));
  }
  list_ = std::move(list);
  return ReadStatus::kOk;
}

}  // namespace vondle::procfs

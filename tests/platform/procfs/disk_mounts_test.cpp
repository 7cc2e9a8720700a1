/*
 * Feeds DiskMounts hand-written mountinfo text and made-up space figures, then checks which mounts
 * come out as disks, in what order and with what sizes. Fixture ties together the temporary host
 * tree, the fake system calls and a manual clock. A test writes the tree and the space figures,
 * calls Make and then reads, either through Fixture::Get or directly on mounts when the reuse
 * window or a failure is the point. The first test checks the classifying functions alone.
 */
#include "platform/procfs/disk_mounts.h"

#include <gtest/gtest.h>

#include "tests/support/app/host_fixture.h"

namespace vondle::procfs {
namespace {

using testsupport::FakeOs;
using testsupport::HostTree;

constexpr uint64_t kGiB = 1024ull * 1024 * 1024;

std::vector<std::string> Points(const DiskMounts::List& list) {
  std::vector<std::string> out;
  for (const DiskMount& m : *list) out.push_back(m.mount_point);
  return out;
}

// DiskMounts keeps the address of clock, so mounts is declared last: members are destroyed in
// reverse order, and it goes before the clock it points to.
struct Fixture {
  HostTree tree;
  std::shared_ptr<FakeOs> os = std::make_shared<FakeOs>();
  dateutil::ManualClock clock;
  std::unique_ptr<DiskMounts> mounts;

  void Make(std::chrono::milliseconds limit = std::chrono::milliseconds(200)) {
    DiskMounts::Options o;
    o.roots = tree.roots();
    o.os = os;
    o.clock = &clock;
    o.statvfs_limit = limit;
    mounts = std::make_unique<DiskMounts>(std::move(o));
  }
  DiskMounts::List Get() {
    // Steps well past the reuse window, so each call through this helper reads the mounts afresh.
    clock.Advance(1000);
    DiskMounts::List list;
    EXPECT_EQ(mounts->Get(list), ReadStatus::kOk);
    return list;
  }
};

TEST(DriveTypeTest, ByDeviceAndType) {
  struct Case {
    uint32_t major;
    std::string fstype;
    // 0 means that the mount is no drive to be listed.
    uint32_t want;
  } cases[] = {
      {8, "ext4", kDriveLocal},
      {259, "xfs", kDriveLocal},
      {0, "overlay", kDriveLocal},
      {0, "btrfs", kDriveLocal},
      {0, "zfs", kDriveLocal},
      {0, "fuseblk", kDriveLocal},
      {0, "nfs", kDriveNetwork},
      {0, "nfs4", kDriveNetwork},
      {0, "cifs", kDriveNetwork},
      {0, "smb3", kDriveNetwork},
      {0, "ceph", kDriveNetwork},
      {0, "glusterfs", kDriveNetwork},
      {0, "tmpfs", 0},
      {0, "proc", 0},
      {0, "cgroup2", 0},
      {0, "devtmpfs", 0},
      {0, "fuse.sshfs", 0},
      {0, "squashfs", 0},
  };
  for (const Case& c : cases) {
    MountRow row;
    row.major = c.major;
    row.fstype = c.fstype;
    EXPECT_EQ(DriveTypeOf(row), c.want) << c.fstype;
  }
  EXPECT_TRUE(IsContainerStorage("/var/lib/docker/overlay2/abc/merged"));
  EXPECT_TRUE(IsContainerStorage("/var/lib/kubelet/pods/x/volumes/y"));
  EXPECT_TRUE(IsContainerStorage("/var/lib/containerd/io.containerd.x/rootfs"));
  EXPECT_FALSE(IsContainerStorage("/var/lib/docker"));  // a disk of its own is a disk
  // The match must end at a folder boundary; a longer name that merely starts the same is not
  // container storage.
  EXPECT_FALSE(IsContainerStorage("/var/lib/dockerish/x"));
}

TEST(DiskMountsTest, HostMountinfo) {
  Fixture f;
  // In each row the third field is the device, the fourth the folder inside that file system and
  // the fifth the mount point; the type follows the lone dash.
  f.tree.Write("proc/self/mountinfo",
               "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
               "23 22 0:5 / /proc rw - proc proc rw\n"
               "24 22 0:20 / /run rw - tmpfs tmpfs rw\n"
               "25 22 8:1 /home /home rw - ext4 /dev/sda1 rw\n"  // bind of sda1
               "26 22 8:17 / /data\\040disk rw - xfs /dev/sdb1 rw\n"
               "27 22 0:40 / /mnt/nfs rw - nfs4 srv:/x rw\n"
               "28 22 0:41 / /var/lib/docker/overlay2/1/merged rw - overlay overlay rw\n"
               "29 22 8:33 / /empty rw - ext4 /dev/sdc1 rw\n"     // size 0
               "30 22 8:49 / /broken rw - ext4 /dev/sdd1 rw\n");  // statvfs fails
  f.os->SetSpace("/", 100 * kGiB, 40 * kGiB);
  f.os->SetSpace("/home", 100 * kGiB, 40 * kGiB);
  // mountinfo writes a space as the octal escape \040, and the statvfs call must use the decoded
  // path. The block size of 512 differs from the 4096 used elsewhere, to show that it is passed
  // through.
  f.os->SetSpace("/data disk", 10 * kGiB, 1 * kGiB, 512);
  f.os->SetSpace("/mnt/nfs", 50 * kGiB, 25 * kGiB);
  f.os->SetSpace("/empty", 0, 0);
  f.os->SetError("/broken", EIO);
  f.os->SetSpace("/var/lib/docker/overlay2/1/merged", 100 * kGiB, 40 * kGiB);
  f.Make();
  const auto list = f.Get();
  // /home folds into "/" because both are device 8:1; /proc and /run fail by type, /empty by its
  // size of 0 and /broken by its EIO.
  EXPECT_EQ(Points(list), (std::vector<std::string>{"/", "/data disk", "/mnt/nfs"}));
  EXPECT_EQ((*list)[0].drive_type, kDriveLocal);
  EXPECT_EQ((*list)[0].Size(), 100 * kGiB);
  EXPECT_EQ((*list)[0].Free(), 40 * kGiB);
  EXPECT_EQ((*list)[1].fs.bsize, 512u);
  EXPECT_EQ((*list)[2].drive_type, kDriveNetwork);
  EXPECT_EQ((*list)[2].fstype, "nfs4");
  // Container storage is dropped by its path before statvfs is called, although the space set for
  // it above would have made it look like a disk.
  EXPECT_EQ(f.os->CallsFor("/var/lib/docker/overlay2/1/merged"), 0);
}

TEST(DiskMountsTest, ContainerMountinfo) {
  Fixture f;
  // What a container sees: an overlay root, the runtime's single-file binds
  // of the host disk, and a volume from that disk.
  f.tree.Write("proc/self/mountinfo",
               "500 400 0:52 / / rw - overlay overlay rw,lowerdir=/l,upperdir=/u\n"
               "501 500 0:55 / /proc rw - proc proc rw\n"
               "502 500 0:56 / /dev rw - tmpfs tmpfs rw\n"
               "510 500 8:1 /var/lib/docker/containers/c/resolv.conf /etc/resolv.conf rw - ext4 "
               "/dev/sda1 rw\n"
               "511 500 8:1 /var/lib/docker/containers/c/hostname /etc/hostname rw - ext4 "
               "/dev/sda1 rw\n"
               "512 500 8:1 /var/lib/docker/containers/c/hosts /etc/hosts rw - ext4 /dev/sda1 "
               "rw\n"
               "513 500 8:1 /srv/volume /app/data rw - ext4 /dev/sda1 rw\n");
  f.os->SetSpace("/", 100 * kGiB, 40 * kGiB);
  for (const char* file : {"/etc/resolv.conf", "/etc/hostname", "/etc/hosts"}) {
    // These mounts are files, not folders, and so must not be listed, even though they share
    // device 8:1 with the volume and report the same space.
    f.os->SetSpace(file, 100 * kGiB, 40 * kGiB, 4096, /*directory=*/false);
  }
  f.os->SetSpace("/app/data", 100 * kGiB, 40 * kGiB);
  f.Make();
  // The overlay root is kept here, since its mount point is "/" and not a path inside container
  // storage.
  EXPECT_EQ(Points(f.Get()), (std::vector<std::string>{"/", "/app/data"}));
}

TEST(DiskMountsTest, BindMountsFoldUnderTheShortestMountPoint) {
  Fixture f;
  // Three rows share device 8:2, with mount points of 11, 4 and 3 characters. "/bb" wins on length
  // alone, although "/srv" is the one that shows the file system's root.
  f.tree.Write("proc/self/mountinfo",
               "30 1 8:2 /srv/a /srv/a/deep rw - ext4 /dev/sda2 rw\n"
               "31 1 8:33 / /x rw - ext4 /dev/sdc1 rw\n"
               "32 1 8:2 / /srv rw - ext4 /dev/sda2 rw\n"
               "33 1 8:2 /b /bb rw - ext4 /dev/sda2 rw\n");
  for (const char* p : {"/srv/a/deep", "/srv", "/bb", "/x"}) f.os->SetSpace(p, kGiB, kGiB / 2);
  f.Make();
  // sda2 once, under "/bb", at the place of its first mount.
  EXPECT_EQ(Points(f.Get()), (std::vector<std::string>{"/bb", "/x"}));
}

TEST(DiskMountsTest, ReadsAgainOnlyAfterTheReuseWindow) {
  Fixture f;
  f.tree.Write("proc/self/mountinfo", "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n");
  f.os->SetSpace("/", kGiB, kGiB / 4);
  f.Make();
  DiskMounts::List a, b;
  // Calls mounts directly, because Fixture::Get would move the clock past the window.
  f.mounts->Get(a);
  f.clock.Advance(5);
  f.mounts->Get(b);
  // The same pointer, not just equal contents: within the window the earlier list itself is handed
  // out again.
  EXPECT_EQ(a.get(), b.get());
  EXPECT_EQ(f.os->CallsFor("/"), 1);
  // The clock now stands 15 past the first read, which is outside the window, while 5 was inside
  // it.
  f.clock.Advance(10);
  f.mounts->Get(b);
  // a still holds the first list, so its memory cannot be reused and a differing address proves a
  // new list.
  EXPECT_NE(a.get(), b.get());
  EXPECT_EQ(f.os->CallsFor("/"), 2);
}

TEST(DiskMountsTest, MissingMountinfo) {
  Fixture f;
  f.Make();
  DiskMounts::List list;
  EXPECT_EQ(f.mounts->Get(list), ReadStatus::kGone);
  // Even on failure the caller gets a list that is empty rather than null, so it can be walked
  // without a check.
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
  EXPECT_EQ(f.mounts->LastError(), ENOENT);
}

}  // namespace
}  // namespace vondle::procfs

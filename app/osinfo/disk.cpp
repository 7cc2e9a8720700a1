// Logical disks.
#include "app/osinfo/osinfo.h"
#include "commonlib/util/gofmt/gofmt.h"
#include "commonlib/util/percentutil/percentutil.h"
#include "platform/procfs/parse.h"

namespace vondle::osinfo {

// Lists the logical disks with a WMI-style query, then adds input/output rates from counters named
// after each device. Space figures come from the rows alone; the counters are asked in a second
// pass, only when the query succeeded. Each rate covers the time since the previous request for
// the same path, so a disk seen for the first time shows zero rates. On an error the list comes
// back empty.
std::optional<Error> HostMetrics::GetDisk(std::vector<DiskPerf>& out) {
  out.clear();
  std::vector<Win32_LogicalDisk> rows;
  // Without a connection, or with WMI off, this text is empty, and Query then reports the error.
  const std::string q =
      CreateQuery<Win32_LogicalDisk>(" Where (DriveType=3 or DriveType=4) and Size > 0");
  std::optional<Error> err = Query(q, rows);
  if (rows.size() > static_cast<size_t>(MaxDisks)) rows.resize(MaxDisks);
  out.reserve(rows.size());
  for (const Win32_LogicalDisk& row : rows) {
    DiskPerf& d = out.emplace_back();
    d.DeviceID = row.DeviceID;
    d.MountPoint = row.DeviceID;
    d.FreeSpace = row.FreeSpace;
    d.TotalSpace = row.Size;
    // The sizes are unsigned: free space above the total would wrap to a huge figure, so it counts
    // as 0 used.
    d.UsedSpace = row.Size > row.FreeSpace ? row.Size - row.FreeSpace : 0;
    // Fill turns a missing size into 0, so the division needs this guard despite the query's
    // condition. Size 200 with 50 free gives 25 percent free and 75 used.
    if (row.Size > 0) {
      d.FreePercent = static_cast<float>(row.FreeSpace) / static_cast<float>(row.Size) * 100.0f;
      d.UsedPercent = static_cast<float>(d.UsedSpace) / static_cast<float>(row.Size) * 100.0f;
    }
    if (row.FileSystem) d.FileSystem = *row.FileSystem;
    if (row.BlockSize) d.Blksize = static_cast<int32_t>(*row.BlockSize);
  }
  if (!err) {
    std::string instance;
    for (DiskPerf& d : out) {
      // The counters name a disk as the counter layer names its instance.
      instance.clear();
      procfs::AppendMountInstanceName(d.DeviceID, instance);
      d.IOPercent = percentutil::TopFloat(static_cast<float>(
          CollectQueryDouble(gofmt::Sprintf("\\LogicalDisk(%s)\\%% Disk Time", instance))));
      d.ReadBps =
          CollectQueryDouble(gofmt::Sprintf("\\LogicalDisk(%s)\\Disk Read Bytes/sec", instance));
      d.ReadIops =
          CollectQueryDouble(gofmt::Sprintf("\\LogicalDisk(%s)\\Disk Reads/sec", instance));
      d.WriteBps =
          CollectQueryDouble(gofmt::Sprintf("\\LogicalDisk(%s)\\Disk Write Bytes/sec", instance));
      d.WriteIops =
          CollectQueryDouble(gofmt::Sprintf("\\LogicalDisk(%s)\\Disk Writes/sec", instance));
      d.QueueLength = static_cast<float>(CollectQueryDouble(
          gofmt::Sprintf("\\LogicalDisk(%s)\\Avg. Disk Queue Length", instance)));
    }
  }
  // This runs after a success too, then with a null error.
  Log().WriteDebug("DiskWin err:", err ? &*err : nullptr);
  return err;
}

std::optional<Error> GetDisk(std::vector<DiskPerf>& out) { return Default().GetDisk(out); }

}  // namespace vondle::osinfo

// The host readers' parsers over arbitrary text (process names, command
// lines and mount points are chosen by users), and the counter-path and
// query-text parsers over the same bytes. None may crash or read past the
// text; what they keep must come from it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/perfquery/counter_path.h"
#include "platform/procfs/parse.h"
#include "platform/wmiquery/wmi_service.h"

using namespace vondle;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  procfs::StatData stat;
  procfs::ParseStat(text, stat);
  procfs::MeminfoData mem;
  procfs::ParseMeminfo(text, mem);
  procfs::VmstatData vm;
  procfs::ParseVmstat(text, vm);
  procfs::LoadavgData load;
  procfs::ParseLoadavg(text, load);
  procfs::UptimeData up;
  procfs::ParseUptime(text, up);
  procfs::RowBuffer<procfs::CpuinfoEntry> cpuinfo;
  procfs::ParseCpuinfo(text, cpuinfo);
  procfs::RowBuffer<procfs::MountRow> mounts;
  procfs::ParseMountinfo(text, mounts);
  for (const auto& m : mounts) {
    if (m.mount_point.size() > size) std::abort();
  }
  procfs::RowBuffer<procfs::DiskstatsRow> disks;
  procfs::ParseDiskstats(text, disks);
  procfs::RowBuffer<procfs::NetDevRow> net;
  procfs::ParseNetDev(text, net);
  procfs::RowBuffer<procfs::SwapRow> swaps;
  procfs::ParseSwaps(text, swaps);
  procfs::PidStat ps;
  if (procfs::ParsePidStat(text, ps) && ps.comm.size() > size) std::abort();
  procfs::PidStatus st;
  procfs::ParsePidStatus(text, st);
  procfs::PidStatm sm;
  procfs::ParsePidStatm(text, sm);
  procfs::PidIo io;
  procfs::ParsePidIo(text, io);
  std::string cmd;
  procfs::ParseCmdline(text, cmd);

  // An instance name never holds what would break a counter path.
  std::string name;
  procfs::AppendInstanceName(text, name);
  if (name.find_first_of("()#/\\\n") != std::string::npos) std::abort();
  perfquery::CounterPath path;
  const std::string full = "\\Process(" + name + ")\\ID Process";
  if (!name.empty() && (perfquery::ParseCounterPath(full, path) != 0 || path.instance != name)) {
    std::abort();
  }
  perfquery::ParseCounterPath(text, path);
  perfquery::GlobMatchFold(text.substr(0, size / 2), text.substr(size / 2));
  std::u16string w;
  perfquery::AppendUtf16(text, w);
  std::string back;
  perfquery::AppendUtf8(w, back);
  wmiquery::ParsedQuery q;
  wmiquery::ParseWql(text, q);
  return 0;
}

// The records the host readers fill, one per kernel text file. Sizes are in
// bytes, processor times in ticks of Os::ClockTicks(), disk times in
// milliseconds, as the kernel counts them.
//
// Rows that hold texts live in a RowBuffer, which keeps its rows (and their
// text storage) from one read to the next, so a steady reader allocates
// nothing.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace vondle::procfs {

template <class T>
class RowBuffer {
 public:
  // The next row, reset to its default values apart from text capacity.
  T& Next() {
    if (n_ == rows_.size()) rows_.emplace_back();
    T& row = rows_[n_++];
    row.Reset();
    return row;
  }
  void DropLast() noexcept {
    if (n_ > 0) --n_;
  }
  void Clear() noexcept { n_ = 0; }
  size_t size() const noexcept { return n_; }
  bool empty() const noexcept { return n_ == 0; }
  const T& operator[](size_t i) const noexcept { return rows_[i]; }
  T& operator[](size_t i) noexcept { return rows_[i]; }
  std::span<const T> rows() const noexcept { return {rows_.data(), n_}; }
  auto begin() const noexcept { return rows_.begin(); }
  auto end() const noexcept { return rows_.begin() + static_cast<std::ptrdiff_t>(n_); }

 private:
  std::vector<T> rows_;
  size_t n_ = 0;
};

// One "cpu" line of /proc/stat.
struct CpuTimes {
  uint64_t user = 0;
  uint64_t nice = 0;
  uint64_t system = 0;
  uint64_t idle = 0;
  uint64_t iowait = 0;
  uint64_t irq = 0;
  uint64_t softirq = 0;
  uint64_t steal = 0;
  uint64_t guest = 0;       // already counted in user
  uint64_t guest_nice = 0;  // already counted in nice

  // Every field but the guest ones, which user and nice already hold.
  uint64_t Total() const noexcept {
    return user + nice + system + idle + iowait + irq + softirq + steal;
  }
};

struct PerCpu {
  int id = 0;  // N of "cpuN"
  CpuTimes times;
};

// /proc/stat.
struct StatData {
  CpuTimes cpu;              // the "cpu" line: every processor together
  std::vector<PerCpu> cpus;  // the "cpuN" lines, in file order (online processors)
  uint64_t intr = 0;         // the first number of "intr": every interrupt since boot
  uint64_t ctxt = 0;         // context switches since boot
  uint64_t btime = 0;        // boot time, Unix seconds
  uint64_t processes = 0;    // forks since boot
  uint64_t procs_running = 0;
  uint64_t procs_blocked = 0;
};

// /proc/meminfo, in bytes. has_* tell which optional lines were present.
struct MeminfoData {
  uint64_t mem_total = 0;
  uint64_t mem_free = 0;
  uint64_t mem_available = 0;
  uint64_t buffers = 0;
  uint64_t cached = 0;
  uint64_t swap_cached = 0;
  uint64_t swap_total = 0;
  uint64_t swap_free = 0;
  uint64_t shmem = 0;
  uint64_t sreclaimable = 0;
  uint64_t committed_as = 0;
  uint64_t commit_limit = 0;
  bool has_mem_available = false;
};

// /proc/vmstat: the counters used here.
struct VmstatData {
  uint64_t pgfault = 0;
  uint64_t pgmajfault = 0;
  uint64_t pswpin = 0;
  uint64_t pswpout = 0;
  uint64_t pgpgin = 0;
  uint64_t pgpgout = 0;
};

// /proc/loadavg.
struct LoadavgData {
  double load1 = 0;
  double load5 = 0;
  double load15 = 0;
  uint64_t running = 0;  // runnable scheduling entities
  uint64_t total = 0;    // every scheduling entity (threads, kernel threads included)
  uint64_t last_pid = 0;
};

// /proc/uptime, seconds.
struct UptimeData {
  double uptime = 0;
  double idle = 0;
};

// One processor block of /proc/cpuinfo.
struct CpuinfoEntry {
  int processor = 0;
  std::string vendor_id;
  std::string model_name;
  double mhz = 0;
  int physical_id = -1;
  int core_id = -1;
  int cpu_cores = 0;
  void Reset() {
    processor = 0;
    vendor_id.clear();
    model_name.clear();
    mhz = 0;
    physical_id = -1;
    core_id = -1;
    cpu_cores = 0;
  }
};

// One line of /proc/<pid>/mountinfo; texts have the kernel's octal escapes
// (\040 and the like) undone.
struct MountRow {
  uint32_t mount_id = 0;
  uint32_t parent_id = 0;
  uint32_t major = 0;
  uint32_t minor = 0;
  std::string root;  // the mounted folder within its file system
  std::string mount_point;
  std::string options;
  std::string fstype;
  std::string source;
  std::string super_options;
  void Reset() {
    mount_id = parent_id = major = minor = 0;
    root.clear();
    mount_point.clear();
    options.clear();
    fstype.clear();
    source.clear();
    super_options.clear();
  }
};

// One line of /proc/diskstats.
struct DiskstatsRow {
  uint32_t major = 0;
  uint32_t minor = 0;
  std::string name;
  uint64_t reads = 0;
  uint64_t reads_merged = 0;
  uint64_t sectors_read = 0;  // 512-byte units whatever the device's sector size
  uint64_t read_ms = 0;
  uint64_t writes = 0;
  uint64_t writes_merged = 0;
  uint64_t sectors_written = 0;
  uint64_t write_ms = 0;
  uint64_t in_flight = 0;
  uint64_t io_ticks = 0;     // ms with at least one request in flight
  uint64_t weighted_ms = 0;  // ms x requests in flight
  void Reset() {
    major = minor = 0;
    name.clear();
    reads = reads_merged = sectors_read = read_ms = 0;
    writes = writes_merged = sectors_written = write_ms = 0;
    in_flight = io_ticks = weighted_ms = 0;
  }
};

// One interface of /proc/net/dev.
struct NetDevRow {
  std::string name;
  uint64_t rx_bytes = 0;
  uint64_t rx_packets = 0;
  uint64_t rx_errs = 0;
  uint64_t rx_drop = 0;
  uint64_t rx_fifo = 0;
  uint64_t rx_frame = 0;
  uint64_t rx_compressed = 0;
  uint64_t rx_multicast = 0;
  uint64_t tx_bytes = 0;
  uint64_t tx_packets = 0;
  uint64_t tx_errs = 0;
  uint64_t tx_drop = 0;
  uint64_t tx_fifo = 0;
  uint64_t tx_colls = 0;
  uint64_t tx_carrier = 0;
  uint64_t tx_compressed = 0;
  void Reset() {
    name.clear();
    rx_bytes = rx_packets = rx_errs = rx_drop = rx_fifo = rx_frame = rx_compressed = rx_multicast =
        0;
    tx_bytes = tx_packets = tx_errs = tx_drop = tx_fifo = tx_colls = tx_carrier = tx_compressed = 0;
  }
};

// One line of /proc/swaps; sizes in bytes.
struct SwapRow {
  std::string filename;
  std::string type;
  uint64_t size = 0;
  uint64_t used = 0;
  int64_t priority = 0;
  void Reset() {
    filename.clear();
    type.clear();
    size = used = 0;
    priority = 0;
  }
};

// The per-process flag of /proc/<pid>/stat that marks a kernel thread.
inline constexpr uint64_t PF_KTHREAD = 0x00200000;

// /proc/<pid>/stat. comm is the text between the first "(" and the last ")",
// as the kernel wrote it (any bytes but NUL: process names are chosen by
// their owners).
struct PidStat {
  int32_t pid = 0;
  std::string comm;
  char state = '?';
  int32_t ppid = 0;
  uint64_t flags = 0;
  uint64_t minflt = 0;
  uint64_t majflt = 0;
  uint64_t utime = 0;  // ticks
  uint64_t stime = 0;  // ticks
  int64_t num_threads = 0;
  uint64_t starttime = 0;  // ticks after boot
  uint64_t vsize = 0;      // bytes
  uint64_t rss = 0;        // pages
  bool IsKernelThread() const noexcept { return (flags & PF_KTHREAD) != 0; }
  void Reset() {
    pid = 0;
    comm.clear();
    state = '?';
    ppid = 0;
    flags = minflt = majflt = utime = stime = 0;
    num_threads = 0;
    starttime = vsize = rss = 0;
  }
};

// /proc/<pid>/status, sizes in bytes. Kernel threads have no Vm lines (all 0).
struct PidStatus {
  std::string name;
  int32_t ppid = 0;
  uint32_t uid = 0;   // real user id
  uint32_t euid = 0;  // effective user id
  uint64_t vm_peak = 0;
  uint64_t vm_size = 0;
  uint64_t vm_hwm = 0;
  uint64_t vm_rss = 0;
  uint64_t rss_anon = 0;
  uint64_t rss_file = 0;
  uint64_t rss_shmem = 0;
  uint64_t vm_swap = 0;
  int64_t threads = 0;
  void Reset() {
    name.clear();
    ppid = 0;
    uid = euid = 0;
    vm_peak = vm_size = vm_hwm = vm_rss = rss_anon = rss_file = rss_shmem = vm_swap = 0;
    threads = 0;
  }
};

// /proc/<pid>/statm, pages.
struct PidStatm {
  uint64_t size = 0;
  uint64_t resident = 0;
  uint64_t shared = 0;
  uint64_t text = 0;
  uint64_t data = 0;
  void Reset() { size = resident = shared = text = data = 0; }
};

// /proc/<pid>/io (readable by the process's owner or a privileged reader).
struct PidIo {
  uint64_t rchar = 0;
  uint64_t wchar = 0;
  uint64_t syscr = 0;
  uint64_t syscw = 0;
  uint64_t read_bytes = 0;
  uint64_t write_bytes = 0;
  void Reset() { rchar = wchar = syscr = syscw = read_bytes = write_bytes = 0; }
};

}  // namespace vondle::procfs

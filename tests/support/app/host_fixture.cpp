/*
 * Imitates a Linux host for tests: a temporary directory laid out like /proc and /sys, builders
 * for the kernel's text formats, and an operating-system fake with preset answers. A test fills a
 * HostTree and gives its roots to the code under test, while FakeOs answers for file-system space,
 * kernel names and user names. Space, errors, blocked paths and call counts share one mutex. A
 * condition variable lets a test hold a Statvfs call, as a hung mount would, and release it from
 * another thread.
 */
#include "tests/support/app/host_fixture.h"

#include <stdlib.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "commonlib/util/envutil/envutil.h"

namespace vondle::testsupport {
namespace fs = std::filesystem;

HostTree::HostTree() {
  std::string base = envutil::Getenv("TMPDIR");
  if (base.empty()) base = "/tmp";
  std::string tmpl = base + "/vondle-host-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  root_ = tmpl;
  fs::create_directories(proc());
  fs::create_directories(sys());
}

HostTree::~HostTree() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  fs::remove_all(root_, ec);
}

void HostTree::Write(std::string_view rel, std::string_view content) const {
  // rel must not start with a slash: joining an absolute path discards the root, so "/proc/stat"
  // would name the real host's file.
  const fs::path p = fs::path(root_) / rel;
  fs::create_directories(p.parent_path());
  // Written aside and renamed over, so that a reader on another thread sees
  // the old text or the new one, as with the kernel's files, never a part.
  static std::atomic<uint64_t> seq{0};
  // The counter gives each write its own temporary name, so two threads writing the same file do
  // not share one.
  const fs::path tmp = p.string() + ".tmp" + std::to_string(seq.fetch_add(1));
  {
    // The inner scope closes and flushes the stream before the rename; otherwise a reader could
    // find a file still missing its tail.
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f.write(content.data(), static_cast<std::streamsize>(content.size()));
  }
  fs::rename(tmp, p);
}

void HostTree::Mkdir(std::string_view rel) const { fs::create_directories(fs::path(root_) / rel); }

void HostTree::Symlink(std::string_view target, std::string_view rel) const {
  const fs::path p = fs::path(root_) / rel;
  fs::create_directories(p.parent_path());
  std::error_code ec;
  // create_symlink fails on an existing name, so an old entry goes first; its absence is no error.
  // The target need not exist.
  fs::remove(p, ec);
  fs::create_symlink(target, p);
}

// Removes a whole directory as readily as a file, which lets a test make a process vanish. A
// missing path is ignored.
void HostTree::Remove(std::string_view rel) const {
  std::error_code ec;
  fs::remove_all(fs::path(root_) / rel, ec);
}

std::string HostTree::PidStatText(const Process& p) {
  // This bit marks a kernel thread in the flags field, and it is added to whatever flags the test
  // chose.
  const uint64_t flags = p.kernel_thread ? (p.flags | 0x00200000) : p.flags;
  // Readers find these fields by position, so none may be added or dropped. comm is written
  // unescaped inside the parentheses, even if it holds blanks or a closing parenthesis. Units
  // differ: a vm_size_kb of 2048 is written as 2097152 bytes, and a vm_rss_kb of 1024 as 256 pages
  // of 4 kB.
  std::string s = std::to_string(p.pid) + " (" + p.comm + ") " + p.state + " " +
                  std::to_string(p.ppid) + " 1 1 0 -1 " + std::to_string(flags) + " " +
                  std::to_string(p.minflt) + " 0 " + std::to_string(p.majflt) + " 0 " +
                  std::to_string(p.utime) + " " + std::to_string(p.stime) + " 0 0 20 0 " +
                  std::to_string(p.threads) + " 0 " + std::to_string(p.starttime) + " " +
                  std::to_string(p.vm_size_kb * 1024) + " " + std::to_string(p.vm_rss_kb / 4) +
                  " 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 0 0 0 0 0 0\n";
  return s;
}

void HostTree::WriteProcess(const Process& p) const {
  const std::string dir = "proc/" + std::to_string(p.pid);
  Write(dir + "/stat", PidStatText(p));
  std::string status = "Name:\t" + p.comm + "\nUmask:\t0022\nState:\tS (sleeping)\nTgid:\t" +
                       std::to_string(p.pid) + "\nPPid:\t" + std::to_string(p.ppid) + "\nUid:\t" +
                       std::to_string(p.uid) + "\t" + std::to_string(p.uid) + "\t" +
                       std::to_string(p.uid) + "\t" + std::to_string(p.uid) + "\n";
  // Kernel threads have no user memory, so their status carries no Vm or Rss lines at all.
  if (!p.kernel_thread) {
    // RssFile is what remains of VmRSS after RssAnon, so the parts add up; keep rss_anon_kb at or
    // below vm_rss_kb. VmPeak is 10 kB above VmSize, so reading the wrong line shows up.
    status += "VmPeak:\t" + std::to_string(p.vm_size_kb + 10) + " kB\nVmSize:\t" +
              std::to_string(p.vm_size_kb) + " kB\nVmHWM:\t" + std::to_string(p.vm_hwm_kb) +
              " kB\nVmRSS:\t" + std::to_string(p.vm_rss_kb) + " kB\nRssAnon:\t" +
              std::to_string(p.rss_anon_kb) + " kB\nRssFile:\t" +
              std::to_string(p.vm_rss_kb - p.rss_anon_kb) + " kB\nRssShmem:\t0 kB\nVmSwap:\t" +
              std::to_string(p.vm_swap_kb) + " kB\n";
  }
  status += "Threads:\t" + std::to_string(p.threads) + "\n";
  Write(dir + "/status", status);
  Write(dir + "/io", "rchar: " + std::to_string(p.rchar) + "\nwchar: " + std::to_string(p.wchar) +
                         "\nsyscr: " + std::to_string(p.syscr) +
                         "\nsyscw: " + std::to_string(p.syscw) +
                         "\nread_bytes: 0\nwrite_bytes: 0\ncancelled_write_bytes: 0\n");
  Write(dir + "/cmdline", p.kernel_thread ? std::string() : p.cmdline);
  Mkdir(dir + "/fd");
  // A count of 3 makes links 0, 1 and 2. Existing links are not cleared, so remove the directory
  // first when rewriting a process with fewer descriptors.
  for (int i = 0; i < p.fds; ++i) Symlink("/dev/null", dir + "/fd/" + std::to_string(i));
}

namespace {
std::string CpuLine(std::string_view name, const CpuFields& f) {
  return std::string(name) + " " + std::to_string(f.user) + " " + std::to_string(f.nice) + " " +
         std::to_string(f.system) + " " + std::to_string(f.idle) + " " + std::to_string(f.iowait) +
         " " + std::to_string(f.irq) + " " + std::to_string(f.softirq) + " " +
         std::to_string(f.steal) + " " + std::to_string(f.guest) + " " +
         std::to_string(f.guest_nice) + "\n";
}
}  // namespace

std::string StatText(const CpuFields& total, const std::vector<CpuFields>& cpus, uint64_t intr,
                     uint64_t ctxt, uint64_t running) {
  // The blank in the name and the one CpuLine adds give the two blanks that the kernel prints
  // after "cpu" on the total line.
  std::string s = CpuLine("cpu ", total);
  for (size_t i = 0; i < cpus.size(); ++i) s += CpuLine("cpu" + std::to_string(i), cpus[i]);
  s += "intr " + std::to_string(intr) + " 0 9 0 0\nctxt " + std::to_string(ctxt) +
       "\nbtime 1700000000\nprocesses 5000\nprocs_running " + std::to_string(running) +
       "\nprocs_blocked 0\nsoftirq 0 0 0\n";
  return s;
}

std::string MeminfoText(uint64_t total_kb, uint64_t free_kb, uint64_t avail_kb, uint64_t buffers_kb,
                        uint64_t cached_kb, uint64_t swap_total_kb, uint64_t swap_free_kb,
                        uint64_t committed_kb) {
  auto line = [](std::string_view k, uint64_t v) {
    std::string s(k);
    s += ":";
    // Lines up the numbers: MemTotal has 8 letters and gets 8 blanks. A key longer than 16 would
    // wrap the unsigned subtraction; the longest here has 12.
    s.append(16 - k.size(), ' ');
    s += std::to_string(v) + " kB\n";
    return s;
  };
  // CommitLimit is derived as half the memory plus all swap: 8000 kB and 2000 kB give 6000 kB.
  return line("MemTotal", total_kb) + line("MemFree", free_kb) + line("MemAvailable", avail_kb) +
         line("Buffers", buffers_kb) + line("Cached", cached_kb) + line("SwapCached", 0) +
         line("SwapTotal", swap_total_kb) + line("SwapFree", swap_free_kb) +
         line("CommitLimit", total_kb / 2 + swap_total_kb) + line("Committed_AS", committed_kb);
}

int FakeOs::Statvfs(const std::string& path, procfs::FsStat& out) const {
  std::unique_lock lock(mu_);
  // Counted before any wait, so a test can see through CallsFor that a blocked call has begun.
  ++calls_[path];
  if (blocked_.count(path) != 0) {
    // Waiting gives up the mutex, so other threads can still change the tables or call Release.
    // The predicate also lets a call through at once if the release came first.
    cv_.wait(lock, [&] { return released_; });
  }
  // A preset error wins over preset space, and an unknown path gives ENOENT. out is written on
  // success alone.
  auto e = errors_.find(path);
  if (e != errors_.end()) return e->second;
  auto it = space_.find(path);
  if (it == space_.end()) return ENOENT;
  out = it->second;
  return 0;
}

bool FakeOs::Uname(procfs::UnameInfo& out) const {
  out.sysname = "Linux";
  out.nodename = nodename;
  out.release = release;
  out.machine = "x86_64";
  return true;
}

std::string FakeOs::UserName(uint32_t uid) const {
  return uid == 0 ? "root" : "user" + std::to_string(uid);
}

void FakeOs::SetSpace(const std::string& path, uint64_t size, uint64_t free, uint64_t bsize,
                      bool directory) {
  std::lock_guard lock(mu_);
  procfs::FsStat s;
  s.bsize = bsize;
  s.frsize = bsize;
  // Integer division drops a partial block, and bsize must not be zero. Free and available blocks
  // are equal, so no space counts as reserved.
  s.blocks = size / bsize;
  s.bfree = free / bsize;
  s.bavail = free / bsize;
  s.is_directory = directory;
  space_[path] = s;
}

void FakeOs::SetError(const std::string& path, int err) {
  std::lock_guard lock(mu_);
  errors_[path] = err;
}

void FakeOs::Block(const std::string& path) {
  std::lock_guard lock(mu_);
  blocked_.insert(path);
}

void FakeOs::Release() {
  std::lock_guard lock(mu_);
  released_ = true;
  // Several threads may be held at once, perhaps on different paths, and one release frees them
  // all.
  cv_.notify_all();
}

int FakeOs::CallsFor(const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = calls_.find(path);
  // A path that was not asked about counts as 0, without adding an entry.
  return it == calls_.end() ? 0 : it->second;
}

}  // namespace vondle::testsupport

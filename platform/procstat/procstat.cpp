/*
 * Turns kernel text records into processor, memory and process figures in seconds, bytes and
 * percent. A query that fills an output clears it, then holds mu_ while it works through shared
 * readers and buffers; failure comes back as an Error, success as nullopt. Process figures pass
 * through ReadLocked, which keeps one earlier sample per pid in samples_, so processor use needs a
 * second query. Listing the pids drops the samples of ended processes.
 */
#include "platform/procstat/procstat.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

namespace vondle::procstat {
namespace {

std::string ErrnoText(int err) {
  std::string t = err != 0 ? std::strerror(err) : "unreadable";
  if (!t.empty() && t[0] >= 'A' && t[0] <= 'Z') t[0] = static_cast<char>(t[0] + 32);
  return t;
}

// A zero error() after kError means the text was read but did not parse, so the message says what
// was missing.
template <class Reader>
std::optional<Error> ReadFile(Reader& reader, std::string_view what) {
  switch (reader.Read()) {
    case procfs::ReadStatus::kOk:
      return std::nullopt;
    case procfs::ReadStatus::kGone:
      return Error{"open " + reader.path() + ": " + ErrnoText(reader.error())};
    case procfs::ReadStatus::kError:
      if (reader.error() != 0) {
        return Error{"read " + reader.path() + ": " + ErrnoText(reader.error())};
      }
      return Error{"parse " + reader.path() + ": no " + std::string(what)};
  }
  return std::nullopt;
}

double Percent(uint64_t part, uint64_t whole) {
  return whole == 0 ? 0.0 : static_cast<double>(part) / static_cast<double>(whole) * 100.0;
}

}  // namespace

// Trailing slashes go first, so "/usr/bin/" gives "bin"; a lone "/" gives an empty text. The
// result views the caller's storage.
std::string_view BaseName(std::string_view path) noexcept {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Takes the name from argv0 only when it extends comm: "systemd-resolve" with
// "/lib/systemd/systemd-resolved" can become "systemd-resolved", while an unrelated argv0 leaves
// comm. The result views one of the inputs.
std::string_view ProcessName(std::string_view comm, std::string_view argv0) noexcept {
  if (!NameMayBeCut(comm) || argv0.empty()) return comm;
  const std::string_view base = BaseName(argv0);
  if (base.size() > comm.size() && base.substr(0, comm.size()) == comm) return base;
  return comm;
}

// A failed read gives an empty view, which makes ProcessName keep comm. Otherwise the view lies in
// buf_ and must be used before the next Read.
std::string_view Argv0Reader::Read(int32_t pid) {
  char num[16];
  const auto r = std::to_chars(num, num + sizeof num, pid);
  path_.assign(root_);
  path_.push_back('/');
  path_.append(num, r.ptr);
  path_.append("/cmdline");
  if (procfs::ReadWholeAt(AT_FDCWD, path_.c_str(), buf_, nullptr, true, procfs::kMaxCmdlineBytes) !=
      procfs::ReadStatus::kOk) {
    return {};
  }
  std::string_view t = buf_.text();
  const size_t nul = t.find('\0');
  return nul == std::string_view::npos ? t : t.substr(0, nul);
}

// Links are followed by realpath, which allocates its result; that is freed before the outcome of
// stat is judged, so both returns release it.
std::optional<uint64_t> PathDevice(const std::string& path) {
  if (path.empty()) return std::nullopt;
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::nullopt;
  struct stat st {};
  int rc;
  do {
    rc = ::stat(resolved, &st);
  } while (rc != 0 && errno == EINTR);
  ::free(resolved);
  if (rc != 0) return std::nullopt;
  return static_cast<uint64_t>(st.st_dev);
}

// The readers take their root from options_, not from the moved-from parameter, so options_ has to
// be declared ahead of them in the class.
Facility::Facility(Options options)
    : options_(std::move(options)),
      cpuinfo_(options_.roots.proc_root),
      stat_(options_.roots.proc_root),
      meminfo_(options_.roots.proc_root),
      pid_stat_(options_.roots.proc_root),
      argv0_(options_.roots.proc_root) {}

std::optional<Error> Facility::Info(std::vector<InfoStat>& out) {
  out.clear();
  std::lock_guard lock(mu_);
  if (auto err = ReadFile(cpuinfo_, "processor entry")) return err;
  for (const procfs::CpuinfoEntry& e : cpuinfo_.data()) {
    InfoStat& s = out.emplace_back();
    s.CPU = e.processor;
    s.VendorID = e.vendor_id;
    s.ModelName = e.model_name;
    s.Mhz = e.mhz;
    s.Cores = e.cpu_cores;
  }
  return std::nullopt;
}

std::optional<Error> Facility::Times(std::vector<TimesStat>& out) {
  out.clear();
  std::lock_guard lock(mu_);
  if (auto err = ReadFile(stat_, "cpu line")) return err;
  const procfs::CpuTimes& t = stat_.data().cpu;
  const long hz_l = options_.os->ClockTicks();
  // A nonpositive tick rate falls back to 100 so the divisions stay finite; at that rate 250 ticks
  // are 2.5 s.
  const double hz = static_cast<double>(hz_l > 0 ? hz_l : 100);
  TimesStat& s = out.emplace_back();
  s.CPU = "cpu-total";
  s.User = static_cast<double>(t.user) / hz;
  s.System = static_cast<double>(t.system) / hz;
  s.Idle = static_cast<double>(t.idle) / hz;
  s.Nice = static_cast<double>(t.nice) / hz;
  s.Iowait = static_cast<double>(t.iowait) / hz;
  s.Irq = static_cast<double>(t.irq) / hz;
  s.Softirq = static_cast<double>(t.softirq) / hz;
  s.Steal = static_cast<double>(t.steal) / hz;
  s.Guest = static_cast<double>(t.guest) / hz;
  s.GuestNice = static_cast<double>(t.guest_nice) / hz;
  return std::nullopt;
}

std::optional<Error> Facility::VirtualMemory(VirtualMemoryStat& out) {
  out = {};
  std::lock_guard lock(mu_);
  if (auto err = ReadFile(meminfo_, "MemTotal line")) return err;
  const procfs::MeminfoData& m = meminfo_.data();
  out.Total = m.mem_total;
  out.Free = m.mem_free;
  // Kernels before 3.14 have no MemAvailable: what the page cache could
  // give back is the nearest figure.
  out.Available =
      m.has_mem_available ? m.mem_available : m.mem_free + m.buffers + m.cached + m.sreclaimable;
  // The fallback sum can exceed the total; without this cap the unsigned subtraction below would
  // wrap to a huge Used.
  if (out.Available > out.Total) out.Available = out.Total;
  out.Used = out.Total - out.Available;
  out.UsedPercent = Percent(out.Used, out.Total);
  return std::nullopt;
}

std::optional<Error> Facility::SwapMemory(SwapMemoryStat& out) {
  out = {};
  std::lock_guard lock(mu_);
  if (auto err = ReadFile(meminfo_, "MemTotal line")) return err;
  const procfs::MeminfoData& m = meminfo_.data();
  out.Total = m.swap_total;
  out.Free = m.swap_free < m.swap_total ? m.swap_free : m.swap_total;
  out.Used = out.Total - out.Free;
  out.UsedPercent = Percent(out.Used, out.Total);
  return std::nullopt;
}

// The caller holds mu_. A failed stat read returns before out or samples_ is touched; the callers
// then erase the pid's old sample.
procfs::ReadStatus Facility::ReadLocked(int32_t pid, ProcessStat& out) {
  const procfs::ReadStatus st = pid_stat_.Read(pid);
  if (st != procfs::ReadStatus::kOk) return st;
  const procfs::PidStat& s = pid_stat_.data();
  out.Pid = pid;
  const std::string_view argv0 = NameMayBeCut(s.comm) ? argv0_.Read(pid) : std::string_view();
  out.Name.assign(ProcessName(s.comm, argv0));
  const long page = options_.os->PageSize();
  out.RSS = s.rss * static_cast<uint64_t>(page > 0 ? page : 4096);
  const long hz_l = options_.os->ClockTicks();
  const double hz = static_cast<double>(hz_l > 0 ? hz_l : 100);
  out.User = static_cast<double>(s.utime) / hz;
  out.System = static_cast<double>(s.stime) / hz;
  out.StartTicks = s.starttime;
  out.State = s.state;
  out.CPUPercent = 0;
  const uint64_t ticks = s.utime + s.stime;
  const int64_t now = options_.clock->SteadyNow();
  // Inserts only for an unknown pid; that first sample has nothing to compare with, so CPUPercent
  // stays 0.
  auto [it, fresh] = samples_.try_emplace(pid, Sample{s.starttime, ticks, now});
  Sample& prev = it->second;
  if (!fresh) {
    // A different start time means the pid was reused; a tick count that fell would wrap in the
    // subtraction. Either way sampling starts over.
    if (prev.start_ticks != s.starttime || ticks < prev.ticks) {
      prev = Sample{s.starttime, ticks, now};  // a new process under an old pid
    } else if (now > prev.at_ms) {
      // With 100 ticks per second, 50 more ticks across 2000 ms give 0.5 / 2 * 100 = 25; several
      // busy threads can exceed 100. If the clock has not advanced, the old sample stays and 0 is
      // reported.
      out.CPUPercent = static_cast<double>(ticks - prev.ticks) / hz /
                       (static_cast<double>(now - prev.at_ms) / 1000.0) * 100.0;
      prev.ticks = ticks;
      prev.at_ms = now;
    }
  }
  return procfs::ReadStatus::kOk;
}

// Keeps samples_ from growing with pids that have ended; erase hands back the next iterator, so
// only the other branch advances.
void Facility::ForgetLocked(const std::vector<int32_t>& pids) {
  // pids is sorted (ListPids).
  for (auto it = samples_.begin(); it != samples_.end();) {
    if (!std::binary_search(pids.begin(), pids.end(), it->first)) {
      it = samples_.erase(it);
    } else {
      ++it;
    }
  }
}

std::optional<Error> Facility::Pids(std::vector<int32_t>& out) {
  out.clear();
  std::lock_guard lock(mu_);
  int err = 0;
  if (procfs::ListPids(options_.roots.proc_root.c_str(), scratch_, out, &err) !=
      procfs::ReadStatus::kOk) {
    out.clear();
    return Error{"open " + options_.roots.proc_root + ": " + ErrnoText(err)};
  }
  ForgetLocked(out);
  return std::nullopt;
}

std::optional<Error> Facility::Process(int32_t pid, ProcessStat& out) {
  out = {};
  std::lock_guard lock(mu_);
  const procfs::ReadStatus st = ReadLocked(pid, out);
  if (st == procfs::ReadStatus::kOk) return std::nullopt;
  samples_.erase(pid);
  const std::string path = options_.roots.proc_root + "/" + std::to_string(pid) + "/stat";
  if (st == procfs::ReadStatus::kGone) return Error{"process not found: " + path};
  return Error{"read " + path + ": " + ErrnoText(pid_stat_.error())};
}

std::optional<Error> Facility::Processes(std::vector<ProcessStat>& out) {
  out.clear();
  std::lock_guard lock(mu_);
  int err = 0;
  if (procfs::ListPids(options_.roots.proc_root.c_str(), scratch_, pids_, &err) !=
      procfs::ReadStatus::kOk) {
    pids_.clear();
    return Error{"open " + options_.roots.proc_root + ": " + ErrnoText(err)};
  }
  ForgetLocked(pids_);
  out.reserve(pids_.size());
  for (const int32_t pid : pids_) {
    ProcessStat& p = out.emplace_back();
    if (ReadLocked(pid, p) != procfs::ReadStatus::kOk) {
      // A process that ended after the listing, or cannot be read, is left out without failing the
      // whole query.
      out.pop_back();
      samples_.erase(pid);
    }
  }
  return std::nullopt;
}

size_t Facility::SampleCount() const {
  std::lock_guard lock(mu_);
  return samples_.size();
}

Facility& Default() {
  // Initialised once even under concurrent first calls, and never deleted, so it stays usable
  // while other statics are destroyed at exit.
  static auto* f = new Facility(Facility::Options{});
  return *f;
}

}  // namespace vondle::procstat

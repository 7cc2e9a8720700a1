// Start-up, settings, WMI and the process-wide instance.
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/osinfo/osinfo.h"
#include "commonlib/util/gofmt/gofmt.h"

namespace vondle::osinfo {
namespace {

// Takes a metrics object from construction to use: it checks the /proc files, sets up the query
// service over the mount table, and turns query rows into typed records. Startup has to run before
// the counters count as ready, and InitializeWmi before queries can succeed. Settings are fetched
// anew at each use from a shared source that is copied out under a lock, so a changed switch takes
// effect without a restart of the object. The free functions at the end work on one process-wide
// instance with a source of its own.
std::string ErrnoText(int err) {
  std::string t = err != 0 ? std::strerror(err) : "unreadable";
  // Lower-cases the first letter, so "No such file or directory" fits after the colon of a longer
  // message.
  if (!t.empty() && t[0] >= 'A' && t[0] <= 'Z') t[0] = static_cast<char>(t[0] + 32);
  return t;
}

// Reads once and turns the outcome into an error that names the file, or nullopt on success.
template <class Reader>
std::optional<Error> Check(Reader& reader, std::string_view what) {
  switch (reader.Read()) {
    case procfs::ReadStatus::kOk:
      return std::nullopt;
    case procfs::ReadStatus::kGone:
      return Error{gofmt::Sprintf("open %s: %s", reader.path(), ErrnoText(reader.error()))};
    case procfs::ReadStatus::kError:
      if (reader.error() != 0) {
        return Error{gofmt::Sprintf("read %s: %s", reader.path(), ErrnoText(reader.error()))};
      }
      // An error without an errno means the file was read but the expected line was not found in
      // it.
      return Error{gofmt::Sprintf("parse %s: no %s", reader.path(), what)};
  }
  return std::nullopt;
}

perfquery::PerfData::Options PerfOptions(const HostMetrics::Options& o) {
  perfquery::PerfData::Options p;
  p.roots = o.roots;
  p.os = o.os;
  p.clock = o.clock;
  p.statvfs_limit = o.statvfs_limit;
  p.reuse_ms = o.reuse_ms;
  return p;
}

std::mutex g_source_mu;
// Never destroyed, so threads still running at exit can use it. Callers hold g_source_mu while
// they touch the returned reference.
std::shared_ptr<const SettingsSource>& PackageSource() {
  static auto* s = new std::shared_ptr<const SettingsSource>();
  return *s;
}

}  // namespace

// The other members are built from options_, which works because it is declared first in the
// class.
HostMetrics::HostMetrics(Options options)
    : options_(std::move(options)),
      perf_(PerfOptions(options_)),
      scanner_(options_.roots.proc_root),
      argv0_(options_.roots.proc_root),
      process_meminfo_(options_.roots.proc_root),
      process_stat_(options_.roots.proc_root),
      owner_status_(options_.roots.proc_root),
      times_stat_(options_.roots.proc_root) {
  SetSettingsSource(options_.settings);
}

void HostMetrics::SetSettingsSource(SettingsSource source) {
  // An empty function is stored as a null pointer, which CurrentSettings answers with the
  // defaults.
  auto p = source ? std::make_shared<const SettingsSource>(std::move(source)) : nullptr;
  std::lock_guard lock(settings_mu_);
  settings_ = std::move(p);
}

Settings HostMetrics::CurrentSettings() const {
  std::shared_ptr<const SettingsSource> s;
  {
    std::lock_guard lock(settings_mu_);
    s = settings_;
  }
  // Called outside the lock, so a slow source blocks nobody and a source may even replace itself;
  // the copied pointer keeps it alive meanwhile.
  return s ? (*s)() : Settings{};
}

ErrorLog& HostMetrics::Log() const {
  return options_.error_log != nullptr ? *options_.error_log : CurrentErrorLog();
}

bool HostMetrics::PdhReady() const {
  return pdh_loaded_.load(std::memory_order_acquire) && CurrentSettings().wmi_enabled;
}

std::optional<Error> HostMetrics::Startup() {
  {
    // Dropping old samples makes the next query of each path a first one.
    std::lock_guard lock(rateCacheLock);
    cacheMap.clear();
  }
  // The memory step: the processor times of the native way come from
  // /proc/stat; without it they stay unavailable, and the agent runs on.
  {
    procfs::StatReader stat(options_.roots.proc_root);
    if (auto err = Check(stat, "cpu line")) {
      system_times_ok_.store(false, std::memory_order_release);
      Log().WriteError("MemoryWin.init", &*err);
    } else {
      system_times_ok_.store(true, std::memory_order_release);
    }
  }
  // Leaves pdh_loaded_ unset, so turning WMI on later does not make the counters ready until
  // Startup runs again.
  if (!CurrentSettings().wmi_enabled) return std::nullopt;
  // The counter step: the counters stand on these two files.
  procfs::StatReader stat(options_.roots.proc_root);
  if (auto err = Check(stat, "cpu line")) return err;
  procfs::MeminfoReader meminfo(options_.roots.proc_root);
  if (auto err = Check(meminfo, "MemTotal line")) return err;
  const uint32_t v = GetVersion();
  major_.store(static_cast<int>(v & 0xFF), std::memory_order_relaxed);
  minor_.store(static_cast<int>((v >> 8) & 0xFF), std::memory_order_relaxed);
  // Set last, with release order: a thread that sees the flag also sees the version numbers stored
  // above.
  pdh_loaded_.store(true, std::memory_order_release);
  return std::nullopt;
}

uint32_t HostMetrics::GetVersion() const {
  procfs::UnameInfo u;
  if (!options_.os->Uname(u)) return 0;
  // "6.1.0-13-amd64": major 6, minor 1.
  const std::string_view r = u.release;
  unsigned major = 0, minor = 0;
  const char* p = r.data();
  const char* end = r.data() + r.size();
  auto res = std::from_chars(p, end, major);
  // The minor number is read only after a dot, and stays 0 otherwise.
  if (res.ec == std::errc() && res.ptr < end && *res.ptr == '.') {
    std::from_chars(res.ptr + 1, end, minor);
  }
  // Release 6.1 packs to 6 + 1 * 256 = 262. Each part keeps only its low 8 bits.
  return (major & 0xFF) | ((minor & 0xFF) << 8);
}

void HostMetrics::InitializeWmi() {
  if (!CurrentSettings().wmi_enabled) return;
  // The "connection" is the mount table it answers from; without one there
  // is none, as a failed connect leaves none.
  const std::string mountinfo = options_.roots.proc_root + "/self/mountinfo";
  if (::access(mountinfo.c_str(), R_OK) != 0) return;
  auto svc = std::make_shared<wmiquery::Service>(perf_.mounts());
  // The class is registered before the service is published below, so no query can meet a
  // half-built service.
  svc->RegisterClass("Win32_Process", NewProcessClassProvider(options_.roots, options_.os));
  std::lock_guard lock(wmi_mu_);
  wbemService = std::move(svc);
}

std::shared_ptr<wmiquery::Service> HostMetrics::Wmi() const {
  std::lock_guard lock(wmi_mu_);
  // The caller's copy keeps the service alive through its query, even if InitializeWmi replaces
  // it.
  return wbemService;
}

std::optional<Error> HostMetrics::RunQuery(std::string_view query,
                                           std::vector<wmiquery::Row>& rows) const {
  const auto svc = Wmi();
  // The switch is checked at each query, so turning it off stops queries although the service
  // still exists.
  if (!svc || !CurrentSettings().wmi_enabled) return Error{"configration wmi.enabled=false"};
  if (auto err = svc->ExecQuery(query, rows)) return Error{err->text};
  return std::nullopt;
}

// The first match wins. The pointer leads into the row and is valid only while the row is
// unchanged.
const wmiquery::Value* FindProperty(const wmiquery::Row& row, std::string_view name) {
  for (const wmiquery::Property& p : row) {
    if (perfquery::EqualsFold(p.name, name)) return &p.value;
  }
  return nullptr;
}

std::optional<std::string> PropertyText(const wmiquery::Row& row, std::string_view name) {
  const wmiquery::Value* v = FindProperty(row, name);
  if (v == nullptr) return std::nullopt;
  if (const auto* s = std::get_if<std::string>(v)) return *s;
  return std::nullopt;
}

std::optional<uint64_t> PropertyUint(const wmiquery::Row& row, std::string_view name) {
  const wmiquery::Value* v = FindProperty(row, name);
  if (v == nullptr) return std::nullopt;
  if (const auto* u = std::get_if<uint64_t>(v)) return *u;
  if (const auto* i = std::get_if<int64_t>(v)) return static_cast<uint64_t>(*i);
  if (const auto* s = std::get_if<std::string>(v)) {
    // WMI gives 64-bit figures as decimal texts.
    uint64_t n = 0;
    const auto r = std::from_chars(s->data(), s->data() + s->size(), n);
    // The whole text must be a number: "4096" gives 4096, while "4096 B" and an empty text give
    // nullopt.
    if (r.ec == std::errc() && r.ptr == s->data() + s->size()) return n;
  }
  return std::nullopt;
}

void WmiClass<Win32_LogicalDisk>::Fill(const wmiquery::Row& row, Win32_LogicalDisk& out) {
  out.DeviceID = PropertyText(row, "DeviceID").value_or(std::string());
  out.FreeSpace = PropertyUint(row, "FreeSpace").value_or(0);
  out.Size = PropertyUint(row, "Size").value_or(0);
  // These last two stay optional, so GetDisk can tell a missing value from an empty or zero one.
  out.FileSystem = PropertyText(row, "FileSystem");
  out.BlockSize = PropertyUint(row, "BlockSize");
}

// ---- process-wide instance ----

HostMetrics& Default() {
  static auto* m = new HostMetrics([] {
    HostMetrics::Options o;
    // Looks up the package source at each call, so SetSettingsSource also works after this
    // instance exists. Calling the instance's own SetSettingsSource replaces this lookup.
    o.settings = [] {
      std::shared_ptr<const SettingsSource> s;
      {
        std::lock_guard lock(g_source_mu);
        s = PackageSource();
      }
      // The pointer is null before the first SetSettingsSource, and the function in it may be
      // empty; calling an empty one would throw.
      return s && *s ? (*s)() : Settings{};
    };
    return o;
  }());
  return *m;
}

void SetSettingsSource(SettingsSource source) {
  auto p = std::make_shared<const SettingsSource>(std::move(source));
  std::lock_guard lock(g_source_mu);
  PackageSource() = std::move(p);
}

// Returns only when start-up succeeded.
void RunStartup(HostMetrics& metrics) {
  if (auto err = metrics.Startup()) {
    std::string line = err->text;
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    std::exit(1);
  }
}

void Startup(std::span<char* const> argv, const FirstConfigUse& first_use) {
  // The source must be in place before RunStartup, whose counter step depends on wmi_enabled;
  // otherwise the defaults would decide.
  if (first_use) SetSettingsSource(first_use(argv));
  RunStartup(Default());
}

void InitializeWmi() { Default().InitializeWmi(); }

}  // namespace vondle::osinfo

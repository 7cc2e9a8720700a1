/*
 * Turns kernel text into records in one forward pass over borrowed views. Texts of several lines
 * are cut by Lines; each line is then split by Fields into blank-separated columns or by KeyValue
 * at a colon, and the pieces are converted and stored by key or by column position. The record is
 * reset or cleared first, so nothing of an earlier read shows through, and tables with one row per
 * line take a row only once the line has passed its checks. No state outlives a call, so the
 * parsers may run in any order.
 */
#include "platform/procfs/parse.h"

#include <charconv>
#include <cstring>

namespace vondle::procfs {
namespace {

// A line end is not a blank. Parsers that give Fields a whole text find it attached to the last
// field, where the number conversions stop before it.
bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Splits text into lines; the last line needs no line end.
class Lines {
 public:
  // Keeps a view, not a copy: the text must outlive this object and the lines it hands out.
  explicit Lines(std::string_view text) : text_(text) {}
  bool Next(std::string_view& line) {
    // A line end at the very end of the text gives no extra empty line, while "a\n\nb" does give
    // an empty one in the middle.
    if (pos_ >= text_.size()) return false;
    const size_t end = text_.find('\n', pos_);
    if (end == std::string_view::npos) {
      line = text_.substr(pos_);
      pos_ = text_.size();
    } else {
      line = text_.substr(pos_, end - pos_);
      pos_ = end + 1;
    }
    return true;
  }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

// Blank-separated fields of one line.
class Fields {
 public:
  explicit Fields(std::string_view line) : line_(line) {}
  // A run of blanks counts as one separator, so a field is never empty. When the line is used up,
  // field keeps its old value.
  bool Next(std::string_view& field) {
    while (pos_ < line_.size() && IsBlank(line_[pos_])) ++pos_;
    if (pos_ >= line_.size()) return false;
    const size_t start = pos_;
    while (pos_ < line_.size() && !IsBlank(line_[pos_])) ++pos_;
    field = line_.substr(start, pos_ - start);
    return true;
  }
  std::string_view Rest() const { return line_.substr(pos_ < line_.size() ? pos_ : line_.size()); }

 private:
  std::string_view line_;
  size_t pos_ = 0;
};

// Reads the leading digits and ignores what follows, so "12x" gives 12. No digit at the start, a
// sign, or a value beyond 64 bits gives 0. Leading blanks are not skipped, so callers pass a field
// or trimmed text.
uint64_t ToU64(std::string_view s) {
  uint64_t v = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  return r.ec == std::errc() ? v : 0;
}

// For values that may be negative: "-2" gives -2 here but 0 in ToU64.
int64_t ToI64(std::string_view s) {
  int64_t v = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  return r.ec == std::errc() ? v : 0;
}

// The range is checked at 32 bits: 4294967297 gives 0, where a cast from 64 bits would give 1.
uint32_t ToU32(std::string_view s) {
  uint32_t v = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  return r.ec == std::errc() ? v : 0;
}

double ToDouble(std::string_view s) {
  double v = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  return r.ec == std::errc() ? v : 0;
}

// A missing column reads as 0, just like a malformed one, so short lines need no check of their
// own.
uint64_t NextU64(Fields& f) {
  std::string_view s;
  return f.Next(s) ? ToU64(s) : 0;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (IsBlank(s.front()) || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (IsBlank(s.back()) || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// "Key:   value [kB]" -> key, value in bytes (kB x 1024) or as written.
bool KeyValue(std::string_view line, std::string_view& key, std::string_view& value) {
  // The first colon splits, so a value may hold more of them. The key is left untrimmed, which
  // matters where a file pads its keys.
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  key = line.substr(0, colon);
  value = Trim(line.substr(colon + 1));
  return true;
}

// The unit decides the scale: "16 kB" gives 16384, a bare "16" gives 16.
uint64_t Bytes(std::string_view value) {
  Fields f(value);
  std::string_view num, unit;
  if (!f.Next(num)) return 0;
  const uint64_t v = ToU64(num);
  if (f.Next(unit) && (unit == "kB" || unit == "KB" || unit == "kb")) return v * 1024;
  return v;
}

// Each call takes the next column, so the order of these lines is the order in the file. Columns
// that an older kernel does not write become 0.
void ReadCpuTimes(Fields& f, CpuTimes& t) {
  t.user = NextU64(f);
  t.nice = NextU64(f);
  t.system = NextU64(f);
  t.idle = NextU64(f);
  t.iowait = NextU64(f);
  t.irq = NextU64(f);
  t.softirq = NextU64(f);
  t.steal = NextU64(f);
  t.guest = NextU64(f);
  t.guest_nice = NextU64(f);
}

}  // namespace

// Succeeds only if the total "cpu" line was seen; lines of single processors are not enough.
bool ParseStat(std::string_view text, StatData& out) {
  std::vector<PerCpu> cpus = std::move(out.cpus);  // keeps its capacity
  out = StatData{};
  out.cpus = std::move(cpus);
  out.cpus.clear();
  bool has_cpu = false;
  Lines lines(text);
  std::string_view line;
  while (lines.Next(line)) {
    Fields f(line);
    std::string_view key;
    if (!f.Next(key)) continue;
    if (key.size() >= 3 && key.substr(0, 3) == "cpu") {
      if (key.size() == 3) {
        ReadCpuTimes(f, out.cpu);
        has_cpu = true;
      } else {
        const std::string_view num = key.substr(3);
        int id = 0;
        const auto r = std::from_chars(num.data(), num.data() + num.size(), id);
        // The whole rest of the key must be a number: "cpu12" gives id 12, "cpu1x" is skipped. The
        // id is stored because it can differ from the row's position when a processor is offline.
        if (r.ec != std::errc() || r.ptr != num.data() + num.size() || id < 0) continue;
        PerCpu& c = out.cpus.emplace_back();
        c.id = id;
        ReadCpuTimes(f, c.times);
      }
    } else if (key == "intr") {
      out.intr = NextU64(f);
    } else if (key == "ctxt") {
      out.ctxt = NextU64(f);
    } else if (key == "btime") {
      out.btime = NextU64(f);
    } else if (key == "processes") {
      out.processes = NextU64(f);
    } else if (key == "procs_running") {
      out.procs_running = NextU64(f);
    } else if (key == "procs_blocked") {
      out.procs_blocked = NextU64(f);
    }
  }
  return has_cpu;
}

bool ParseMeminfo(std::string_view text, MeminfoData& out) {
  out = MeminfoData{};
  bool has_total = false;
  Lines lines(text);
  std::string_view line, key, value;
  while (lines.Next(line)) {
    if (!KeyValue(line, key, value)) continue;
    // Stays null for keys the record has no field for, and their values are then not parsed at
    // all.
    uint64_t* slot = nullptr;
    if (key == "MemTotal") {
      slot = &out.mem_total;
      has_total = true;
    } else if (key == "MemFree") {
      slot = &out.mem_free;
    } else if (key == "MemAvailable") {
      slot = &out.mem_available;
      // Noted apart from the value, so that a reported 0 is not taken for a missing line and
      // replaced by the estimate below.
      out.has_mem_available = true;
    } else if (key == "Buffers") {
      slot = &out.buffers;
    } else if (key == "Cached") {
      slot = &out.cached;
    } else if (key == "SwapCached") {
      slot = &out.swap_cached;
    } else if (key == "SwapTotal") {
      slot = &out.swap_total;
    } else if (key == "SwapFree") {
      slot = &out.swap_free;
    } else if (key == "Shmem") {
      slot = &out.shmem;
    } else if (key == "SReclaimable") {
      slot = &out.sreclaimable;
    } else if (key == "Committed_AS") {
      slot = &out.committed_as;
    } else if (key == "CommitLimit") {
      slot = &out.commit_limit;
    }
    if (slot != nullptr) *slot = Bytes(value);
  }
  // Kernels before 3.14 have no MemAvailable; free plus the page cache is
  // the closest reading they give.
  if (!out.has_mem_available) out.mem_available = out.mem_free + out.cached + out.buffers;
  return has_total;
}

// Any line with two fields makes the text valid, even when none of the counters below is in it;
// those keep their reset values.
bool ParseVmstat(std::string_view text, VmstatData& out) {
  out = VmstatData{};
  bool any = false;
  Lines lines(text);
  std::string_view line;
  while (lines.Next(line)) {
    Fields f(line);
    std::string_view key, value;
    if (!f.Next(key) || !f.Next(value)) continue;
    any = true;
    if (key == "pgfault") {
      out.pgfault = ToU64(value);
    } else if (key == "pgmajfault") {
      out.pgmajfault = ToU64(value);
    } else if (key == "pswpin") {
      out.pswpin = ToU64(value);
    } else if (key == "pswpout") {
      out.pswpout = ToU64(value);
    } else if (key == "pgpgin") {
      out.pgpgin = ToU64(value);
    } else if (key == "pgpgout") {
      out.pgpgout = ToU64(value);
    }
  }
  return any;
}

bool ParseLoadavg(std::string_view text, LoadavgData& out) {
  out = LoadavgData{};
  Fields f(text);
  std::string_view a, b, c, tasks, last;
  if (!f.Next(a) || !f.Next(b) || !f.Next(c) || !f.Next(tasks)) return false;
  out.load1 = ToDouble(a);
  out.load5 = ToDouble(b);
  out.load15 = ToDouble(c);
  // In "0.50 0.40 0.30 2/345 6789" this field is "2/345": 2 running of 345 in total. Without a
  // slash the result is false although the three loads are already set, so the record counts only
  // on true.
  const size_t slash = tasks.find('/');
  if (slash == std::string_view::npos) return false;
  out.running = ToU64(tasks.substr(0, slash));
  out.total = ToU64(tasks.substr(slash + 1));
  if (f.Next(last)) out.last_pid = ToU64(Trim(last));
  return true;
}

bool ParseUptime(std::string_view text, UptimeData& out) {
  out = UptimeData{};
  Fields f(text);
  std::string_view up, idle;
  if (!f.Next(up)) return false;
  out.uptime = ToDouble(up);
  if (f.Next(idle)) out.idle = ToDouble(Trim(idle));
  return true;
}

// The file comes in blocks: a "processor" line opens an entry and the lines after it fill that
// entry until the next one. Lines before the first "processor" have no entry and are dropped.
bool ParseCpuinfo(std::string_view text, RowBuffer<CpuinfoEntry>& out) {
  out.Clear();
  CpuinfoEntry* cur = nullptr;
  Lines lines(text);
  std::string_view line, key, value;
  while (lines.Next(line)) {
    if (!KeyValue(line, key, value)) continue;
    // Keys are padded with tabs up to the colon, as in "cpu MHz\t\t: 2400.0", and would match none
    // of the names below untrimmed.
    key = Trim(key);
    if (key == "processor") {
      cur = &out.Next();
      cur->processor = static_cast<int>(ToI64(value));
      continue;
    }
    if (cur == nullptr) continue;
    if (key == "vendor_id") {
      cur->vendor_id.assign(value);
    } else if (key == "model name") {
      cur->model_name.assign(value);
    } else if (key == "cpu MHz") {
      cur->mhz = ToDouble(value);
    } else if (key == "physical id") {
      cur->physical_id = static_cast<int>(ToI64(value));
    } else if (key == "core id") {
      cur->core_id = static_cast<int>(ToI64(value));
    } else if (key == "cpu cores") {
      cur->cpu_cores = static_cast<int>(ToI64(value));
    }
  }
  return !out.empty();
}

void AppendUnescaped(std::string_view text, std::string& out) {
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // An escape is a backslash and three digits; a backslash with fewer characters after it is
    // copied as it stands.
    if (c == '\\' && i + 3 < text.size()) {
      const char a = text[i + 1], b = text[i + 2], d = text[i + 3];
      // The first digit stops at 3 so that the result fits in a byte: "\377" is 255. For "\040"
      // the sum is 0 x 64 + 4 x 8 + 0 = 32, a blank. A sequence with other characters is copied
      // unchanged, backslash included.
      if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && d >= '0' && d <= '7') {
        out.push_back(static_cast<char>(((a - '0') << 6) | ((b - '0') << 3) | (d - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(c);
  }
}

// A line such as "25 1 8:2 / /data rw shared:1 - ext4 /dev/sda2 rw" has a varying number of fields
// before the "-", here one, so the columns after it can be found only by looking for the "-".
// Lines that lack a needed part are skipped, and a text that gives no row at all is a failure.
bool ParseMountinfo(std::string_view text, RowBuffer<MountRow>& out) {
  out.Clear();
  Lines lines(text);
  std::string_view line;
  while (lines.Next(line)) {
    Fields f(line);
    std::string_view id, parent, dev, root, point, options, field;
    if (!f.Next(id) || !f.Next(parent) || !f.Next(dev) || !f.Next(root) || !f.Next(point) ||
        !f.Next(options)) {
      continue;
    }
    // Optional fields run up to the lone "-".
    bool sep = false;
    while (f.Next(field)) {
      if (field == "-") {
        sep = true;
        break;
      }
    }
    std::string_view fstype, source, super;
    if (!sep || !f.Next(fstype)) continue;
    // Source and super options may be absent; the views then stay empty and so do the row's
    // fields.
    f.Next(source);
    f.Next(super);
    const size_t colon = dev.find(':');
    if (colon == std::string_view::npos) continue;
    // Taken only after the last check, so a rejected line leaves no half-filled row behind.
    MountRow& row = out.Next();
    row.mount_id = ToU32(id);
    row.parent_id = ToU32(parent);
    row.major = ToU32(dev.substr(0, colon));
    row.minor = ToU32(dev.substr(colon + 1));
    // Unescaping has to wait until the line is split: a blank restored earlier would cut one path
    // into two fields. The function appends, so the strings must be empty when the row is handed
    // out.
    AppendUnescaped(root, row.root);
    AppendUnescaped(point, row.mount_point);
    row.options.assign(options);
    AppendUnescaped(fstype, row.fstype);
    AppendUnescaped(source, row.source);
    row.super_options.assign(Trim(super));
  }
  return !out.empty();
}

// A text without usable lines is still a success with no rows, as on a host without disks.
bool ParseDiskstats(std::string_view text, RowBuffer<DiskstatsRow>& out) {
  out.Clear();
  Lines lines(text);
  std::string_view line;
  while (lines.Next(line)) {
    Fields f(line);
    std::string_view major, minor, name;
    if (!f.Next(major) || !f.Next(minor) || !f.Next(name)) continue;
    uint64_t v[11];
    int n = 0;
    std::string_view s;
    while (n < 11 && f.Next(s)) v[n++] = ToU64(s);
    // Fewer than 11 figures means the layout is not the one read here. Further columns, which
    // newer kernels add, are ignored.
    if (n < 11) continue;
    DiskstatsRow& row = out.Next();
    row.major = ToU32(major);
    row.minor = ToU32(minor);
    row.name.assign(name);
    row.reads = v[0];
    row.reads_merged = v[1];
    row.sectors_read = v[2];
    row.read_ms = v[3];
    row.writes = v[4];
    row.writes_merged = v[5];
    row.sectors_written = v[6];
    row.write_ms = v[7];
    row.in_flight = v[8];
    row.io_ticks = v[9];
    row.weighted_ms = v[10];
  }
  return true;
}

bool ParseNetDev(std::string_view text, RowBuffer<NetDevRow>& out) {
  out.Clear();
  Lines lines(text);
  std::string_view line;
  while (lines.Next(line)) {
    // "  eth0: 1 2 ..."; the two heading lines hold "|" and no colon before it.
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = Trim(line.substr(0, colon));
    if (name.empty() || name.find('|') != std::string_view::npos) continue;
    // Starting after the colon rather than at a blank also reads "eth0:1500 2", where the first
    // figure touches the name. The first 8 figures are for receiving, the next 8 for sending.
    Fields f(line.substr(colon + 1));
    uint64_t v[16];
    int n = 0;
    std::string_view s;
    while (n < 16 && f.Next(s)) v[n++] = ToU64(s);
    if (n < 16) continue;
    NetDevRow& row = out.Next();
    row.name.assign(name);
    row.rx_bytes = v[0];
    row.rx_packets = v[1];
    row.rx_errs = v[2];
    row.rx_drop = v[3];
    row.rx_fifo = v[4];
    row.rx_frame = v[5];
    row.rx_compressed = v[6];
    row.rx_multicast = v[7];
    row.tx_bytes = v[8];
    row.tx_packets = v[9];
    row.tx_errs = v[10];
    row.tx_drop = v[11];
    row.tx_fifo = v[12];
    row.tx_colls = v[13];
    row.tx_carrier = v[14];
    row.tx_compressed = v[15];
  }
  return true;
}

bool ParseSwaps(std::string_view text, RowBuffer<SwapRow>& out) {
  out.Clear();
  Lines lines(text);
  std::string_view line;
  bool first = true;
  while (lines.Next(line)) {
    if (first) {
      first = false;
      // Only the first line is tested for the heading, so a later entry whose name begins the same
      // way is still read.
      if (line.substr(0, 8) == "Filename") continue;
    }
    Fields f(line);
    std::string_view name, type, size, used, prio;
    if (!f.Next(name) || !f.Next(type) || !f.Next(size) || !f.Next(used)) continue;
    SwapRow& row = out.Next();
    AppendUnescaped(name, row.filename);
    row.type.assign(type);
    // The file counts in kB and the record in bytes: 2048 becomes 2097152.
    row.size = ToU64(size) * 1024;
    row.used = ToU64(used) * 1024;
    // Signed, since the kernel gives negative priorities to swap areas without a set one.
    if (f.Next(prio)) row.priority = ToI64(prio);
  }
  return true;
}

bool ParsePidStat(std::string_view text, PidStat& out) {
  out.Reset();
  const size_t open = text.find('(');
  // A process may have brackets and blanks in its name, so the name runs from the first "(" to the
  // last ")": "7 (a) b) S 1" gives "a) b". Splitting at blanks from the start would shift every
  // later column.
  const size_t close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return false;
  }
  out.pid = static_cast<int32_t>(ToI64(Trim(text.substr(0, open))));
  out.comm.assign(text.substr(open + 1, close - open - 1));
  Fields f(text.substr(close + 1));
  // Fields after comm, numbered as in proc(5) from 3 (state).
  std::string_view v[22];
  int n = 0;
  while (n < 22 && f.Next(v[n])) ++n;
  // The pid and the name are already stored by now, so after a false result the record is only
  // partly filled.
  if (n < 22) return false;
  out.state = v[0].empty() ? '?' : v[0][0];
  out.ppid = static_cast<int32_t>(ToI64(v[1]));
  // The index is the proc(5) number less 3: flags is field 9 and so v[6], starttime is field 22
  // and so v[19].
  out.flags = ToU64(v[6]);
  out.minflt = ToU64(v[7]);
  out.majflt = ToU64(v[9]);
  out.utime = ToU64(v[11]);
  out.stime = ToU64(v[12]);
  out.num_threads = ToI64(v[17]);
  out.starttime = ToU64(v[19]);
  out.vsize = ToU64(v[20]);
  out.rss = static_cast<uint64_t>(ToI64(v[21]));
  return true;
}

bool ParsePidStatus(std::string_view text, PidStatus& out) {
  out.Reset();
  bool has_name = false;
  Lines lines(text);
  std::string_view line, key, value;
  while (lines.Next(line)) {
    if (!KeyValue(line, key, value)) continue;
    // The first letter picks a small group to compare with, which saves testing each line against
    // every key. An empty key goes to the default.
    switch (key.empty() ? 0 : key[0]) {
      case 'N':
        if (key == "Name") {
          // The name is written with "\n" and backslash escaped; keep it as written.
          out.name.assign(value);
          has_name = true;
        }
        break;
      case 'P':
        if (key == "PPid") out.ppid = static_cast<int32_t>(ToI64(value));
        break;
      case 'U':
        if (key == "Uid") {
          // The line lists the real, effective, saved and file-system ids; the first two are
          // taken.
          Fields f(value);
          std::string_view real, eff;
          if (f.Next(real)) out.uid = ToU32(real);
          if (f.Next(eff)) out.euid = ToU32(eff);
        }
        break;
      case 'V':
        // Kernel threads have no Vm lines, so these fields then keep what Reset() gave them.
        if (key == "VmPeak") {
          out.vm_peak = Bytes(value);
        } else if (key == "VmSize") {
          out.vm_size = Bytes(value);
        } else if (key == "VmHWM") {
          out.vm_hwm = Bytes(value);
        } else if (key == "VmRSS") {
          out.vm_rss = Bytes(value);
        } else if (key == "VmSwap") {
          out.vm_swap = Bytes(value);
        }
        break;
      case 'R':
        if (key == "RssAnon") {
          out.rss_anon = Bytes(value);
        } else if (key == "RssFile") {
          out.rss_file = Bytes(value);
        } else if (key == "RssShmem") {
          out.rss_shmem = Bytes(value);
        }
        break;
      case 'T':
        if (key == "Threads") out.threads = ToI64(value);
        break;
      default:
        break;
    }
  }
  return has_name;
}

bool ParsePidStatm(std::string_view text, PidStatm& out) {
  out.Reset();
  Fields f(text);
  std::string_view v[6];
  int n = 0;
  while (n < 6 && f.Next(v[n])) ++n;
  if (n < 6) return false;
  out.size = ToU64(v[0]);
  out.resident = ToU64(v[1]);
  out.shared = ToU64(v[2]);
  out.text = ToU64(v[3]);
  // The fifth column, v[4], is passed over, but it must be present for the sixth to be in its
  // place. The figures are stored as page counts, not bytes.
  out.data = ToU64(Trim(v[5]));
  return true;
}

// One line with a colon is enough for success; counters that are not in the text keep their reset
// values.
bool ParsePidIo(std::string_view text, PidIo& out) {
  out.Reset();
  bool any = false;
  Lines lines(text);
  std::string_view line, key, value;
  while (lines.Next(line)) {
    if (!KeyValue(line, key, value)) continue;
    any = true;
    if (key == "rchar") {
      out.rchar = ToU64(value);
    } else if (key == "wchar") {
      out.wchar = ToU64(value);
    } else if (key == "syscr") {
      out.syscr = ToU64(value);
    } else if (key == "syscw") {
      out.syscw = ToU64(value);
    } else if (key == "read_bytes") {
      out.read_bytes = ToU64(value);
    } else if (key == "write_bytes") {
      out.write_bytes = ToU64(value);
    }
  }
  return any;
}

bool ParseCmdline(std::string_view text, std::string& out) {
  out.clear();
  while (!text.empty() && text.back() == '\0') text.remove_suffix(1);
  // The NULs at the end are gone before the rest become blanks, so "ls\0-l\0" gives "ls -l" with
  // no blank after it. An empty text gives an empty string and is no failure.
  out.assign(text);
  for (char& c : out) {
    if (c == '\0') c = ' ';
  }
  return true;
}

namespace {
void AppendName(std::string_view text, std::string& out, bool keep_slash) {
  for (const char c : text) {
    // Where char is signed, bytes from 0x80 up would be negative and fall under the
    // control-character test; as unsigned they pass, which keeps UTF-8 names whole.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) continue;
    switch (c) {
      case '(':
        out.push_back('[');
        break;
      case ')':
        out.push_back(']');
        break;
      case '/':
        out.push_back(keep_slash ? '/' : '_');
        break;
      case '#':
      case '\\':
        out.push_back('_');
        break;
      default:
        out.push_back(c);
    }
  }
}
}  // namespace

// "kworker/0:1" becomes "kworker_0:1", and "a(b)#1" becomes "a[b]_1". Different names can end up
// equal, so the result is no unique key.
void AppendInstanceName(std::string_view text, std::string& out) { AppendName(text, out, false); }
void AppendMountInstanceName(std::string_view text, std::string& out) {
  AppendName(text, out, true);
}

}  // namespace vondle::procfs

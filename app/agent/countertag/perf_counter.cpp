#include "app/agent/countertag/perf_counter.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <variant>

#include "app/util/logutil/logutil.h"
#include "commonlib/lang/value/basic_values.h"
#include "commonlib/util/gofmt/gofmt.h"
#include "commonlib/util/iputil/iputil.h"

namespace vondle::countertag {
namespace {

// Sets are cut to this many instances when the key is not positive.
constexpr int32_t kDefaultMaxInstances = 200;

class HostMetricsQueries final : public PerfQueries {
 public:
  explicit HostMetricsQueries(osinfo::HostMetrics& m) : m_(m) {}

  uint32_t PdhOpenQuery(perfquery::QueryHandle* query) override {
    return m_.PdhOpenQuery(nullptr, 0, query);
  }
  uint32_t PdhCloseQuery(perfquery::QueryHandle query) override { return m_.PdhCloseQuery(query); }
  uint32_t PdhAddEnglishCounter(perfquery::QueryHandle query, std::string_view path,
                                perfquery::CounterHandle* counter) override {
    return m_.PdhAddEnglishCounter(query, path, 0, counter);
  }
  uint32_t PdhCollectQueryData(perfquery::QueryHandle query) override {
    return m_.PdhCollectQueryData(query);
  }
  uint32_t PdhGetFormattedCounterValueDouble(perfquery::CounterHandle counter,
                                             osinfo::PDH_FMT_COUNTERVALUE_DOUBLE* value) override {
    return m_.PdhGetFormattedCounterValueDouble(counter, nullptr, value);
  }
  std::optional<osinfo::Error> ExpandWildCardPath(std::string_view path,
                                                  std::vector<std::string>& out) override {
    return m_.ExpandWildCardPath(path, out);
  }

 private:
  osinfo::HostMetrics& m_;
};

std::string ErrnoText(const char* step, int err) {
  char buf[128];
  // The GNU strerror_r returns its text, which may not be buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  return std::string(step) + ": " + text;
}

void PutDecimalTag(pack::TagCountPack& p, std::string_view name, int64_t v) {
  p.Tags->Put(name, std::make_shared<value::DecimalValue>(v));
}

}  // namespace

std::shared_ptr<PerfQueries> HostMetricsPerfQueries(osinfo::HostMetrics& metrics) {
  return std::make_shared<HostMetricsQueries>(metrics);
}

std::optional<std::string> ReadPerfCounterFile(const std::string& path, int64_t max,
                                               std::string* content) {
  content->clear();
  // Opening a device or a FIFO acts on it (a tape rewinds, a watchdog arms,
  // a waiting writer is released): only a regular file is opened. The
  // descriptor's own check below covers a swap between the two calls.
  {
    struct stat pre {};
    // A failing stat is left to the open, which names the reason.
    if (::stat(path.c_str(), &pre) == 0 && !S_ISREG(pre.st_mode)) {
      return std::string("not a regular file");
    }
  }
  int fd;
  do {
    // Non-blocking, so that a FIFO put in the file's place cannot stall the
    // tag cycle; the descriptor is only read after it proved a regular file.
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return ErrnoText("open", errno);
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return ErrnoText("stat", errno);
  if (!S_ISREG(st.st_mode)) return std::string("not a regular file");
  if (st.st_size > max) {
    return "file too large: " + std::to_string(st.st_size) + " bytes, at most " +
           std::to_string(max);
  }
  // The size may change under us: read at most one byte past the limit.
  content->resize(static_cast<size_t>(st.st_size) + 1);
  size_t have = 0;
  for (;;) {
    if (have == content->size()) {
      if (static_cast<int64_t>(have) > max) break;
      content->resize(std::min<size_t>(content->size() * 2 + 1, static_cast<size_t>(max) + 1));
    }
    const ssize_t n = ::read(fd, content->data() + have, content->size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      content->clear();
      return ErrnoText("read", err);
    }
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  if (static_cast<int64_t>(have) > max) {
    content->clear();
    return "file too large: more than " + std::to_string(max) + " bytes";
  }
  content->resize(have);
  return std::nullopt;
}

TagTaskPerformanceCounter::TagTaskPerformanceCounter(PerfCounterSeams seams)
    : seams_(std::move(seams)) {
  if (!seams_.queries) seams_.queries = HostMetricsPerfQueries(osinfo::Default());
  if (seams_.guard == nullptr) seams_.guard = &panicutil::DefaultTaskGuard();
  // Without a query the first rebuild tries again.
  (void)PdhOpen();
}

TagTaskPerformanceCounter::~TagTaskPerformanceCounter() {
  if (has_query_) seams_.queries->PdhCloseQuery(pdhHandle);
}

std::unique_ptr<TagTaskPerformanceCounter> NewTagTaskPerformanceCounter(PerfCounterSeams seams) {
  return std::make_unique<TagTaskPerformanceCounter>(std::move(seams));
}

std::optional<osinfo::Error> TagTaskPerformanceCounter::PdhOpen() {
  // The new query is opened before the old one closes: when it cannot be
  // opened, the sets built on the old one go on being read.
  perfquery::QueryHandle fresh = 0;
  const uint32_t st = seams_.queries->PdhOpenQuery(&fresh);
  if (st != 0) return osinfo::Error{gofmt::Sprintf("pdhOpen error %x", st)};
  if (has_query_) seams_.queries->PdhCloseQuery(pdhHandle);
  pdhHandle = fresh;
  has_query_ = true;
  logutil::Infoln("KX140017", "TagTaskPerf Open PDH");
  return std::nullopt;
}

perfquery::CounterHandle TagTaskPerformanceCounter::PdhAddCounter(
    std::string_view path, std::optional<osinfo::Error>* err) {
  perfquery::CounterHandle handle = 0;
  const uint32_t st = seams_.queries->PdhAddEnglishCounter(pdhHandle, path, &handle);
  if (err != nullptr) {
    if (st != 0) {
      *err = osinfo::Error{gofmt::Sprintf("PdhAddCounter Error %x", st)};
    } else {
      err->reset();
    }
  }
  return handle;
}

std::optional<osinfo::Error> TagTaskPerformanceCounter::PdhGetAllInstances(
    std::string_view sample_path, std::vector<std::string>& out) {
  out.clear();
  if (auto err = seams_.queries->ExpandWildCardPath(sample_path, expanded_)) return err;
  for (const std::string& p : expanded_) {
    const size_t open = p.find('(');
    const size_t close = p.find(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    // A ")" before the first "(" gives an empty name, as the slice would.
    out.emplace_back(close > open ? p.substr(open + 1, close - open - 1) : std::string());
  }
  return std::nullopt;
}

void TagTaskPerformanceCounter::process(const agentconfig::Config& cfg,
                                        std::unique_ptr<pack::TagCountPack> p) {
  if (!p) return;
  const int64_t time = p->Time;
  p.reset();
  if (!cfg.PerfCounterEnabled) return;
  reloadCheck(cfg);
  try {
    seams_.guard->Safe(kPerfCounterGuardName, [&] { sample(time); });
  } catch (const std::exception& e) {
    logutil::Println("KX140010", " Task Performnance Process Recover ", std::string(e.what()),
                     ",stack=", std::string());
  } catch (...) {
    logutil::Println("KX140010", " Task Performnance Process Recover ",
                     std::string("unknown fault"), ",stack=", std::string());
  }
}

void TagTaskPerformanceCounter::reloadCheck(const agentconfig::Config& cfg) {
  try {
    const std::string& path = cfg.PerfCounterJsonPath;
    struct stat st {};
    // A missing file, or any other failure of the query, changes nothing.
    if (::stat(path.c_str(), &st) != 0) return;
    const FileStamp now{static_cast<int64_t>(st.st_mtim.tv_sec), static_cast<int64_t>(st.st_size),
                        static_cast<uint64_t>(st.st_ino), static_cast<uint64_t>(st.st_dev)};
    if (now == applied_) return;
    logutil::Infoln("KX140012", "Reload perfcounter.json: ", path);
    applied_ = now;
    ConfigLastModTime = now.mtime_sec;
    applyFile(cfg, path);
  } catch (const std::exception& e) {
    logutil::Println("KX140013", " Recover ", std::string(e.what()));
  } catch (...) {
    logutil::Println("KX140013", " Recover ", std::string("unknown fault"));
  }
}

void TagTaskPerformanceCounter::applyFile(const agentconfig::Config& cfg, const std::string& path) {
  std::string text;
  if (auto err = ReadPerfCounterFile(path, kPerfCounterFileMax, &text)) {
    logutil::Infoln("KX140015", "Error load json file=", path, "error=", *err);
  } else {
    PerfCounterDecodeResult decoded = DecodePerfCounters(text);
    if (auto* bad = std::get_if<PerfCounterDecodeError>(&decoded)) {
      logutil::Infoln("KX140014", "Parse error file=", path, "error=", bad->ToString());
    } else {
      ConfigPerfCounters = std::move(std::get<std::vector<ConfigPerfCounter>>(decoded));
    }
  }
  rebuild(cfg);
}

void TagTaskPerformanceCounter::rebuild(const agentconfig::Config& cfg) {
  // Each rebuild starts a new query: the counters of the sets replaced
  // here are never read again, and must not stay registered.
  if (PdhOpen()) return;
  PerfCounters.clear();
  const size_t max_instances = static_cast<size_t>(
      cfg.PerfCounterMaxInstances > 0 ? cfg.PerfCounterMaxInstances : kDefaultMaxInstances);
  std::vector<std::string> found;
  size_t packs = 0;
  size_t registered = 0;
  bool cut = false;
  for (ConfigPerfCounter& def : ConfigPerfCounters) {
    if (cut) break;
    if (def.Counters.empty()) continue;
    if (def.Single) {
      def.Instances.assign(1, std::string(kSingleInstance));
    } else {
      for (const std::string& inst : def.Instances) {
        if (TrimBlanks(inst) != "*") continue;
        const std::string sample_path =
            gofmt::Sprintf("\\%s(*)\\%s", def.CounterSetName, def.Counters.front());
        if (auto err = PdhGetAllInstances(sample_path, found)) {
          logutil::Infoln("KX140016", "Error PdhGetAllInstances ", err->text,
                          ",samplePath=", sample_path);
        } else {
          // Kept as found until the file changes.
          def.Instances = std::move(found);
          found.clear();
        }
        break;
      }
    }
    PerfCounterSet set;
    set.CounterSetName = def.CounterSetName;
    set.Category = def.Category;
    size_t listed = def.Instances.size();
    if (listed > max_instances) {
      logutil::Infoln("KX140018", "Too many instances set=", def.CounterSetName,
                      gofmt::Sprintf(" found=%d kept=%d", listed, max_instances));
      listed = max_instances;
    }
    for (size_t i = 0; i < listed; ++i) {
      const std::string& inst = def.Instances[i];
      const size_t room = std::min(def.Counters.size(), kPerfCounterMaxCounters - registered);
      if (packs >= kPerfCounterMaxPacks || room == 0) {
        cut = true;
        break;
      }
      if (room < def.Counters.size()) cut = true;
      ++packs;
      registered += room;
      std::vector<PerfCounter> counters;
      counters.reserve(room);
      for (size_t k = 0; k < room; ++k) {
        const std::string& name = def.Counters[k];
        PerfCounter c;
        c.Counter = PerfCounterFieldName(name);
        c.CounterPath = def.Single ? gofmt::Sprintf("\\%s\\%s", def.CounterSetName, name)
                                   : gofmt::Sprintf("\\%s(%s)\\%s", def.CounterSetName, inst, name);
        // A counter that cannot be added is kept with what the call
        // returned; it reads nothing.
        c.CounterHandle = PdhAddCounter(c.CounterPath, nullptr);
        counters.push_back(std::move(c));
      }
      bool replaced = false;
      for (auto& [name, list] : set.Instances) {
        if (name == inst) {
          list = std::move(counters);
          replaced = true;
          break;
        }
      }
      if (!replaced) set.Instances.emplace_back(inst, std::move(counters));
    }
    PerfCounters.push_back(std::move(set));
  }
  if (cut) {
    logutil::Infoln("KX140018", "Too many counters in the file",
                    gofmt::Sprintf(" kept packs=%d counters=%d", packs, registered));
  }
}

void TagTaskPerformanceCounter::sample(int64_t time) {
  const trace::AgentIdentityPtr id = seams_.identity->GetIdentity();
  // The manager gates on the link's identity; the tracer's copy read here
  // is published just after it, and packs tagged without it are useless.
  if (id->PCODE == 0 || id->OID == 0) return;
  const uint32_t st = seams_.queries->PdhCollectQueryData(pdhHandle);
  if (st != 0) {
    logutil::Println("KX140011", "TagTaskPerformanceCounter Error PdhCollectQueryData",
                     ", ret=", st);
  }
  const std::string ip = iputil::ToStringFrInt(id->IP);
  const std::string public_ip = iputil::ToStringFrInt(id->PUBLIC_IP);
  for (const PerfCounterSet& set : PerfCounters) {
    for (const auto& [instance, counters] : set.Instances) {
      auto p = pack::NewTagCountPack();
      p->Pcode = id->PCODE;
      p->Oid = id->OID;
      p->Time = time;
      p->PutTag("oname", id->ONAME);
      p->PutTag("onodename", id->ONODE_NAME);
      PutDecimalTag(*p, "onode", id->ONODE);
      p->PutTag("okindname", id->OKIND_NAME);
      PutDecimalTag(*p, "okind", id->OKIND);
      p->PutTag("ip", ip);
      p->PutTag("public_ip", public_ip);
      PutDecimalTag(*p, "oid", id->OID);
      p->PutTag("instance", instance);
      for (const PerfCounter& c : counters) {
        // A status other than 0 in the value leaves it unfilled, as does a
        // query layer that is not loaded.
        osinfo::PDH_FMT_COUNTERVALUE_DOUBLE v;
        v.CStatus = perfquery::PDH_CSTATUS_INVALID_DATA;
        const uint32_t rst = seams_.queries->PdhGetFormattedCounterValueDouble(c.CounterHandle, &v);
        if (rst == 0 && v.CStatus == 0) p->Put(c.Counter, static_cast<float>(v.DoubleValue));
      }
      p->Category = set.Category;
      seams_.sink->SendHide(std::move(p));
    }
  }
}

}  // namespace vondle::countertag

/*
 * Serves control requests on one thread: Loop takes a pack from the channel, process pins one
 * configuration snapshot for it, Execute picks the command by Id and writes the results into the
 * same pack, and Answer bounds that pack and sends it. A false return from Execute, or an
 * exception before the send, leaves the request unanswered. key_form_ carries one fact from
 * ConfigureGet to Answer. Outside functions come in through ControlSeams: the constructor fills
 * four, InitControlHandler fills others, and optional ones left empty are tested where they are
 * used. SetControlSeams has to run before InitControlHandler, which copies the seams once.
 */
#include "app/agent/control/control_handler.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <mutex>

#include "app/agent/config/config_store.h"
#include "app/agent/config/file_io.h"
#include "app/agent/data/net_lanes.h"
#include "app/dotnet/dotnet.h"
#include "app/lang/conf/conf.h"
#include "commonlib/config/properties.h"
#include "commonlib/lang/pack/pack_type.h"
#include "commonlib/lang/pack/pack_util.h"
#include "commonlib/lang/value/basic_values.h"
#include "commonlib/util/envutil/envutil.h"
#include "commonlib/util/fileutil/fileutil.h"
#include "commonlib/util/stringutil/stringutil.h"

namespace vondle::control {

namespace {

// Counts bytes: a text of exactly max bytes passes unchanged, a longer one becomes its first max
// bytes plus "...". With the default of 1024 the result is therefore at most 1027 bytes long.
std::string Cut(std::string_view s, size_t max = kMaxLoggedOutput) {
  if (s.size() <= max) return std::string(s);
  return std::string(s.substr(0, max)) + "...";
}

// Adds a slash only where one is needed: "/a" and "/a/" with "b" both give "/a/b", and an empty
// folder gives the bare name, which is then relative to the working directory.
std::string JoinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// Reads at most `max` bytes of a regular file; a FIFO, device or folder is
// refused without blocking on it. `cut` says whether the file was longer.
bool ReadRegular(const std::string& path, int64_t max, std::string& out, std::string& err,
                 bool* cut = nullptr) {
  // O_NONBLOCK keeps the open of a FIFO without a writer from hanging the control thread, and
  // O_NOCTTY keeps a terminal from becoming the controlling one. The descriptor serves only the
  // type check; the bytes are read by path below.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    err = "open " + path + ": " + std::strerror(errno);
    return false;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    err = "open " + path + ": not a regular file";
    return false;
  }
  ::close(fd);
  fileutil::ReadResult r = fileutil::ReadFile(path, max);
  if (!r.Ok()) {
    err = r.error;
    return false;
  }
  out = std::move(r.bytes);
  if (cut != nullptr) *cut = r.truncated;
  return true;
}

// A text cut at the read bound, sent back whole, would drop what stood past
// the cut: the answer says so.
void NoteCut(pack::ParamPack& p, bool cut, int64_t max) {
  // With a bound of 1000, a longer file is answered with what was read plus the error "file cut at
  // 1000 bytes", so "contents" and "error" can both be present in one answer.
  if (cut) p.PutString("error", gofmt::Sprintf("file cut at %d bytes", max));
}

// A target that exists must be a regular file (after links).
bool WritableTarget(const std::string& path, std::string& err) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // A missing target passes, so that a first write is possible. Any other failure of stat
    // refuses the write, because the type of the target is then unknown.
    if (errno == ENOENT) return true;
    err = "stat " + path + ": " + std::strerror(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    err = "replace " + path + ": not a regular file";
    return false;
  }
  return true;
}

// The local file of "log" or "sbom".
struct OssFile {
  bool enabled = false;
  std::string path;
  // Shell command run after a successful write; empty means that none is run.
  std::string restart;
  // Log ids for reading and writing this file; they point to string literals, so they need no
  // owner.
  const char* read_code = "";
  const char* write_code = "";
};

// Yields nothing for any type other than "log" and "sbom", which sends the callers on to the main
// configuration file. A known type that is switched off still yields a result, with enabled false,
// so that the caller can answer "disabled" instead of falling through.
std::optional<OssFile> OssOf(const agentconfig::Config& conf, std::string_view type) {
  const agentconfig::ConfOSS& o = conf.ConfOSS;
  OssFile f;
  if (type == "log") {
    f.enabled = o.OSSEnabled && o.OSSLogEnabled;
    // The path stays empty unless both folder and name are set. Joining "/etc" with an empty name
    // would give "/etc/", which is a folder and not a file; the callers report an empty path as
    // "no file configured".
    f.path = o.OSSLogConfigPath.empty() || o.OSSLogConfig.empty()
                 ? std::string()
                 : JoinPath(o.OSSLogConfigPath, o.OSSLogConfig);
    f.restart = o.OSSLogCommandRestart;
    f.read_code = "KX211-05";
    f.write_code = "KX211-08";
    return f;
  }
  if (type == "sbom") {
    f.enabled = o.OSSEnabled && o.OSSSbomEnabled;
    f.path = o.OSSSbomConfigPath.empty() || o.OSSSbomConfig.empty()
                 ? std::string()
                 : JoinPath(o.OSSSbomConfigPath, o.OSSSbomConfig);
    f.restart = o.OSSSbomCommandRestart;
    f.read_code = "KX211-06";
    f.write_code = "KX211-09";
    return f;
  }
  return std::nullopt;
}

// The search goes on behind each match in the input and never looks at text already written, so
// replacing one backslash by two ends and doubles each backslash once. `from` must not be empty:
// the position would then never advance.
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (true) {
    const size_t j = s.find(from, i);
    if (j == std::string_view::npos) break;
    out.append(s.substr(i, j - i));
    out.append(to);
    i = j + from.size();
  }
  out.append(s.substr(i));
  return out;
}

std::string Join(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (const std::string& s : v) {
    if (!out.empty()) out.append(sep);
    out.append(s);
  }
  return out;
}

// Joins two messages as "a; b"; an empty first one adds no separator.
std::string AppendError(const std::string& a, const std::string& b) {
  return a.empty() ? b : a + "; " + b;
}

// Keeps an error already in the pack and appends to it, so that a failed write and a list of
// refused keys can both be reported. A plain PutString in its place would drop the earlier
// message.
void AddError(pack::ParamPack& p, const std::string& e) {
  p.PutString("error", AppendError(p.GetString("error"), e));
}

void Debug(bool on, std::string_view text) {
  // The text is passed as an argument and not as the format, so a percent sign in a request value
  // is not read as a conversion.
  if (on) logutil::Infof("KX211-01", "[DEBUG] %s", text);
}

}  // namespace

// These four seams are later called without a test for empty, so each must have a function from
// here on. The configuration and the sink get no default here, and process needs both.
ControlHandler::ControlHandler(ControlSeams seams) : seams_(std::move(seams)) {
  if (!seams_.run_command) {
    seams_.run_command = [](std::string_view s) { return cmdutil::ExecuteShellCommand(s); };
  }
  if (!seams_.environ) seams_.environ = [] { return envutil::Environ(); };
  if (!seams_.log_files) seams_.log_files = [] { return logutil::GetLogFiles(); };
  if (!seams_.log_read) {
    seams_.log_read = [](std::string_view f, int64_t pos, int64_t len) {
      return logutil::Read(f, pos, len);
    };
  }
}

// Joins before the members go away, because the loop uses seams_ and key_form_ through `this`.
ControlHandler::~ControlHandler() { Stop(); }

void ControlHandler::Start(net::RecvChannel& channel) {
  // A joinable thread means that a loop was started and not yet joined, so a second call changes
  // nothing. After Stop the thread is no longer joinable and a new loop can be started. The
  // channel is kept by address and must outlive the loop.
  if (thread_.joinable()) return;
  thread_ = std::jthread([this, ch = &channel](std::stop_token st) { Loop(st, ch); });
}

void ControlHandler::Run() {
  // Only asks for the stop and does not join, so the thread that runs the observer does not wait
  // for a command in progress. The loop ends when Receive next reports the stop.
  if (seams_.config != nullptr && seams_.config->Shutdown.load()) thread_.request_stop();
}

void ControlHandler::Stop() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
}

void ControlHandler::Loop(std::stop_token stop, net::RecvChannel* channel) {
  while (true) {
    // An empty optional ends the loop, while a null pack inside a filled optional is merely
    // skipped below.
    std::optional<pack::PackPtr> item = channel->Receive(stop);
    if (!item) {
      logutil::Println("KX211-02", "Shutdown ControlHandler ctx done.");
      return;
    }
    pack::PackPtr p = std::move(*item);
    // This check is what makes the static_cast below valid; packs of another type are dropped
    // without an answer. The release hands ownership over to the ParamPack pointer.
    if (!p || p->GetPackType() != pack::PACK_PARAMETER) continue;
    std::unique_ptr<pack::ParamPack> pp(static_cast<pack::ParamPack*>(p.release()));
    process(std::move(pp));
  }
}

void ControlHandler::process(std::unique_ptr<pack::ParamPack> p) {
  try {
    // Must be cleared for each command: a value left from an earlier key form would make Answer
    // withhold a later oversized answer instead of sending its error.
    key_form_ = false;
    // The shared pointer keeps this snapshot alive until the answer is sent, so a reload in the
    // meantime cannot change the settings halfway through a command.
    std::shared_ptr<const agentconfig::Config> conf = seams_.config->Get();
    const int32_t app_type = seams_.config->AppType.load();
    // Exceptions stop here, so one failing command does not end the control thread; the request
    // then gets no answer.
    if (Execute(*p, *conf, app_type)) Answer(std::move(p), conf->DebugControlEnabled);
  } catch (const std::exception& e) {
    logutil::Println("KX211-03", " Recover ", e.what());
  } catch (...) {
    logutil::Println("KX211-03", " Recover ", "unknown fault");
  }
}

void ControlHandler::Answer(std::unique_ptr<pack::ParamPack> p, bool debug) {
  Debug(debug, "Control Send ");
  // Comes before the size check, so that what is measured is the response form that goes out.
  p->ToResponse();
  // The bound holds for the answer as the wire carries it.
  if (pack::ToBytesPack(*p).size() > kMaxAnswerBytes) {
    if (key_form_) {
      // Its map holds only configuration keys: no room for an error entry.
      logutil::Infof("KX211-10", "answer of command %d too large, not sent", p->Id);
      return;
    }
    p->Clear();
    p->PutString("error", "answer too large");
    logutil::Infof("KX211-10", "answer of command %d too large", p->Id);
  }
  seams_.sink->SendSecureFlush(std::move(p), true);
}

bool ControlHandler::Execute(pack::ParamPack& p, const agentconfig::Config& conf,
                             int32_t app_type) {
  const bool debug = conf.DebugControlEnabled;
  switch (p.Id) {
    case CONFIGURE_GET: {
      Debug(debug, "CONFIGURE_GET config_type=" + p.GetString("config_type"));
      bool answer = true;
      ConfigureGet(p, conf, answer);
      return answer;
    }
    case GET_ENV:
      Debug(debug, "GET_ENV");
      GetEnv(p, app_type);
      return true;
    case SET_CONFIG: {
      Debug(debug, "SET_CONFIG config_type=" + p.GetString("config_type"));
      SetConfig(p, conf, app_type);
      return true;
    }
    case AGENT_LOG_LIST: {
      Debug(debug, "AGENT_LOG_LIST");
      std::shared_ptr<value::MapValue> files = seams_.log_files();
      // Without a list the entry is a null value, unlike the active list and the agent statistics,
      // which answer an empty map.
      p.Put("files", files ? value::ValuePtr(files) : value::ValuePtr(value::NullValueInstance()));
      return true;
    }
    case AGENT_LOG_READ:
      LogRead(p, debug);
      return true;
    case GET_ACTIVE_TRANSACTION_LIST: {
      Debug(debug, "GET_ACTIVE_TRANSACTION_LIST");
      std::shared_ptr<value::MapValue> list;
      if (seams_.active != nullptr) list = seams_.active->GetActiveTxList();
      p.Put("active", list ? value::ValuePtr(list) : std::make_shared<value::MapValue>());
      return true;
    }
    case GET_ACTIVE_TRANSACTION_DETAIL: {
      Debug(debug, "GET_ACTIVE_TRANSACTION_DETAIL");
      if (seams_.send_session) {
        // The order is fixed: thread id, then profile. The receiver of the call gets a view of
        // this local array, valid only during the call.
        const int64_t nums[] = {p.GetLong("thread_id"), p.GetLong("profile")};
        seams_.send_session(GET_ACTIVE_TRANSACTION_DETAIL, p.Request, nums);
      }
      // Nothing is answered from here, whether or not a session sender is set; the request id was
      // passed on with the command.
      return false;
    }
    case GET_TOPOLOGY: {
      Debug(debug, "GET_TOPOLOGY");
      topology::DetectorSources src =
          seams_.detector ? seams_.detector() : topology::DetectorSources{};
      std::unique_ptr<topology::NODE> node =
          topology::StatusDetector(std::move(src)).Process(conf, app_type);
      p.Put("node", std::make_shared<value::BlobValue>(node->ToBytes()));
      return true;
    }
    case AGENT_STAT: {
      Debug(debug, "AGENT_STAT");
      std::shared_ptr<value::MapValue> stat;
      if (seams_.self_stat != nullptr) stat = seams_.self_stat->GetMeterSelfStat();
      p.Put("stat", stat ? value::ValuePtr(stat) : std::make_shared<value::MapValue>());
      return true;
    }
    case MODULE_DEPENDENCY:
      Debug(debug, "MODULE_DEPENDENCY");
      return ModuleDependency(p, app_type);
    default:
      // An unknown command is still answered: its own map goes back as it came.
      return true;
  }
}

void ControlHandler::ConfigureGet(pack::ParamPack& p, const agentconfig::Config& conf,
                                  bool& answer) {
  const std::string type = p.GetString("config_type");
  const bool debug = conf.DebugControlEnabled;
  const int64_t max = conf.ConfOSS.OSSReadConfigFileMax;
  if (std::optional<OssFile> f = OssOf(conf, type)) {
    if (!f->enabled) {
      p.Put("contents", value::NullValueInstance());
      p.PutString("error", "disabled");
      return;
    }
    std::string bytes;
    std::string err;
    // A preset error also skips the read in the condition below, so the failure branch serves both
    // a missing path and a failed read.
    if (f->path.empty()) err = "no file configured";
    bool cut = false;
    if (err.empty() && ReadRegular(f->path, max, bytes, err, &cut)) {
      if (debug) {
        logutil::Println(f->read_code, "CONFIGURE_GET", "open_type=", type, ",read file=", f->path,
                         ",size=", static_cast<int64_t>(bytes.size()));
      }
      p.PutString("contents", std::move(bytes));
      NoteCut(p, cut, max);
      return;
    }
    logutil::Println(f->read_code, "CONFIGURE_GET", "open_type=", type, ",read file=", f->path,
                     ",e=", err);
    p.Put("contents", value::NullValueInstance());
    p.PutString("error", err);
    return;
  }
  const std::string path = seams_.conf_file ? seams_.conf_file() : std::string();
  std::string text;
  std::string err;
  bool cut = false;
  // With an empty path the read is skipped and err stays empty; the text form then supplies "no
  // configuration file" itself.
  const bool read = !path.empty() && ReadRegular(path, max, text, err, &cut);
  if (type == "text") {
    if (!read) {
      if (err.empty()) err = "no configuration file";
      logutil::Println("KX211-04", "CONFIGURE_GET", "open_type=", type, ",read file=", path,
                       ",e=", err);
      p.Put("contents", value::NullValueInstance());
      p.PutString("error", err);
      return;
    }
    std::string masked;
    try {
      masked = MaskConfigText(text);
    } catch (const config::ParseError& pe) {
      // Nothing of a file we cannot read line by line may leave unmasked.
      p.Put("contents", value::NullValueInstance());
      p.PutString("error", pe.what());
      return;
    }
    p.PutString("contents", std::move(masked));
    NoteCut(p, cut, max);
    return;
  }
  // The key form: a file that cannot be loaded leaves the request unanswered.
  key_form_ = true;
  if (!read) {
    logutil::Println("KX211-04", "CONFIGURE_GET", "read file=", path, ",e=", err);
    answer = false;
    return;
  }
  const config::Properties props = config::Properties::Parse(text);
  int64_t n = 0;
  for (const std::string& key : props.Keys()) {
    // Takes only keys that begin with a letter, a digit or an underscore: "_a" and "9a" pass, ".a"
    // and an empty key do not. The cast is needed because isalnum is undefined for negative char
    // values.
    if (key.empty() || !(std::isalnum(static_cast<unsigned char>(key[0])) || key[0] == '_')) {
      continue;
    }
    if (key.find("OID") != std::string::npos) continue;
    // Counts only keys that passed the filters above, so skipped keys do not use up the limit. The
    // entries past 10000 are left out without a note, since the map holds only configuration keys.
    if (++n > kMaxMapEntries) break;
    std::string v(props.GetRaw(key).value_or(""));
    // Masking comes before the backslashes are doubled, so that the four visible characters are
    // those of the real value: ab\cdefghi becomes ab\c**** and then ab\\c****. In the reverse
    // order the doubled backslash would take two of the four places.
    if (IsSecretConfigKey(key)) v = MaskValue(v);
    p.PutString(key, ReplaceAll(v, "\\", "\\\\"));
  }
}

void ControlHandler::SetConfig(pack::ParamPack& p, const agentconfig::Config& conf,
                               int32_t app_type) {
  const std::string type = p.GetString("config_type");
  const bool debug = conf.DebugControlEnabled;
  if (std::optional<OssFile> f = OssOf(conf, type)) {
    if (!f->enabled) {
      p.Put("contents", value::NullValueInstance());
      p.PutString("error", "disabled");
      return;
    }
    std::string err;
    if (f->path.empty()) err = "no file configured";
    if (err.empty() && WritableTarget(f->path, err)) {
      // An empty result means success. A refused target or a failed replacement ends the command
      // below, so the restart command runs only after the new file is in place.
      err = fileutil::ReplaceFileWithOldBackup(f->path, p.GetString("contents"));
    }
    if (!err.empty()) {
      if (type == "log") {
        logutil::Println(f->write_code, "SET_CONFIG", "open_type=", type, ",e=", err);
      } else {
        logutil::Println(f->write_code, "SET_CONFIG", "open_type=", type);
      }
      AddError(p, err);
      return;
    }
    if (f->restart.empty()) return;
    // The command text comes from the local configuration alone. If it fails, the error is
    // answered but the file already written stays.
    const cmdutil::CommandResult r = seams_.run_command(f->restart);
    if (!r.Ok()) {
      logutil::Println("KX211-09", "SET_CONFIG", "open_type=", type, ",e=", Cut(r.error));
      AddError(p, Cut(r.error));
      return;
    }
    if (debug) {
      logutil::Println("KX211-09", "SET_CONFIG", "open_type=", type,
                       ",run restart command , result=", Cut(r.output));
    }
    return;
  }
  if (type == "text") {
    std::string err;
    std::string path = seams_.conf_file ? seams_.conf_file() : std::string();
    std::string real;
    std::string current;
    std::vector<std::string> refused;
    std::string merged;
    // From the read to the write: a rewrite in between would be lost.
    std::unique_lock<std::mutex> rewrite;
    // An unset seam leaves this lock without a mutex. The map form further down takes no lock
    // here, because ConfigStore::SetValues locks for itself.
    if (seams_.rewrite_lock) rewrite = seams_.rewrite_lock();
    // The path is resolved first, so that reading and replacing work on the same real file. Each
    // step runs only if the one before it succeeded, and only an empty path fails without a
    // message.
    bool ok = !path.empty() && agentconfig::RealPath(path, real, err) &&
              agentconfig::ReadFileText(real, agentconfig::kMaxConfigFileBytes, current, err);
    if (ok) {
      try {
        merged = MergeServerText(current, p.GetString("contents"), app_type, refused);
      } catch (const config::ParseError& pe) {
        err = pe.what();
        ok = false;
      }
    }
    // Runs also after a parse error, so keys collected before the exception are still logged and
    // answered.
    for (const std::string& k : refused) {
      logutil::Infof("KX211-07", "SET_CONFIG refused %q", k);
    }
    if (ok) ok = agentconfig::ReplaceFile(real, merged, err);
    // The ownership test is required: unlocking a unique_lock that holds no mutex throws.
    // Releasing here keeps the lock from covering the logging and the answer.
    if (rewrite.owns_lock()) rewrite.unlock();
    if (!ok) {
      if (err.empty()) err = "no configuration file";
      logutil::Println("KX211-07", "SET_CONFIG", "open_type=", type);
      AddError(p, err);
    }
    // Added even when the write succeeded, so an "error" entry here does not mean that nothing was
    // changed. After a failed write the two messages are joined by "; ".
    if (!refused.empty()) AddError(p, "refused: " + Join(refused, ","));
    return;
  }
  value::ValuePtr cv = p.Get("config");
  // A missing "config" entry or one that is not a map changes nothing and adds no error; the
  // request goes back as it came.
  if (!cv || cv->GetValueType() != value::VALUE_MAP) return;
  const auto* m = static_cast<const value::MapValue*>(cv.get());
  std::map<std::string, std::string> values;
  std::vector<std::string> refused;
  int64_t n = 0;
  m->ForEach([&](const std::string& key, const value::ValuePtr& v) {
    // Returning from the lambda skips just this entry and n keeps counting, so the total is known
    // afterwards. The first 10000 entries are still handled when there are more.
    if (++n > kMaxMapEntries) return;
    std::string text;
    // A value that is not text counts as an empty one. ConfigStore::SetValues skips blank values,
    // so such an entry leaves the line in the file as it is.
    if (v && v->GetValueType() == value::VALUE_TEXT) {
      text = static_cast<const value::TextValue*>(v.get())->Val;
    }
    if (const char* why = ServerRefusal(key, text, app_type)) {
      logutil::Infof("KX211-08", "SET_CONFIG refused %q: %s", key, why);
      refused.push_back(key);
      return;
    }
    values.emplace(key, std::move(text));
  });
  if (n > kMaxMapEntries) AddError(p, "config: too many entries");
  if (debug) {
    std::vector<std::string> keys;
    // Only the keys are logged, so the values sent for them stay out of the log.
    for (const auto& [k, v] : values) keys.push_back(k);
    Debug(true, "SET_CONFIG keys=" + Join(keys, ","));
  }
  if (!values.empty() && seams_.set_values) seams_.set_values(values);
  if (!refused.empty()) AddError(p, "refused: " + Join(refused, ","));
}

void ControlHandler::GetEnv(pack::ParamPack& p, int32_t app_type) {
  auto env = std::make_shared<value::MapValue>();
  // One counter serves both the environment and the PHP entries: 9990 variables leave room for 10
  // directives, and a full environment leaves none. The version entries are not counted.
  int64_t n = 0;
  for (auto& [name, val] : seams_.environ()) {
    if (++n > kMaxMapEntries) break;
    // The name alone decides about masking; an unmasked value is moved out of the temporary list
    // instead of being copied.
    env->PutString(name, IsSecretEnvName(name) ? MaskValue(val) : std::move(val));
  }
  if (seams_.boot_info) {
    if (std::shared_ptr<const pack::ParamPack> b = seams_.boot_info()) {
      // Written after the environment, so with the usual overwrite of a map entry these values
      // take the place of variables with the same names.
      env->PutString("vondle.agent_version", b->GetString("vondle.agent_version"));
      env->PutString("vondle.agent_buildno", b->GetString("vondle.agent_buildno"));
    }
  }
  if ((app_type == 4 || app_type == 21) && seams_.php_info) {
    for (auto& [k, v] : seams_.php_info()) {
      if (++n > kMaxMapEntries) break;
      env->PutString(k, IsSecretDirective(k) ? MaskDirectiveValues(v) : std::move(v));
    }
  }
  if (app_type == 7 || app_type == 22) {
    env->PutString("framework.version", seams_.dotnet_version ? seams_.dotnet_version() : "");
    env->PutString("iis.version", seams_.iis_version ? seams_.iis_version() : "");
  }
  p.Put("env", env);
}

void ControlHandler::LogRead(pack::ParamPack& p, bool debug) {
  const std::string file = p.GetString("file");
  const int64_t pos = p.GetLong("pos");
  int64_t length = p.GetLong("length");
  // Limits the request before the read: a length of 9000 becomes 8000. Negative lengths pass on to
  // the reader unchanged.
  if (length > kMaxLogReadLength) length = kMaxLogReadLength;
  Debug(debug, gofmt::Sprintf("AGENT_LOG_READ %s, %d, %d", file, pos, length));
  std::optional<logutil::LogData> d = seams_.log_read(file, pos, length);
  // Without data the pack gets no result entries, but Execute still answers it.
  if (!d) return;
  // Holds the reader to the length asked for. The lower bound of 0 matters for the conversion to
  // size_t: -5 would otherwise turn into a huge number and the text would not be cut.
  if (d->Text.size() > static_cast<size_t>(std::max<int64_t>(length, 0))) {
    d->Text.resize(static_cast<size_t>(std::max<int64_t>(length, 0)));
  }
  p.PutLong("before", d->Before);
  p.PutLong("next", d->Next);
  p.PutString("text", std::move(d->Text));
}

bool ControlHandler::ModuleDependency(pack::ParamPack& p, int32_t app_type) {
  // Puts at most 10000 entries and sets "module" even for an empty map, so an unset probe answers
  // an empty map and not a missing entry.
  auto put_all = [&](std::map<std::string, std::string> m) {
    auto mv = std::make_shared<value::MapValue>();
    int64_t n = 0;
    for (auto& [k, v] : m) {
      if (++n > kMaxMapEntries) break;
      // The details quote the runtime's configuration, secrets included.
      mv->PutString(k, MaskModuleDetails(v));
    }
    p.Put("module", mv);
  };
  switch (app_type) {
    case 4:
    case 21:
      put_all(seams_.php_module_info ? seams_.php_module_info()
                                     : std::map<std::string, std::string>{});
      return true;
    // Answered at once with the request's own map; no probe runs and no session is told.
    case 8:
    case 23:
      return true;
    case 7:
    case 22:
      // These types do both: the request goes to the session and the locally collected modules are
      // answered from here.
      if (seams_.send_session) seams_.send_session(MODULE_DEPENDENCY, p.Request, {});
      put_all(seams_.collect_module_dependencies ? seams_.collect_module_dependencies()
                                                 : std::map<std::string, std::string>{});
      return true;
    default:
      // For the remaining types the request is only passed on, and false keeps this handler from
      // answering it as well.
      if (seams_.send_session) seams_.send_session(MODULE_DEPENDENCY, p.Request, {});
      return false;
  }
}

// ---- The process handler ----

namespace {

// Created on first use and never deleted, so that it stays usable by threads that still run while
// static objects are destroyed.
std::mutex& SeamsMutex() {
  static std::mutex* mu = new std::mutex;
  return *mu;
}
// The caller must hold SeamsMutex while it uses the returned reference.
ControlSeams& ProcessSeamsLocked() {
  static ControlSeams* s = new ControlSeams;
  return *s;
}

}  // namespace

// Replaces the whole set and does not merge it with an earlier one. Once InitControlHandler has
// taken its copy, a call here no longer reaches the running handler.
void SetControlSeams(ControlSeams seams) {
  std::lock_guard<std::mutex> lock(SeamsMutex());
  ProcessSeamsLocked() = std::move(seams);
}

void InitControlHandler() {
  static std::atomic<bool> started{false};
  agentconfig::ConfigSource& source = agentconfig::GetConfigSource();
  // Tested before the flag below is set, so a call that returns because of shutdown does not use
  // up the single start.
  if (source.Shutdown.load()) return;
  // The exchange lets exactly one of several concurrent callers go on.
  if (started.exchange(true)) return;
  ControlSeams seams;
  {
    std::lock_guard<std::mutex> lock(SeamsMutex());
    // A copy is taken under the lock, so the defaults below are filled in without holding it and
    // the stored seams stay as they were set.
    seams = ProcessSeamsLocked();
  }
  // Defaults fill only what is empty, so a seam set before this call wins. The active list, the
  // self meter, the session sender and the boot pack get none here.
  if (seams.config == nullptr) seams.config = &source;
  if (!seams.conf_file) seams.conf_file = [] { return agentconfig::GetConfFile(); };
  if (!seams.rewrite_lock) {
    seams.rewrite_lock = [] { return agentconfig::GetConfigStore().RewriteLock(); };
  }
  if (!seams.set_values) {
    seams.set_values = [](const std::map<std::string, std::string>& v) {
      // The origin matters: with kServer the store checks each key and value against the server
      // rules again before it writes.
      agentconfig::SetValues(v, agentconfig::Origin::kServer);
    };
  }
  if (!seams.detector) {
    seams.detector = [] { return topology::ProcessDetectorSources({}); };
  }
  if (seams.sink == nullptr) seams.sink = &data::GetInstanceDataLayer();
  // Never destroyed: the loop may still run while the process exits.
  if (!seams.php_info) seams.php_info = [] { return cmdutil::GetPHPInfo(); };
  if (!seams.php_module_info) seams.php_module_info = [] { return cmdutil::GetPHPModuleInfo(); };
  if (!seams.dotnet_version) seams.dotnet_version = [] { return dotnet::GetDotnetVersion(); };
  if (!seams.iis_version) seams.iis_version = [] { return dotnet::GetIISVersion(); };
  if (!seams.collect_module_dependencies) {
    seams.collect_module_dependencies = [] { return dotnet::CollectModuleDependencies(); };
  }
  static ControlHandler* handler = new ControlHandler(std::move(seams));
  net::InitReceiver();
  handler->Start(net::RecvBuffer());
  // After Start: the observer may run at once on the reload thread.
  conf::AddConfObserver("ControlHandler", [] { handler->Run(); });
}

}  // namespace vondle::control

/*
 * Keeps a service's definition, environment, status and pid as small text files, through which the
 * process managing a service and the one running it learn of each other. Make claims the folder
 * and fills it, and Remove takes it away. Status and pid are replaced whole through WriteWhole,
 * while the readers turn missing or odd content into defaults such as stopped or 0. LiveStatus
 * joins the two: a recorded state other than stopped is believed only while the recorded process
 * still runs.
 */
#include "platform/scm/state_folder.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "commonlib/util/gofmt/gofmt.h"

namespace vondle::scm {
namespace {

// The error number comes in as an argument, so it is read before formatting can change errno.
std::string ErrnoText(std::string_view op, std::string_view path, int err) {
  return gofmt::Sprintf("%s %s: %s", op, path, std::strerror(err));
}

// Definition values: '\' and line ends escaped so one value is one line.
std::string EscapeLine(std::string_view v) {
  std::string out;
  for (char c : v) {
    // The backslash needs its own escape: without it a value holding a backslash followed by the
    // letter n would be read back as a line end.
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += c;
    }
  }
  return out;
}

// Reverses EscapeLine from left to right, taking two characters per escape. An escape other than n
// or r gives the character itself, which is how a doubled backslash becomes a single one. A lone
// backslash at the end is kept as it stands.
std::string UnescapeLine(std::string_view v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '\\' && i + 1 < v.size()) {
      const char n = v[++i];
      out += n == 'n' ? '\n' : n == 'r' ? '\r' : n;
    } else {
      out += v[i];
    }
  }
  return out;
}

// Writes a whole file through a temporary name and a rename.
bool WriteWhole(const std::string& path, std::string_view content, mode_t mode,
                std::string* error) {
  // The temporary file lies in the same folder, so the rename stays within one filesystem and
  // replaces the target in one step.
  const std::string tmp = path + ".tmp";
  // O_TRUNC clears what an interrupted write may have left under the temporary name, and
  // O_NOFOLLOW makes the open fail if that name is a symbolic link.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) {
    if (error) *error = ErrnoText("open", tmp, errno);
    return false;
  }
  size_t off = 0;
  while (off < content.size()) {
    // One call may take only part of the content. The offset moves on by what was taken, and an
    // interrupted call is repeated from the same place.
    const ssize_t n = ::write(fd, content.data() + off, content.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (error) *error = ErrnoText("write", tmp, errno);
      ::close(fd);
      ::unlink(tmp.c_str());
      return false;
    }
    off += static_cast<size_t>(n);
  }
  ::fchmod(fd, mode);
  ::close(fd);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    if (error) *error = ErrnoText("rename", path, errno);
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

// A file that cannot be opened reads as an empty text, which the number parsers turn into 0.
// Reading to the end of the stream also suits /proc files, whose reported size is 0.
std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Takes the digits after the first "key=": in "state=4 accepts=5 exit=0" the key "accepts" gives
// 5. A missing key or one without digits gives 0. The match need not begin a word, so a new field
// such as "substate" placed before "state" would be found in its stead.
uint32_t FieldNumber(std::string_view text, std::string_view key) {
  const std::string k = std::string(key) + "=";
  const size_t at = text.find(k);
  if (at == std::string_view::npos) return 0;
  uint32_t v = 0;
  for (size_t i = at + k.size(); i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    v = v * 10 + static_cast<uint32_t>(text[i] - '0');
  }
  return v;
}

}  // namespace

// Works byte by byte: "my agent.1" becomes "my%20agent%2E1". As '/' and '.' are both escaped, the
// result is one path component and cannot be "..". The percent sign is escaped as well, so two
// different names never share a folder.
std::string EscapeName(std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '_' || c == '-';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string QuoteEnvValue(std::string_view value) {
  std::string out = "\"";
  for (char c : value) {
    if (c == '\\' || c == '"' || c == '$' || c == '`') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// The path is built from root_, not from the parameter, which has been moved from by then. This
// relies on root_ being declared before path_.
StateFolder::StateFolder(std::string root, std::string_view name)
    : root_(std::move(root)), name_(name), path_(root_ + "/" + EscapeName(name)) {}

std::string StateFolder::File(std::string_view file) const {
  return path_ + "/" + std::string(file);
}

bool StateFolder::Exists() const {
  struct stat st {};
  return ::stat(path_.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The mkdir of the service's own folder is the claim. Failures before it return without cleaning
// up, because the folder may belong to another install; failures after it call Remove.
std::string StateFolder::Make(const ServiceConfig& config, std::string_view work_dir) {
  if (name_.empty()) return "the service name is empty";
  std::error_code ec;
  std::filesystem::create_directories(root_, ec);
  if (ec) return gofmt::Sprintf("mkdir %s: %s", root_, ec.message());
  // Plain mkdir is needed here because create_directories accepts a folder that already exists,
  // and two installs would then both go on.
  if (::mkdir(path_.c_str(), 0700) != 0) {
    if (errno == EEXIST) return std::string(kErrExists);
    return ErrnoText("mkdir", path_, errno);
  }
  std::string def;
  def += "name=" + EscapeLine(config.name) + "\n";
  def += "display=" + EscapeLine(config.display_name) + "\n";
  def += "description=" + EscapeLine(config.description) + "\n";
  def += "exe=" + EscapeLine(config.exe_path) + "\n";
  def += "dir=" + EscapeLine(work_dir) + "\n";
  // Each argument has its own line and the order of lines is the order of arguments. An empty
  // argument survives as "arg=".
  for (const std::string& a : config.args) def += "arg=" + EscapeLine(a) + "\n";
  std::string env;
  for (const std::string& kv : config.env) {
    const size_t eq = kv.find('=');
    // Entries with no '=' or with nothing before it have no name to store and are passed over.
    if (eq == 0 || eq == std::string::npos) continue;
    const std::string_view value = std::string_view(kv).substr(eq + 1);
    if (value.find('\n') != std::string_view::npos) continue;
    env += kv.substr(0, eq) + "=" + QuoteEnvValue(value) + "\n";
  }
  std::string error;
  const std::string fifo = File("control");
  // The first state is stopped, so a new service reads as stopped before it has ever run. No pid
  // file is written yet, and ReadPid gives 0 for that.
  if (!WriteWhole(File("definition"), def, 0600, &error) ||
      !WriteWhole(File("environment"), env, 0600, &error) ||
      !WriteWhole(File("state"), "state=1 accepts=0 exit=0\n", 0600, &error)) {
    Remove();
    return error;
  }
  if (::mkfifo(fifo.c_str(), 0600) != 0) {
    error = ErrnoText("mkfifo", fifo, errno);
    Remove();
    return error;
  }
  return {};
}

std::string StateFolder::Remove() {
  // Renamed away first, so a concurrent install sees the name free only
  // once nothing of the old service is left under it.
  const std::string gone =
      root_ + "/.removed-" + std::to_string(::getpid()) + "-" + EscapeName(name_);
  // If the rename fails, the folder is deleted where it stands. A folder that does not exist is no
  // error, since remove_all then has nothing to do.
  std::string target = path_;
  if (::rename(path_.c_str(), gone.c_str()) == 0) target = gone;
  std::error_code ec;
  std::filesystem::remove_all(target, ec);
  if (ec) return gofmt::Sprintf("remove %s: %s", target, ec.message());
  return {};
}

bool StateFolder::ReadDefinition(ServiceConfig* config, std::string* work_dir,
                                 std::string* error) const {
  std::ifstream in(File("definition"));
  if (!in) {
    if (error) *error = gofmt::Sprintf("open %s: cannot read the definition", File("definition"));
    return false;
  }
  // The values are gathered in locals and handed over only at the end, so a failed read leaves the
  // caller's objects untouched.
  ServiceConfig c;
  std::string dir;
  std::string line;
  while (std::getline(in, line)) {
    // Only the first '=' divides the line: "arg=--level=3" has the key "arg" and the value
    // "--level=3".
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string_view key = std::string_view(line).substr(0, eq);
    std::string v = UnescapeLine(std::string_view(line).substr(eq + 1));
    if (key == "name") {
      c.name = std::move(v);
    } else if (key == "display") {
      c.display_name = std::move(v);
    } else if (key == "description") {
      c.description = std::move(v);
    } else if (key == "exe") {
      c.exe_path = std::move(v);
    } else if (key == "dir") {
      dir = std::move(v);
    } else if (key == "arg") {
      c.args.push_back(std::move(v));
    }
  }
  // The program is the one required entry; other missing keys leave empty values.
  if (c.exe_path.empty()) {
    if (error) *error = gofmt::Sprintf("%s names no program", File("definition"));
    return false;
  }
  if (config) *config = std::move(c);
  if (work_dir) *work_dir = std::move(dir);
  return true;
}

// Undoes QuoteEnvValue: the outer quotes go and a backslash makes the next character literal, so
// A="x\$y" gives A=x$y. A value without both quotes is taken as written. A missing file gives an
// empty list.
std::vector<std::string> StateFolder::ReadEnvironment() const {
  std::vector<std::string> out;
  std::ifstream in(File("environment"));
  std::string line;
  while (std::getline(in, line)) {
    const size_t eq = line.find('=');
    if (eq == 0 || eq == std::string::npos) continue;
    std::string_view v = std::string_view(line).substr(eq + 1);
    std::string value;
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
      v = v.substr(1, v.size() - 2);
      for (size_t i = 0; i < v.size(); ++i) {
        if (v[i] == '\\' && i + 1 < v.size()) ++i;
        value += v[i];
      }
    } else {
      value = std::string(v);
    }
    out.push_back(line.substr(0, eq) + "=" + value);
  }
  return out;
}

Status StateFolder::ReadStatus() const {
  const std::string text = ReadWhole(File("state"));
  Status s;
  const uint32_t state = FieldNumber(text, "state");
  // A number outside 1 to 7, including the 0 of a missing file, becomes stopped, so the cast
  // yields only declared states.
  s.state = state >= 1 && state <= 7 ? static_cast<State>(state) : State::kStopped;
  s.accepts = FieldNumber(text, "accepts");
  s.exit_code = FieldNumber(text, "exit");
  return s;
}

// Reporting is best effort: the caller learns of no failure. The wait hint and check point are not
// stored, so they read back as 0.
void StateFolder::WriteStatus(const Status& status) const {
  const std::string line = gofmt::Sprintf("state=%d accepts=%d exit=%d\n", uint32_t(status.state),
                                          status.accepts, status.exit_code);
  WriteWhole(File("state"), line, 0600, nullptr);
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  // The log line goes out in one appending write, so reports from several processes do not
  // overwrite each other.
  const std::string log = gofmt::Sprintf("%d %s", ms, line);
  const int fd =
      ::open(File("status.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ssize_t n;
    do {
      n = ::write(fd, log.data(), log.size());
    } while (n < 0 && errno == EINTR);
    ::close(fd);
  }
}

namespace {

// The start time (clock ticks after boot) of a process, from the 22nd
// field of its stat line; 0 when unknown.
uint64_t StartTime(int pid) {
  if (pid <= 0) return 0;
  const std::string stat = ReadWhole("/proc/" + std::to_string(pid) + "/stat");
  // The process name stands in parentheses and may itself hold spaces or ')', so fields are
  // counted from the last ')'.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  // Fields after the name: state is the 3rd, the start time the 22nd.
  size_t at = close + 1;
  // Each round skips the blanks and then the field. At 22 the loop leaves before skipping, with
  // the position on the first digit of the start time.
  for (int field = 3; field <= 22; ++field) {
    while (at < stat.size() && stat[at] == ' ') ++at;
    if (field == 22) break;
    while (at < stat.size() && stat[at] != ' ') ++at;
  }
  uint64_t v = 0;
  for (; at < stat.size() && stat[at] >= '0' && stat[at] <= '9'; ++at) {
    v = v * 10 + static_cast<uint64_t>(stat[at] - '0');
  }
  return v;
}

// The start time recorded after the pid ("<pid> <start>"), or 0.
uint64_t RecordedStart(std::string_view text) {
  // A record with the pid alone gives 0, which LiveStatus takes as unknown, not as a mismatch.
  const size_t sp = text.find(' ');
  if (sp == std::string_view::npos) return 0;
  uint64_t v = 0;
  for (size_t i = sp + 1; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const uint64_t d = static_cast<uint64_t>(text[i] - '0');
    // Tested before multiplying, so the value cannot wrap round to a plausible start time; too
    // long a number gives the largest value.
    if (v > (UINT64_MAX - d) / 10) return UINT64_MAX;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace

int StateFolder::ReadPid() const {
  const std::string text = ReadWhole(File("pid"));
  int pid = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    pid = pid * 10 + (c - '0');
    // The limit, 67108864, keeps the next step within an int: ten times that plus 9 is 671088649.
    // Parsing otherwise ends at the space before the start time.
    if (pid > 1 << 26) return 0;
  }
  return pid;
}

void StateFolder::WritePid(int pid) const {
  // The start time beside the pid tells a later reader whether the pid
  // still names this process or one that took it over (after a crash, or
  // a reboot that kept the folder).
  std::string record = std::to_string(pid);
  // An unknown start time is left out of the record, and the later check then rests on the pid
  // alone.
  if (const uint64_t start = StartTime(pid); start != 0) record += " " + std::to_string(start);
  WriteWhole(File("pid"), record + "\n", 0600, nullptr);
}

Status StateFolder::LiveStatus() const {
  Status s = ReadStatus();
  // A stopped service needs no process, and returning here keeps its recorded exit code.
  if (s.state == State::kStopped) return s;
  const int pid = ReadPid();
  // Without a usable pid this is false, so the pid must be recorded before a state such as
  // start-pending can be seen here.
  bool alive = ProcessAlive(pid);
  if (alive) {
    const uint64_t recorded = RecordedStart(ReadWhole(File("pid")));
    const uint64_t now = StartTime(pid);
    // Only two known and different times show that the pid was reused: recorded 5000 against 90000
    // now means another process, while a 0 on either side proves nothing.
    if (recorded != 0 && now != 0 && recorded != now) alive = false;
  }
  // The whole status is reset, so the accepted requests and exit code of the dead process go too.
  if (!alive) s = Status{};
  return s;
}

bool ProcessAlive(int pid) {
  // To kill, zero and negative numbers mean process groups, not one process.
  if (pid <= 0) return false;
  // Signal 0 only tests for existence. A refusal for lack of permission still means that the
  // process exists, so ESRCH alone counts as gone.
  if (::kill(pid, 0) != 0 && errno == ESRCH) return false;
  // A zombie (killed, not yet reaped by its parent) no longer runs.
  const std::string stat = ReadWhole("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return true;  // it exists; /proc tells no more
  // Two past the parenthesis is the state letter: in "123 (agent) S 1" it lands on S.
  const size_t st = close + 2;
  return st < stat.size() && stat[st] != 'Z' && stat[st] != 'X';
}

std::string_view StateName(State s) noexcept {
  switch (s) {
    case State::kStopped:
      return "stopped";
    case State::kStartPending:
      return "start-pending";
    case State::kStopPending:
      return "stop-pending";
    case State::kRunning:
      return "running";
    case State::kContinuePending:
      return "continue-pending";
    case State::kPausePending:
      return "pause-pending";
    case State::kPaused:
      return "paused";
  }
  // Reached only by a value outside the enum. The switch has no default, so compilers can warn
  // when a new state lacks a name.
  return "unknown";
}

}  // namespace vondle::scm

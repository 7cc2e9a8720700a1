/*
 * Runs services under systemd by writing a unit file and calling systemctl, with a state folder
 * holding the environment file that the unit names. Create makes the folder, then the unit, then
 * reloads and enables, and takes the earlier steps back when a later one fails. A service counts
 * as installed when its unit file exists, which the other operations check first through Open.
 * Start and Control also ask Query before acting, and the state they see is systemd's, not the one
 * in the state folder.
 */
#include "platform/scm/systemd_manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "commonlib/util/gofmt/gofmt.h"
#include "commonlib/util/stringutil/stringutil.h"
#include "platform/scm/state_folder.h"

namespace vondle::scm {
namespace {

// One argument of ExecStart=: specifiers and variables made literal, quoted
// when it holds anything but plain characters.
std::string ExecArg(std::string_view a) {
  std::string body;
  // An empty argument must be written as "" or it would vanish from the command line.
  bool quote = a.empty();
  for (char c : a) {
    // Doubling needs no quotes by itself; the space is what adds them: 50% off becomes "50%% off".
    if (c == '%') {
      body += "%%";
    } else if (c == '$') {
      body += "$$";
    } else if (c == '\\' || c == '"') {
      body += '\\';
      body += c;
      quote = true;
    } else if (c == '\n' || c == '\r' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      // A raw line end would end ExecStart= and start a directive of its
      // own; the escape is turned back into the byte by systemd.
      static constexpr char kHex[] = "0123456789abcdef";
      const auto u = static_cast<unsigned char>(c);
      // Other control bytes become two hex digits: 0x1b splits into 1 and 11, giving \x1b.
      body += c == '\n'   ? "\\n"
              : c == '\r' ? "\\r"
                          : std::string{'\\', 'x', kHex[u >> 4], kHex[u & 15]};
      quote = true;
    } else {
      // A blank would split the argument, an apostrophe could open a quotation, and a lone
      // semicolon separates commands.
      if (c == ' ' || c == '\t' || c == '\'' || c == ';') quote = true;
      body += c;
    }
  }
  return quote ? "\"" + body + "\"" : body;
}

// A path setting: specifiers made literal, no quoting (systemd takes the
// rest of the line).
std::string PathValue(std::string_view v) {
  std::string out;
  for (char c : v) {
    // A line end would finish the setting and turn the rest of the path into a line of its own.
    if (c == '\n' || c == '\r') continue;
    out += c;
    if (c == '%') out += '%';
  }
  return out;
}

// A value of Environment= or Description= on one line.
std::string OneLine(std::string_view v) {
  std::string out;
  for (char c : v) {
    out += (c == '\n' || c == '\r') ? ' ' : c;
    if (c == '%') out += '%';
  }
  return out;
}

}  // namespace

// Gives a file name that maps back to one service name. A slash becomes '-', so a real '-' has to
// be escaped: "a/b" gives "a-b.service" and "a-b" gives "a\x2db.service". A dot stands except in
// first place, where it would make a hidden file.
std::string SystemdUnitName(std::string_view name) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == ':' || c == '_' || (c == '.' && i > 0);
    if (c == '/') {
      out += '-';
    } else if (plain) {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out + ".service";
}

std::string SystemdUnitText(const ServiceConfig& config, std::string_view env_file,
                            std::string_view work_dir) {
  std::string exec = ExecArg(config.exe_path);
  for (const std::string& a : config.args) exec += " " + ExecArg(a);
  std::string svc_var = "VONDLE_SERVICE_NAME=" + OneLine(config.name);
  std::string t;
  t += "[Unit]\n";
  t += "Description=" +
       OneLine(config.description.empty() ? config.display_name : config.description) + "\n";
  t += "After=network-online.target\n";
  t += "Wants=network-online.target\n\n";
  t += "[Service]\n";
  // With this type systemd counts the unit as active once the process is launched, so Query can
  // say running before the service has reported anything itself.
  t += "Type=simple\n";
  // The leading '-' lets the unit start even when the environment file is missing.
  t += "EnvironmentFile=-" + PathValue(env_file) + "\n";
  std::string quoted = "\"";
  for (char c : OneLine(svc_var)) {
    if (c == '\\' || c == '"') quoted += '\\';
    quoted += c;
  }
  t += "Environment=" + quoted + "\"\n";
  t += "Environment=VONDLE_SERVICE_MANAGER=systemd\n";
  // Left out when the folder is unknown, so systemd's default applies.
  if (!work_dir.empty()) t += "WorkingDirectory=" + PathValue(work_dir) + "\n";
  t += "ExecStart=" + exec + "\n";
  t += "KillSignal=SIGTERM\n";
  // After SIGTERM the service has 15 seconds to end before systemd kills it.
  t += "TimeoutStopSec=15\n";
  t += "Restart=no\n\n";
  t += "[Install]\n";
  t += "WantedBy=multi-user.target\n";
  return t;
}

SystemdServiceManager::SystemdServiceManager(SystemdOptions options,
                                             const process::ChildRunner& runner)
    : options_(std::move(options)), runner_(runner) {}

std::string SystemdServiceManager::UnitPath(std::string_view name) const {
  return options_.unit_dir + "/" + SystemdUnitName(name);
}

// Runs systemctl and turns the outcome into a text, empty on success. The checks go from not
// started through timed out to failed, since an exit status means something only for a program
// that ran to its end. The output is handed over even when the call fails.
std::string SystemdServiceManager::Systemctl(const std::vector<std::string>& args,
                                             std::string* output) const {
  process::RunRequest req;
  req.argv.push_back(options_.systemctl);
  req.argv.insert(req.argv.end(), args.begin(), args.end());
  // The request carries its own small environment; LANG=C keeps the messages untranslated in the
  // error texts.
  req.envp = {"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C"};
  req.time_limit = std::chrono::milliseconds(30000);
  const process::RunResult r = runner_.Run(req);
  if (output) *output = r.output;
  std::string cmd = "systemctl";
  for (const std::string& a : args) cmd += " " + a;
  if (!r.started) return gofmt::Sprintf("%s: %s", cmd, r.error);
  if (r.timed_out) return gofmt::Sprintf("%s: timed out", cmd);
  if (!r.Ok()) {
    std::string out = r.output;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    // A process ended by a signal has no exit status of its own, so this comes first.
    if (r.term_signal != 0) return gofmt::Sprintf("%s: signal %d", cmd, r.term_signal);
    return gofmt::Sprintf("%s: exit status %d: %s", cmd, r.exit_code, out);
  }
  return {};
}

std::string SystemdServiceManager::Open(std::string_view name) const {
  struct stat st {};
  return ::stat(UnitPath(name).c_str(), &st) == 0 ? std::string() : std::string(kErrNotInstalled);
}

std::string SystemdServiceManager::Create(const ServiceConfig& config) const {
  // An early answer only: between this check and the writes another install may get in, which
  // mkdir in Make and O_EXCL below then settle.
  if (Open(config.name).empty()) return std::string(kErrExists);
  StateFolder folder(options_.state_root, config.name);
  char cwd[4096];
  // The installing process's current folder becomes the service's working folder. If it cannot be
  // found, the text is empty and the unit gets no WorkingDirectory line.
  const std::string dir = ::getcwd(cwd, sizeof cwd) != nullptr ? std::string(cwd) : std::string();
  std::string err = folder.Make(config, dir);
  if (!err.empty()) return err;
  const std::string unit = UnitPath(config.name);
  const std::string text = SystemdUnitText(config, folder.File("environment"), dir);
  const int fd = ::open(unit.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) {
    // Saved first because removing the folder may change errno.
    const int e = errno;
    folder.Remove();
    return e == EEXIST ? std::string(kErrExists)
                       : gofmt::Sprintf("open %s: %s", unit, std::strerror(e));
  }
  const ssize_t n = ::write(fd, text.data(), text.size());
  ::close(fd);
  // Part of a unit file could still be read as a valid unit, so an incomplete write undoes the
  // install.
  if (n != static_cast<ssize_t>(text.size())) {
    ::unlink(unit.c_str());
    folder.Remove();
    return gofmt::Sprintf("write %s: short write", unit);
  }
  // The reload makes systemd read the new file before the unit is enabled.
  err = Systemctl({"daemon-reload"}, nullptr);
  if (err.empty()) err = Systemctl({"enable", SystemdUnitName(config.name)}, nullptr);
  if (!err.empty()) {
    ::unlink(unit.c_str());
    folder.Remove();
    // Makes systemd forget the deleted unit. The result is dropped so that the first error is the
    // one returned.
    Systemctl({"daemon-reload"}, nullptr);
  }
  return err;
}

std::string SystemdServiceManager::Delete(std::string_view name) const {
  std::string err = Open(name);
  if (!err.empty()) return err;
  // Disabling comes while the unit file still exists, because systemctl reads its [Install]
  // section to find the links to remove. If it fails, the unit and the state folder are left in
  // place.
  err = Systemctl({"disable", SystemdUnitName(name)}, nullptr);
  if (!err.empty()) return err;
  const std::string unit = UnitPath(name);
  // A file that has vanished since the check counts as removed.
  if (::unlink(unit.c_str()) != 0 && errno != ENOENT) {
    return gofmt::Sprintf("remove %s: %s", unit, std::strerror(errno));
  }
  StateFolder folder(options_.state_root, name);
  if (folder.Exists()) folder.Remove();
  return Systemctl({"daemon-reload"}, nullptr);
}

std::string SystemdServiceManager::Start(std::string_view name) const {
  std::string err = Open(name);
  if (!err.empty()) return err;
  Status s;
  err = Query(name, &s);
  if (!err.empty()) return err;
  // Pending states are refused too, so a service that is still stopping cannot be started yet.
  if (s.state != State::kStopped) return std::string(kErrAlreadyRunning);
  // With --no-block success means that the job was queued; whether the program comes up shows only
  // in a later Query.
  return Systemctl({"start", "--no-block", SystemdUnitName(name)}, nullptr);
}

std::string SystemdServiceManager::Control(std::string_view name, Cmd cmd, Status* status) const {
  std::string err = Open(name);
  if (!err.empty()) return err;
  Status now;
  err = Query(name, &now);
  if (!err.empty()) return err;
  // This check comes before the one for unsupported requests, so pausing a stopped service reports
  // that it has not been started.
  if (now.state == State::kStopped) return std::string(kErrNotActive);
  if (cmd == Cmd::kPause || cmd == Cmd::kContinue) return std::string(kErrInvalidControl);
  if (cmd == Cmd::kStop || cmd == Cmd::kShutdown) {
    err = Systemctl({"stop", "--no-block", SystemdUnitName(name)}, nullptr);
    if (!err.empty()) return err;
    // The stop was only queued, so the status may still be running or stop-pending; a caller that
    // needs the end must query again.
    return Query(name, status);
  }
  // Interrogate sends nothing to the service and answers with the state just read.
  if (status) *status = now;
  return {};
}

std::string SystemdServiceManager::Query(std::string_view name, Status* status) const {
  std::string err = Open(name);
  if (!err.empty()) return err;
  std::string out;
  // Unlike is-active, show also succeeds for a unit that is not running, so an error here means
  // that the question itself failed.
  err = Systemctl({"show", "--property=ActiveState", "--value", SystemdUnitName(name)}, &out);
  if (!err.empty()) return err;
  const std::string state = stringutil::TrimEmpty(out);
  // The initial stopped state covers "inactive", "failed" and any text not named below. The exit
  // code stays 0 because only ActiveState is asked for.
  Status s;
  if (state == "active" || state == "reloading") {
    s.state = State::kRunning;
    // Pause is not among the accepted requests, in line with Control refusing it.
    s.accepts = kAcceptStop | kAcceptShutdown;
  } else if (state == "activating") {
    s.state = State::kStartPending;
  } else if (state == "deactivating") {
    s.state = State::kStopPending;
  }
  if (status) *status = s;
  return {};
}

}  // namespace vondle::scm

/*
 * Writes service events to syslog and, when a folder is configured, to an append-only text file,
 * and keeps event-source registrations as small files. Open decides once where events go and hands
 * the descriptor to a LinuxLog, whose Info and Error both end in Write. Registration works on the
 * file system alone and is not consulted by Open, so neither has to come before the other.
 * Failures come back as text, with an empty string for success.
 */
#include "platform/eventlog/event_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

#include "commonlib/util/envutil/envutil.h"
#include "commonlib/util/gofmt/gofmt.h"
#include "platform/scm/state_folder.h"

namespace vondle::eventlog {
namespace {

std::string UtcNow() {
  const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Owns fd_, where -1 means syslog only. Close sets it back to -1, so the destructor can follow an
// explicit Close without closing the number twice.
class LinuxLog final : public Log {
 public:
  LinuxLog(std::string source, int fd) : source_(std::move(source)), fd_(fd) {}
  ~LinuxLog() override { Close(); }

  std::string Info(uint32_t eid, std::string_view msg) override {
    return Write(LOG_INFO, "info", eid, msg);
  }
  std::string Error(uint32_t eid, std::string_view msg) override {
    return Write(LOG_ERR, "error", eid, msg);
  }
  void Close() override {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  // Syslog gets the event first, so it is sent there even when the file write fails. Source
  // "agent", id 7 and text "up" give "agent.info(7): up".
  std::string Write(int prio, std::string_view kind, uint32_t eid, std::string_view msg) {
    const std::string body = gofmt::Sprintf("%s.%s(%d): %s", source_, kind, eid, msg);
    ::syslog(LOG_DAEMON | prio, "%s", body.c_str());
    if (fd_ < 0) return {};
    const std::string line = UtcNow() + " " + body + "\n";
    ssize_t n;
    do {
      n = ::write(fd_, line.data(), line.size());
    } while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(line.size())) {
      // A short write sets no errno, so EIO is reported for it.
      return gofmt::Sprintf("write event log: %s", std::strerror(n < 0 ? errno : EIO));
    }
    return {};
  }

  std::string source_;
  int fd_;
};

}  // namespace

std::string SourcePath(const std::string& root, std::string_view source) {
  return root + "/.eventlog/" + scm::EscapeName(source);
}

std::string InstallAsEventCreate(const std::string& root, std::string_view source,
                                 uint32_t types_supported) {
  if (source.empty()) return "event source name is empty";
  const std::string dir = root + "/.eventlog";
  // An existing folder is fine, as sources share it. Only one level is made, so the parent of root
  // must exist.
  if (::mkdir(root.c_str(), 0755) != 0 && errno != EEXIST) {
    return gofmt::Sprintf("mkdir %s: %s", root, std::strerror(errno));
  }
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    return gofmt::Sprintf("mkdir %s: %s", dir, std::strerror(errno));
  }
  const std::string path = SourcePath(root, source);
  // O_EXCL makes the check and the creation one step, so of two installs at once only one
  // succeeds.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) {
    if (errno == EEXIST) return path + " registry key already exists";
    return gofmt::Sprintf("open %s: %s", path, std::strerror(errno));
  }
  const std::string text = gofmt::Sprintf(
      "CustomSource=1\nEventMessageFile=%%SystemRoot%%\\System32\\EventCreate.exe\n"
      "TypesSupported=%d\n",
      types_supported);
  const ssize_t n = ::write(fd, text.data(), text.size());
  ::close(fd);
  // A partial file is removed, or the next install would report an existing key.
  if (n != static_cast<ssize_t>(text.size())) {
    ::unlink(path.c_str());
    return gofmt::Sprintf("write %s: short write", path);
  }
  return {};
}

std::string Remove(const std::string& root, std::string_view source) {
  const std::string path = SourcePath(root, source);
  if (::unlink(path.c_str()) != 0) {
    return gofmt::Sprintf("remove %s: %s", path, std::strerror(errno));
  }
  return {};
}

std::unique_ptr<Log> Open(std::string_view source, std::string* error) {
  int fd = -1;
  const std::string dir = envutil::Getenv("VONDLE_EVENTLOG_DIR");
  if (!dir.empty()) {
    const std::string path = dir + "/" + scm::EscapeName(source) + ".log";
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
    if (fd < 0) {
      if (error) *error = gofmt::Sprintf("open %s: %s", path, std::strerror(errno));
      return nullptr;
    }
  }
  return std::make_unique<LinuxLog>(std::string(source), fd);
}

}  // namespace vondle::eventlog

/*
 * Builds a throwaway agent home on disk, points the process environment at it and undoes both
 * afterwards. The constructor makes the folder, clears the variables that could interfere and sets
 * VONDLE_HOME. Set and Unset record the previous value before each change, and the destructor
 * replays that record backwards before deleting the folder. The configuration file can be
 * rewritten in place or replaced by a rename, with a chosen modification second, so a test can
 * present different kinds of change to a reload. Failed writes and renames throw, while removals
 * ignore errors.
 */
#include "tests/support/app/config_env.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "app/agent/config/key_table.h"
#include "commonlib/util/envutil/envutil.h"
#include "commonlib/util/stringutil/stringutil.h"

namespace vondle::testing {

namespace {

// Environment names are case-sensitive on Linux, so the lower-case and dotted names need entries
// of their own. Add any new variable that moves the home or stands in for a key, or a developer's
// own value could reach the tests.
constexpr const char* kMovedByTests[] = {"VONDLE_HOME",
                                         "VONDLE_DOTNET_HOME",
                                         "VONDLE_PHP_HOME",
                                         "VONDLE_CONFIG_HOME",
                                         "VONDLE_CONFIG",
                                         "VONDLE_PHP_CONFIG_HOME",
                                         "VONDLE_PHP_CONFIG",
                                         "VONDLE_APP_TYPE",
                                         "VONDLE_ACCESSKEY",
                                         "VONDLE_LICENSE",
                                         "VONDLE_OBJECT_NAME",
                                         "VONDLE_NAME",
                                         "VONDLE_ONAME",
                                         "VONDLE_OKIND",
                                         "VONDLE_ONODE",
                                         "VONDLE_SERVER_HOST",
                                         "VONDLE_SERVER_PORT",
                                         "VONDLE_NET_IPC_PORT",
                                         "VONDLE_NET_UDP_PORT",
                                         "VONDLE_OTEL_GRPC_SERVER_PORT",
                                         "VONDLE_USE_ENV_FIRST",
                                         "VONDLE_LLM_ACCESSKEY",
                                         "VONDLE_LLM_LICENSE",
                                         "VONDLE_LLM_SERVER_HOST",
                                         "VONDLE_LLM_NET_UDP_PORT",
                                         "POD_NAME",
                                         "PODNAME",
                                         "OKIND",
                                         "NODE_NAME",
                                         "NODE_IP",
                                         "NODEJS_PARENT_APP_PID",
                                         "log_stdout_enabled",
                                         "vondle.home"};

// O_TRUNC empties an existing file but keeps its inode. An empty text skips the loop and leaves an
// empty file.
void WriteFile(const std::string& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("open " + path);
  size_t done = 0;
  while (done < text.size()) {
    // write may take fewer bytes than asked, so each round continues from done.
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) {
      ::close(fd);
      throw std::runtime_error("write " + path);
    }
    done += static_cast<size_t>(n);
  }
  ::close(fd);
}

void SetMtime(const std::string& path, int64_t sec) {
  // Nanoseconds vary, the second does not: what a second touch does.
  static long nsec = 1000;
  // Starting from 1000, the first call stores 8919 and the second 16838. The modulus keeps the
  // value below one second, as utimensat requires.
  nsec = (nsec + 7919) % 999999999;
  struct timespec ts[2];
  ts[0].tv_sec = static_cast<time_t>(sec);
  ts[0].tv_nsec = nsec;
  ts[1] = ts[0];
  if (::utimensat(AT_FDCWD, path.c_str(), ts, 0) != 0) throw std::runtime_error("utimensat");
}

// Works depth first, because rmdir removes a folder only once it is empty.
void RemoveTree(const std::string& dir) {
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      const std::string n = e->d_name;
      if (n == "." || n == "..") continue;
      const std::string p = dir + "/" + n;
      struct stat st {};
      // lstat does not follow links: a link to a folder is unlinked itself, and whatever it points
      // to outside the tree is left alone.
      if (::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        RemoveTree(p);
      } else {
        ::unlink(p.c_str());
      }
    }
    ::closedir(d);
  }
  ::rmdir(dir.c_str());
}

}  // namespace

ConfigEnv::ConfigEnv() {
  std::string base = "/tmp";
  if (auto t = envutil::LookupEnv("TMPDIR"); t && !t->empty()) base = *t;
  std::string templ = base + "/vondle_config_XXXXXX";
  // mkdtemp overwrites the X characters in place, so templ must be writable and holds the real
  // folder name afterwards.
  if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp");
  dir_ = templ;
  // Clear first, set after: VONDLE_HOME is itself in the table, so the reverse order would erase
  // the new home.
  for (const char* n : kMovedByTests) Unset(n);
  Set("VONDLE_HOME", dir_);
}

ConfigEnv::~ConfigEnv() {
  // Newest first, because a name can be recorded more than once. If VONDLE_HOME was /a, the record
  // holds "/a" and then "unset"; going backwards unsets it and then restores /a, while going
  // forwards would leave it unset.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) {
      envutil::Setenv(it->first, *it->second);
    } else {
      envutil::Unsetenv(it->first);
    }
  }
  RemoveTree(dir_);
}

void ConfigEnv::Set(std::string_view name, std::string_view value) {
  // Read before the change. An empty optional means the variable did not exist, which is kept
  // apart from an existing empty value.
  saved_.emplace_back(std::string(name), envutil::LookupEnv(name));
  envutil::Setenv(name, value);
}

void ConfigEnv::Unset(std::string_view name) {
  saved_.emplace_back(std::string(name), envutil::LookupEnv(name));
  envutil::Unsetenv(name);
}

void ConfigEnv::ClearKeyVariables() {
  for (const auto& [name, value] : envutil::Environ()) {
    for (const agentconfig::KeyRow& k : agentconfig::KeyTable()) {
      // The comparison ignores case, but the variable is unset under its own spelling. One match
      // is enough; going on could record the same name again.
      if (stringutil::EqualsIgnoreCase(name, k.key)) {
        Unset(name);
        break;
      }
    }
  }
}

void ConfigEnv::WriteConf(std::string_view text, std::optional<int64_t> mtime_sec) {
  WriteFile(ConfPath(), text);
  // Set after the write, since writing would move the time again.
  if (mtime_sec) SetMtime(ConfPath(), *mtime_sec);
}

void ConfigEnv::ReplaceConf(std::string_view text, std::optional<int64_t> mtime_sec) {
  // The temporary name lies in the same folder, so the rename stays within one file system and
  // swaps the file in one step. The time is set beforehand, so the new file appears with it
  // already in place.
  const std::string tmp = dir_ + "/.replace.tmp";
  WriteFile(tmp, text);
  if (mtime_sec) SetMtime(tmp, *mtime_sec);
  if (::rename(tmp.c_str(), ConfPath().c_str()) != 0) throw std::runtime_error("rename");
}

void ConfigEnv::RemoveConf() { ::unlink(ConfPath().c_str()); }

// A missing file reads as an empty string; use Files to tell the two apart.
std::string ConfigEnv::ReadConf() const {
  std::ifstream in(ConfPath(), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> ConfigEnv::Files() const {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir_.c_str())) {
    while (dirent* e = ::readdir(d)) {
      const std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    ::closedir(d);
  }
  // readdir gives no defined order; sorting lets tests compare whole lists.
  std::sort(out.begin(), out.end());
  return out;
}

agentconfig::StoreOptions ConfigEnv::Options(std::vector<std::string> args,
                                             const dateutil::Clock* clock,
                                             conf::ObserverRegistry* observers) const {
  agentconfig::StoreOptions o;
  o.args = std::move(args);
  // clock and observers are handed on as plain pointers, null by default, and no ownership is
  // taken here.
  o.clock = clock;
  o.observers = observers;
  // The log callbacks are set to functions that do nothing, so calling them has no effect on a
  // logger.
  o.log.set_log_id = [](std::string_view) {};
  o.log.settings = [](const agentconfig::Config&) {};
  o.log.shutdown = [] {};
  return o;
}

// Gives -1 when the file cannot be examined. Fractions are dropped, so two SetMtime calls with the
// same second compare equal here.
int64_t MtimeSec(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int64_t>(st.st_mtim.tv_sec);
}

}  // namespace vondle::testing

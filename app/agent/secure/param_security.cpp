#include "app/agent/secure/param_security.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include <openssl/crypto.h>

#include "app/agent/config/config.h"
#include "app/util/logutil/logutil.h"
#include "commonlib/util/hash/hash.h"
#include "commonlib/util/stringutil/stringutil.h"

namespace vondle::secure {
namespace {

constexpr size_t kParamKeyTextMax = 512;
// A key file is a line or two; anything past this is not read.
constexpr size_t kSecurityFileMax = 1 << 20;

std::string Join(std::string_view dir, std::string_view name) {
  std::string p(dir);
  if (!p.empty() && p.back() != '/') p += '/';
  p.append(name);
  return p;
}

// An fd closed on every path.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Up to `max` bytes of an open file; false with `err` on a read error.
bool ReadUpTo(int fd, size_t max, std::string* out, int* err) {
  out->clear();
  char buf[4096];
  while (out->size() < max) {
    const size_t want = std::min(sizeof buf, max - out->size());
    const ssize_t r = ::read(fd, buf, want);
    if (r > 0) {
      out->append(buf, static_cast<size_t>(r));
      continue;
    }
    if (r == 0) return true;
    if (errno == EINTR) continue;
    *err = errno;
    return false;
  }
  return true;
}

// Opens a key file for reading. O_NONBLOCK keeps the open of a FIFO from
// waiting for a writer, and anything but a regular file is refused (EINVAL),
// so a FIFO or device planted in the home never holds a reload.
int OpenRegularForRead(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const int e = S_ISREG(st.st_mode) ? errno : EINVAL;
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

bool WriteAll(int fd, std::string_view data, int* err) {
  while (!data.empty()) {
    const ssize_t r = ::write(fd, data.data(), data.size());
    if (r >= 0) {
      data.remove_prefix(static_cast<size_t>(r));
      continue;
    }
    if (errno == EINTR) continue;
    *err = errno;
    return false;
  }
  return true;
}

void Wipe(std::string& s) noexcept {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
}

// The value of the last `paramkey` entry of a properties text, trimmed;
// false when there is none. Lines are "key = value"; blank lines and lines
// that begin with "#" or "!" are skipped.
bool FindParamKey(std::string_view text, std::string* value) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  bool found = false;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    line = stringutil::TrimEmptyView(line);
    if (line.empty() || line[0] == '#' || line[0] == '!') continue;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    if (stringutil::TrimEmptyView(line.substr(0, eq)) != "paramkey") continue;
    Wipe(*value);
    value->assign(stringutil::TrimEmptyView(line.substr(eq + 1)));
    found = true;
  }
  return found;
}

}  // namespace

ParamKey::~ParamKey() { Wipe(key); }

ParamSecurity::ParamSecurity(ParamSecurityOptions options)
    : security_path_(Join(options.home, SECURITY_FILE)),
      paramkey_path_(Join(options.home, PARAMKEY_FILE)),
      key_(std::make_shared<const ParamKey>(std::string(DEFAULT_KEY), hash::HashStr(DEFAULT_KEY))) {
}

std::shared_ptr<const ParamKey> ParamSecurity::Key() const noexcept {
  std::lock_guard lock(key_mu_);
  return key_;
}

std::span<uint8_t> ParamSecurity::Encrypt(std::span<uint8_t> b, uint8_t& check) const noexcept {
  const std::shared_ptr<const ParamKey> k = Key();
  const auto* key = reinterpret_cast<const uint8_t*>(k->key.data());
  const size_t n = k->key.size();
  size_t j = 0;
  for (uint8_t& x : b) {
    check ^= x;
    x ^= key[j];
    if (++j == n) j = 0;
  }
  return b;
}

void ParamSecurity::Publish(std::string key) {
  // An empty key would leave Encrypt no byte to use.
  if (key.empty()) key.assign(DEFAULT_KEY);
  const int32_t h = hash::HashStr(key);
  auto next = std::make_shared<const ParamKey>(std::move(key), h);
  std::shared_ptr<const ParamKey> old;
  {
    std::lock_guard lock(key_mu_);
    old = std::exchange(key_, std::move(next));
  }
  // `old` is released outside the lock; its last holder wipes it.
}

void ParamSecurity::Reload() noexcept {
  try {
    std::lock_guard lock(reload_mu_);
    ReloadLocked();
  } catch (const std::exception& e) {
    logutil::Println("KX1000", " Recover ", e.what());
  } catch (...) {
    logutil::Println("KX1000", " Recover ", "unknown fault");
  }
}

bool ParamSecurity::ReadParamKeyText(std::string* key) const {
  const Fd fd(OpenRegularForRead(paramkey_path_.c_str()));
  if (fd.get() < 0) {
    if (errno != ENOENT) {
      logutil::Println("KX1003", " Read File Error ", paramkey_path_, ": ", std::strerror(errno));
    }
    return false;
  }
  std::string text;
  int err = 0;
  if (!ReadUpTo(fd.get(), kParamKeyTextMax, &text, &err) || text.empty()) {
    logutil::Println("KX1003", " Read File Error ", paramkey_path_, ": ",
                     text.empty() && err == 0 ? "EOF" : std::strerror(err));
    Wipe(text);
    return false;
  }
  if (text.size() < 4) {
    key->assign(DEFAULT_KEY);
  } else {
    key->assign(stringutil::TrimEmptyView(text));
    if (key->empty()) {
      logutil::Println("KX1002", "blank key in ", paramkey_path_, ", the default key is used");
      key->assign(DEFAULT_KEY);
    }
  }
  Wipe(text);
  return true;
}

bool ParamSecurity::CreateSecurityFile(std::string_view key) const {
  const Fd fd(::open(security_path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (fd.get() < 0) {
    // Another writer got there first: its file is loaded below.
    if (errno == EEXIST) return true;
    logutil::Println("KX1004", " Create File Error ", security_path_, ": ", std::strerror(errno));
    return false;
  }
  std::string line = "paramkey = ";
  line.append(key);
  line += '\n';
  int err = 0;
  const bool ok = WriteAll(fd.get(), line, &err);
  Wipe(line);
  if (!ok) {
    logutil::Println("KX1005", " Write File security.conf Error ", std::strerror(err));
    // A half-written file would be taken for the user's; the next Reload
    // makes it again.
    ::unlink(security_path_.c_str());
    return false;
  }
  return true;
}

bool ParamSecurity::LoadSecurityFile() {
  const Fd fd(OpenRegularForRead(security_path_.c_str()));
  std::string text;
  int err = 0;
  if (fd.get() < 0) err = errno;
  if (fd.get() < 0 || !ReadUpTo(fd.get(), kSecurityFileMax, &text, &err)) {
    logutil::Println("KX1001", "load security.conf error ", std::strerror(err));
    Wipe(text);
    return false;
  }
  std::string key;
  if (!FindParamKey(text, &key)) {
    key.assign(DEFAULT_KEY);
  } else if (key.empty()) {
    logutil::Println("KX1002", "blank paramkey in ", security_path_, ", the default key is used");
    key.assign(DEFAULT_KEY);
  }
  Wipe(text);
  Publish(std::move(key));
  return true;
}

void ParamSecurity::ReloadLocked() {
  struct stat st {};
  if (::stat(security_path_.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      logutil::Println("KX1001", "load security.conf error ", std::strerror(errno));
      return;
    }
    std::string key;
    if (!ReadParamKeyText(&key)) key.assign(DEFAULT_KEY);
    const bool created = CreateSecurityFile(key);
    Publish(std::move(key));
    if (!created) return;
    if (::stat(security_path_.c_str(), &st) != 0) {
      logutil::Println("KX1001", "load security.conf error ", std::strerror(errno));
      return;
    }
  }
  const Stamp now{static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                  static_cast<int64_t>(st.st_size), static_cast<uint64_t>(st.st_dev),
                  static_cast<uint64_t>(st.st_ino)};
  if (loaded_ && now == last_) return;
  // The stamp is kept only after a good load, so a read error is retried.
  if (LoadSecurityFile()) {
    last_ = now;
    loaded_ = true;
  }
}

ParamSecurity& GetParamSecurity() {
  // Never destroyed: the tracer's threads read the key to the end.
  static ParamSecurity* ps = new ParamSecurity(ParamSecurityOptions{agentconfig::GetVondleHome()});
  return *ps;
}

}  // namespace vondle::secure

/*
 * Turns a shared-memory name into a read-write mapping, of an object already there or of one
 * created here. Open keeps a fixed order: get the descriptor, give a new object its mode and
 * group, vet an object it did not create, settle the size, then map. The pointer and size are
 * stored only after mmap succeeds, so a failed Open leaves the object closed. ResolveGroup can
 * supply the group id that ShmAccess carries, and UnlinkShm removes a name without touching
 * existing mappings.
 */
#include "platform/shm/shm_object.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

namespace vondle::shm {

namespace {

std::string Errno(const char* call, const std::string& name, int err) {
  return std::string(call) + " " + name + ": " + std::strerror(err);
}

std::string Octal(mode_t m) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(m & 07777));
  return buf;
}

// errno is left as the last call set it, so a caller must read it before making any other call.
template <class F>
int RetryEintr(F f) {
  int r;
  do {
    r = f();
  } while (r < 0 && errno == EINTR);
  return r;
}

// Closes a descriptor on every path.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::optional<gid_t> ResolveGroup(const std::string& group, std::string& error) {
  // Cleared first, so that nullopt with an empty text means no group was asked for, while nullopt
  // with a text is a failure.
  error.clear();
  if (group.empty()) return std::nullopt;
  bool digits = true;
  for (char c : group) digits = digits && c >= '0' && c <= '9';
  // Nine digits at most, so 999999999 still fits gid_t and stoul cannot throw; a ten-digit text is
  // looked up as a name.
  if (digits && group.size() <= 9) return static_cast<gid_t>(std::stoul(group));
  std::vector<char> buf(16384);
  struct group gr {};
  struct group* found = nullptr;
  const int rc = ::getgrnam_r(group.c_str(), &gr, buf.data(), buf.size(), &found);
  if (rc != 0 || found == nullptr) {
    error = "shm_group " + group + ": " + (rc != 0 ? std::strerror(rc) : "no such group");
    return std::nullopt;
  }
  return found->gr_gid;
}

ShmObject::ShmObject(ShmObject&& o) noexcept
    : data_(std::exchange(o.data_, nullptr)),
      size_(std::exchange(o.size_, 0)),
      created_(o.created_),
      grown_(o.grown_) {}

ShmObject& ShmObject::operator=(ShmObject&& o) noexcept {
  if (this != &o) {
    // The old mapping goes first, since its pointer and size are about to be overwritten. The
    // self-move check keeps this from unmapping the very data being moved.
    Close();
    data_ = std::exchange(o.data_, nullptr);
    size_ = std::exchange(o.size_, 0);
    created_ = o.created_;
    grown_ = o.grown_;
  }
  return *this;
}

void ShmObject::Close() noexcept {
  if (data_ != nullptr) ::munmap(data_, size_);
  data_ = nullptr;
  size_ = 0;
}

std::string ShmObject::Open(const std::string& name, size_t size, const ShmAccess& access,
                            bool create) {
  Close();
  created_ = false;
  grown_ = false;
  const mode_t mode = access.mode & 0666;
  Fd fd;
  bool created = false;
  // A few rounds: the object may vanish between a failed create and the
  // open that follows it (another process unlinked it).
  for (int round = 0; round < 4 && fd.fd < 0; ++round) {
    fd.fd = RetryEintr([&] { return ::shm_open(name.c_str(), O_RDWR | O_NOFOLLOW, 0); });
    if (fd.fd >= 0) break;
    if (errno != ENOENT) return Errno("shm_open", name, errno);
    if (!create) return Errno("shm_open", name, ENOENT);
    fd.fd = RetryEintr(
        [&] { return ::shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, mode); });
    if (fd.fd >= 0) {
      created = true;
      break;
    }
    if (errno != EEXIST) return Errno("shm_open(O_CREAT)", name, errno);
  }
  if (fd.fd < 0) return Errno("shm_open", name, ENOENT);

  if (created) {
    // The umask narrowed the mode given to shm_open; the object gets the
    // configured one. What fails here is removed again: it is ours, and a
    // half-set object would be refused at every later open.
    std::string err;
    if (RetryEintr([&] { return ::fchmod(fd.fd, mode); }) != 0) {
      err = Errno("fchmod", name, errno);
    } else if (access.group && RetryEintr([&] {
                                 return ::fchown(fd.fd, static_cast<uid_t>(-1), *access.group);
                               }) != 0) {
      err = Errno("fchown", name, errno);
    }
    if (!err.empty()) {
      ::shm_unlink(name.c_str());
      return err;
    }
  }

  struct stat st {};
  // Read from the descriptor, so the checks below judge the object that gets mapped, even if the
  // name is reused meanwhile.
  if (RetryEintr([&] { return ::fstat(fd.fd, &st); }) != 0) return Errno("fstat", name, errno);
  if (!created) {
    if (!S_ISREG(st.st_mode)) return name + " is not a shared-memory object; left in place";
    const uid_t me = ::geteuid();
    if (st.st_uid != me && st.st_uid != 0) {
      return name + " is owned by uid " + std::to_string(st.st_uid) + ", not by this agent (uid " +
             std::to_string(me) + ") or root; left in place";
    }
    // Only the write bits of group and others count. With mode 0660 the tested bit is 0002, so an
    // object of 0666 is refused and one of 0664 passes; with mode 0666 nothing is tested.
    if ((st.st_mode & 0022 & ~mode) != 0) {
      return name + " has mode " + Octal(st.st_mode) + ", writable beyond shm_mode " + Octal(mode) +
             "; left in place";
    }
  }
  if (st.st_size == 0) {
    if (RetryEintr([&] { return ::ftruncate(fd.fd, static_cast<off_t>(size)); }) != 0) {
      return Errno("ftruncate", name, errno);
    }
    // A new object starts at size 0 too, so only a found one counts as grown.
    grown_ = !created;
  } else if (static_cast<uint64_t>(st.st_size) < size) {
    return "shm size " + std::to_string(st.st_size) + " < " + std::to_string(size) + " (" + name +
           ")";
  }
  // The mapping outlives the descriptor, which Fd closes on return.
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd.fd, 0);
  if (p == MAP_FAILED) return Errno("mmap", name, errno);
  data_ = static_cast<uint8_t*>(p);
  size_ = size;
  created_ = created;
  return "";
}

std::string UnlinkShm(const std::string& name) {
  if (::shm_unlink(name.c_str()) == 0 || errno == ENOENT) return "";
  return Errno("shm_unlink", name, errno);
}

}  // namespace vondle::shm

// One named POSIX shared-memory object, opened or created under the rules of
// contract.md and mapped read-write.
//
// Opening: shm_open with O_RDWR|O_NOFOLLOW. When the name is missing and
// creation is allowed: O_CREAT|O_EXCL (EEXIST: open again, another process
// won), then fchmod to the access mode (the umask does not apply) and, with
// a group, fchown to it. An object that exists already is checked before it
// is used: it must be a regular object owned by this process's effective
// uid or by root, and grant no write permission beyond the access mode;
// otherwise it is refused with a text that names it, and never unlinked.
// Sizes: 0 (its creator died before ftruncate) is grown to the size wanted;
// 0 < size < wanted is refused ("shm size N < wanted"): mapping it would give
// SIGBUS at the first access past its end; a larger object maps the size
// wanted.
//
// Every system call retries on EINTR. Errors are texts naming the object and
// the failed call.
//
// Thread safety: a ShmObject is used by one thread at a time.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace vondle::shm {

// Mode and group of objects this process creates, and the bound of what it
// accepts of objects it finds.
struct ShmAccess {
  mode_t mode = 0666;          // at most 0666
  std::optional<gid_t> group;  // chown the created objects to it
};

// The group id of a group name or decimal id; nullopt and an error text
// when there is no such group. An empty text is no group (nullopt, no error).
std::optional<gid_t> ResolveGroup(const std::string& group, std::string& error);

class ShmObject {
 public:
  ShmObject() = default;
  ~ShmObject() { Close(); }
  ShmObject(const ShmObject&) = delete;
  ShmObject& operator=(const ShmObject&) = delete;
  ShmObject(ShmObject&& o) noexcept;
  ShmObject& operator=(ShmObject&& o) noexcept;

  // Opens (or, with `create`, creates) `name` and maps `size` bytes of it.
  // "" on success, else the error text (nothing is left open). Closes what
  // this object held first.
  std::string Open(const std::string& name, size_t size, const ShmAccess& access, bool create);
  // Unmaps; the name stays.
  void Close() noexcept;

  bool IsOpen() const noexcept { return data_ != nullptr; }
  uint8_t* Data() const noexcept { return data_; }
  size_t Size() const noexcept { return size_; }
  // True when the last Open created the object, or grew one of size 0.
  bool Created() const noexcept { return created_; }
  bool Grown() const noexcept { return grown_; }

 private:
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  bool created_ = false;
  bool grown_ = false;
};

// shm_unlink; "" on success or when the name is already gone.
std::string UnlinkShm(const std::string& name);

}  // namespace vondle::shm

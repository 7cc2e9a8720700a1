// The shared block and its lock object for one key, opened together: what
// the agent and the extension side (and the test extension) both use.
//
// The agent opens with `create` and `initialise_lock`: it makes what is
// missing and initialises a lock object found without its magic. An
// extension opens only, and reports a lock object without the magic as an
// error (the agent will initialise it at its next pass).
//
// Thread safety: one thread at a time uses a SharedBlock; the lock it gives
// is for processes and threads alike.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "platform/shm/process_lock.h"
#include "platform/shm/shm_data.h"
#include "platform/shm/shm_object.h"

namespace vondle::shm {

struct BlockOpenOptions {
  ShmAccess access;
  bool create = true;           // create missing objects
  bool initialise_lock = true;  // initialise a lock object without the magic
};

// What an Open did, for the caller's log lines.
struct BlockOpenReport {
  std::string error;  // "" when both objects are open
  std::string data_name;
  std::string lock_name;
  bool data_created = false;
  bool lock_created = false;
  std::string lock_error;         // the lock object's own failure, when that was the one
  bool lock_initialised = false;  // this open initialised the mutex
};

class SharedBlock {
 public:
  SharedBlock() = default;
  SharedBlock(const SharedBlock&) = delete;
  SharedBlock& operator=(const SharedBlock&) = delete;

  // Opens both objects of `key`; on any failure neither stays open.
  BlockOpenReport Open(int64_t key, const BlockOpenOptions& options);
  void Close() noexcept;
  // Closes, unlinks both names (the caller owns them: the opens checked
  // that) and opens again with `options`.
  BlockOpenReport Recreate(int64_t key, const BlockOpenOptions& options);

  bool IsOpen() const noexcept { return data_.IsOpen() && lock_obj_.IsOpen(); }
  std::span<uint8_t> Bytes() const noexcept { return {data_.Data(), kShmDataSize}; }
  uint8_t* LockBytes() const noexcept { return lock_obj_.Data(); }
  // REQUIRES: IsOpen().
  ProcessLock Lock() const noexcept { return ProcessLock(lock_obj_.Data()); }

 private:
  ShmObject data_;
  ShmObject lock_obj_;
};

}  // namespace vondle::shm

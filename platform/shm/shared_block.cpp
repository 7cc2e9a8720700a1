/*
 * Brings up the data object, then the lock object, and collects the outcome in a BlockOpenReport.
 * Open touches the lock's memory only under BusGuarded, because another process can shrink it at
 * any time. Recreate removes both names and then goes through Open again.
 */
#include "platform/shm/shared_block.h"

#include <cstring>

#include "platform/shm/bus_guard.h"

namespace vondle::shm {

BlockOpenReport SharedBlock::Open(int64_t key, const BlockOpenOptions& options) {
  Close();
  BlockOpenReport r;
  r.data_name = ShmDataName(key);
  r.lock_name = ShmLockName(key);
  r.error = data_.Open(r.data_name, kShmDataSize, options.access, options.create);
  if (!r.error.empty()) return r;
  r.data_created = data_.Created();

  r.lock_error = lock_obj_.Open(r.lock_name, kLockObjectSize, options.access, options.create);
  if (r.lock_error.empty()) {
    r.lock_created = lock_obj_.Created();
    ProcessLock lock(lock_obj_.Data());
    // Someone may truncate the object between the size check and here.
    bool initialised = false;
    int rc = 0;
    // The results land in outer locals and the messages are built afterwards, since a jump out of
    // the guarded code skips destructors.
    const bool mapped = BusGuarded([&] {
      initialised = lock.Initialised();
      if (!initialised && options.initialise_lock) rc = lock.Initialise();
    });
    if (!mapped) {
      r.lock_error = r.lock_name + " was truncated while it was being opened";
    } else if (!initialised) {
      if (!options.initialise_lock) {
        r.lock_error = r.lock_name + " is not initialised yet";
      } else if (rc != 0) {
        r.lock_error = "pthread_mutex_init " + r.lock_name + ": " + std::strerror(rc);
      } else {
        // `initialised` keeps the state found before Initialise ran, so this marks a set-up done
        // by this call.
        r.lock_initialised = true;
      }
    }
  }
  if (!r.lock_error.empty()) {
    r.error = r.lock_error;
    Close();
  }
  return r;
}

void SharedBlock::Close() noexcept {
  data_.Close();
  lock_obj_.Close();
}

BlockOpenReport SharedBlock::Recreate(int64_t key, const BlockOpenOptions& options) {
  Close();
  BlockOpenReport r;
  std::string err = UnlinkShm(ShmDataName(key));
  // Runs even when the first unlink failed; the earlier error is the one reported.
  const std::string err2 = UnlinkShm(ShmLockName(key));
  if (err.empty()) err = err2;
  if (!err.empty()) {
    r.data_name = ShmDataName(key);
    r.lock_name = ShmLockName(key);
    r.error = err;
    return r;
  }
  return Open(key, options);
}

}  // namespace vondle::shm

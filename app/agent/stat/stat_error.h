// StatError: the per-period error table, one ErrorRec per (error class hash,
// service hash), sent as a StatErrorPack at each flush; the first occurrence
// of each key in a period may also send an ErrorSnapPack1 at once.
//
// Key: Composite64(class hash, service hash). Bound: evicting at 500, a
// fixed number (a new key in a full table removes the earliest).
//
// Snapshot sequence numbers are unique within the process: they start one
// above the agent clock (epoch ms) at the moment the table was made and
// rise by one per snapshot, across periods.
//
// Thread safety: as StatTranx. Texts are announced and snapshots built and
// sent outside the table's lock; which occurrence sends the snapshot is
// decided under it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/agent/data/sink.h"
#include "commonlib/io/bytes.h"
#include "commonlib/lang/pack/error_rec.h"
#include "commonlib/lang/step/step.h"
#include "commonlib/util/dateutil/clock.h"
#include "commonlib/util/hmap/long_key_linked_map.h"

namespace vondle::stat {

// The error handed to the error table.
struct ErrorThrowable {
  int32_t ErrorType = 0;
  std::string ErrorClassName;
  int64_t ErrorCode = 0;
  std::string ErrorMessage;
  std::vector<int32_t> ErrorStack;  // hashes of the stack lines
};

// The profile steps so far, as the caller holds them (owned or borrowed);
// serialised only when a snapshot is sent.
class ErrorSteps {
 public:
  ErrorSteps() = default;
  ErrorSteps(std::span<const step::StepPtr> steps) noexcept : owned_(steps) {}
  ErrorSteps(std::span<const step::Step* const> steps) noexcept : raw_(steps) {}
  ErrorSteps(const std::vector<step::StepPtr>& steps) noexcept : owned_(steps) {}
  ErrorSteps(const std::vector<const step::Step*>& steps) noexcept : raw_(steps) {}

  bool empty() const noexcept { return owned_.empty() && raw_.empty(); }
  io::Bytes ToBytes() const;

 private:
  std::span<const step::StepPtr> owned_;
  std::span<const step::Step* const> raw_;
};

class StatError {
 public:
  static constexpr int64_t kMaxKeys = 500;

  StatError(data::Sink& sink, const dateutil::Clock& clock);
  StatError(const StatError&) = delete;
  StatError& operator=(const StatError&) = delete;

  // Counts one error of the service. The trimmed message and the class name
  // are hashed and announced (text kind 5); the first occurrence of the key
  // in the period sends a snapshot when snap_on. Returns the error id,
  // Composite64(class hash, message hash); 0 after a fault (KX511).
  int64_t AddError(const ErrorThrowable& thr, std::string_view msg, int32_t service, bool snap_on,
                   ErrorSteps steps = {}, uint8_t append_type = 0, int32_t append_hash = 0);
  // Hashes and announces as AddError does; counts nothing.
  int64_t AddErrorHashOnly(const ErrorThrowable& thr, std::string_view msg);
  // Counts an SQL error: the record of (class, service) keeps the connection
  // hash as its message; a snapshot goes out at the key's first occurrence
  // when there are steps. `stack_on` is accepted and not used.
  void AddErrorSql(const ErrorThrowable& thr, int32_t dbc, int32_t service, ErrorSteps steps,
                   bool stack_on);
  // The next snapshot sequence number.
  int64_t NextErrorSnapSeq() noexcept;

  // Sends the period's records with Time = now and empties the table.
  // Faults propagate.
  void Send(int64_t now);
  void Clear();
  int64_t Size() const;

 private:
  using Store = hmap::LongKeyLinkedMap<std::shared_ptr<pack::ErrorRec>>;
  static std::shared_ptr<Store> NewStore();
  // The hash of the text, announced when not 0.
  int32_t Announce(std::string_view text);
  // The record of the key, made (evicting when full) when absent.
  // REQUIRES: mu_ held.
  pack::ErrorRec* InternLocked(int32_t class_hash, int32_t service, int32_t msg);

  data::Sink& sink_;
  const dateutil::Clock& clock_;
  std::atomic<int64_t> ErrorSnapSeq;
  mutable std::mutex mu_;
  std::shared_ptr<Store> store_;  // guarded by mu_
};

}  // namespace vondle::stat

// A data::Sink for tests: records every call, keeps each pack after a
// ToBytesPack/ToPack round trip (so what a test inspects is what the wire
// would carry, and a pack that does not survive its own encoding fails the
// test), counts the dictionary texts by kind and hash, and can fail the n-th
// call.
//
// Thread safety: every operation may be called from any thread at once. The
// readers (Packs, Texts, counts) may run at any time; WaitForPacks lets a
// thread test wait for producers without sleeping.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "app/agent/data/sink.h"

namespace vondle::fake {

enum class SinkOp {
  Send,
  SendFlush,
  SendProfile,
  SendTagCount,
  Sent,
  SendEvent,
  SendSecureFlush,
  SendHide,
  SendHideFlush,
  SendProfilePlain,
  AddBatch,
  SendText,
  SendHashText,
  AddHashText,
};

std::string_view SinkOpName(SinkOp op) noexcept;

// What the failing call raises.
struct SinkFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct SentPack {
  SinkOp op;
  bool flush;                  // as passed (false for the operations without one)
  int16_t type;                // the pack's type code
  pack::PackPtr pack;          // the decoded copy
  std::vector<uint8_t> bytes;  // ToBytesPack of the original
};

struct SentText {
  SinkOp op;
  uint8_t kind;
  int32_t hash;  // SendText: HashStr of the text
  std::string text;
};

class RecordingSink final : public data::Sink {
 public:
  RecordingSink() = default;
  RecordingSink(const RecordingSink&) = delete;
  RecordingSink& operator=(const RecordingSink&) = delete;

  void Send(pack::PackPtr p) override;
  void SendFlush(pack::PackPtr p, bool flush) override;
  void SendProfile(pack::PackPtr p) override;
  void SendTagCount(pack::PackPtr p, bool flush) override;
  void Sent(pack::PackPtr p) override;
  void SendEvent(pack::PackPtr p) override;
  void SendSecureFlush(pack::PackPtr p, bool flush) override;
  void SendHide(pack::PackPtr p) override;
  void SendHideFlush(pack::PackPtr p, bool flush) override;
  void SendProfilePlain(pack::PackPtr p) override;
  void AddBatch(pack::PackPtr p) override;
  void SendText(uint8_t kind, std::string_view text) override;
  void SendHashText(uint8_t kind, int32_t hash, std::string_view text) override;
  // Records and returns the configured answer (true by default).
  bool AddHashText(uint8_t kind, int32_t hash, std::string_view text) override;

  // ---- Test controls.
  // The n-th call from now on (1-based, every operation counts, a null pack
  // included) raises SinkFailure without recording; 0 clears it.
  void FailCall(int n);
  // Runs at the start of every call, before anything is recorded and outside
  // the sink's lock: a test may block a producer here.
  void SetOnCall(std::function<void(SinkOp)> hook);
  void SetAddHashTextResult(bool accepted);

  // ---- Readers.
  int64_t Calls() const;
  // Number of packs recorded (all operations, or one).
  size_t PackCount() const;
  size_t PackCount(SinkOp op) const;
  // Moves the recorded packs out, oldest first.
  std::vector<SentPack> TakePacks();
  // Runs fn over the recorded packs under the sink's lock (fn must not call
  // the sink).
  void Inspect(const std::function<void(const std::vector<SentPack>&)>& fn) const;
  // The type codes of the recorded packs, oldest first.
  std::vector<int16_t> PackTypes() const;
  std::vector<SentText> Texts() const;
  // Texts recorded with this kind (and hash), over the three text operations.
  int TextCount(uint8_t kind) const;
  int TextCount(uint8_t kind, int32_t hash) const;
  // Waits until at least n packs have been recorded; false on time-out.
  bool WaitForPacks(size_t n, std::chrono::milliseconds timeout) const;
  void Clear();

 private:
  // Counts the call; raises when it is the failing one. Runs the hook first.
  void Enter(SinkOp op);
  void Record(SinkOp op, pack::PackPtr p, bool flush);
  void RecordText(SinkOp op, uint8_t kind, int32_t hash, std::string_view text);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::function<void(SinkOp)> hook_;  // guarded by mu_ (copied out to call)
  int64_t calls_ = 0;                 // guarded by mu_
  int64_t fail_at_ = 0;               // guarded by mu_; absolute call number
  bool add_result_ = true;            // guarded by mu_
  std::vector<SentPack> packs_;       // guarded by mu_
  std::vector<SentText> texts_;       // guarded by mu_
};

}  // namespace vondle::fake

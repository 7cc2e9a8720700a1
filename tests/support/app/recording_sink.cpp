/*
 * Keeps what is sent through the sink so that tests can check it afterwards. Every send first
 * passes Enter, which runs the test's hook, counts the call and may throw a scheduled failure;
 * what gets through is then stored as a pack or a text. Packs are encoded and decoded again on the
 * way, so a test sees what a receiver would read. One mutex guards the shared state, and each
 * stored pack wakes WaitForPacks.
 */
#include "tests/support/app/recording_sink.h"

#include <gtest/gtest.h>

#include <exception>
#include <utility>

#include "commonlib/lang/pack/pack_type.h"
#include "commonlib/lang/pack/pack_util.h"
#include "commonlib/lang/pack/stat_general_pack.h"
#include "commonlib/lang/pack/stat_transaction_pack1.h"
#include "commonlib/util/hash/hash.h"

namespace vondle::fake {

std::string_view SinkOpName(SinkOp op) noexcept {
  switch (op) {
    case SinkOp::Send:
      return "Send";
    case SinkOp::SendFlush:
      return "SendFlush";
    case SinkOp::SendProfile:
      return "SendProfile";
    case SinkOp::SendTagCount:
      return "SendTagCount";
    case SinkOp::Sent:
      return "Sent";
    case SinkOp::SendEvent:
      return "SendEvent";
    case SinkOp::SendSecureFlush:
      return "SendSecureFlush";
    case SinkOp::SendHide:
      return "SendHide";
    case SinkOp::SendHideFlush:
      return "SendHideFlush";
    case SinkOp::SendProfilePlain:
      return "SendProfilePlain";
    case SinkOp::AddBatch:
      return "AddBatch";
    case SinkOp::SendText:
      return "SendText";
    case SinkOp::SendHashText:
      return "SendHashText";
    case SinkOp::AddHashText:
      return "AddHashText";
  }
  // Reached only by a value outside the enumerators.
  return "?";
}

// The hook is copied under the lock but called without it, so it may call back into the sink or
// block without holding up other threads.
void RecordingSink::Enter(SinkOp op) {
  std::function<void(SinkOp)> hook;
  {
    std::lock_guard<std::mutex> l(mu_);
    hook = hook_;
  }
  if (hook) hook(op);
  std::lock_guard<std::mutex> l(mu_);
  // Counted after the hook: a hook that reads Calls() does not see its own call yet, and one that
  // throws leaves the call uncounted.
  ++calls_;
  if (fail_at_ != 0 && calls_ == fail_at_) {
    // Cleared before the throw, so one FailCall fails one call. The throw comes before anything is
    // stored, so the failed send leaves no record.
    fail_at_ = 0;
    throw SinkFailure(std::string("sink failure at ") + std::string(SinkOpName(op)));
  }
}

namespace {

// The factory makes no pack for the codes that the agent writes and never
// reads; a reader of those constructs the pack first, as the server does.
pack::PackPtr DecodeAsWritten(int16_t type, const std::vector<uint8_t>& bytes) {
  pack::PackPtr p;
  if (type == pack::PACK_STAT_SERVICE_1) {
    p = std::make_unique<pack::StatTransactionPack1>();
  } else if (type == pack::PACK_STAT_GENERAL_1) {
    p = pack::NewStatGeneralPackType(pack::PACK_STAT_GENERAL_1);
  } else {
    return pack::ToPack(bytes);
  }
  io::DataInputX in(bytes);
  // Skips the type code at the front, which the branches above have already acted on; otherwise
  // Read would take it for the start of the body.
  in.ReadShort();
  p->Read(in);
  return p;
}

}  // namespace

void RecordingSink::Record(SinkOp op, pack::PackPtr p, bool flush) {
  Enter(op);
  // A null pack has been counted as a call by now but is not stored.
  if (!p) return;
  SentPack sp{op, flush, p->GetPackType(), nullptr, {}};
  // Done outside the lock, so slow encoding does not hold up other senders.
  try {
    sp.bytes = pack::ToBytesPack(*p);
    sp.pack = DecodeAsWritten(sp.type, sp.bytes);
  } catch (const std::exception& e) {
    // Marks the running test as failed but keeps going, and the original pack is stored in place
    // of the decoded one. The pack count therefore still rises and a waiting test is not left to
    // time out.
    ADD_FAILURE() << "pack of type " << sp.type << " does not survive its encoding: " << e.what();
    sp.pack = std::move(p);
  }
  std::lock_guard<std::mutex> l(mu_);
  packs_.push_back(std::move(sp));
  cv_.notify_all();
}

// Callers run Enter first. There is no wake-up here because WaitForPacks looks at packs alone.
void RecordingSink::RecordText(SinkOp op, uint8_t kind, int32_t hash, std::string_view text) {
  std::lock_guard<std::mutex> l(mu_);
  texts_.push_back(SentText{op, kind, hash, std::string(text)});
}

void RecordingSink::Send(pack::PackPtr p) { Record(SinkOp::Send, std::move(p), false); }
void RecordingSink::SendFlush(pack::PackPtr p, bool flush) {
  Record(SinkOp::SendFlush, std::move(p), flush);
}
void RecordingSink::SendProfile(pack::PackPtr p) {
  Record(SinkOp::SendProfile, std::move(p), false);
}
void RecordingSink::SendTagCount(pack::PackPtr p, bool flush) {
  Record(SinkOp::SendTagCount, std::move(p), flush);
}
void RecordingSink::Sent(pack::PackPtr p) { Record(SinkOp::Sent, std::move(p), false); }
void RecordingSink::SendEvent(pack::PackPtr p) { Record(SinkOp::SendEvent, std::move(p), false); }
void RecordingSink::SendSecureFlush(pack::PackPtr p, bool flush) {
  Record(SinkOp::SendSecureFlush, std::move(p), flush);
}
void RecordingSink::SendHide(pack::PackPtr p) { Record(SinkOp::SendHide, std::move(p), false); }
void RecordingSink::SendHideFlush(pack::PackPtr p, bool flush) {
  Record(SinkOp::SendHideFlush, std::move(p), flush);
}
void RecordingSink::SendProfilePlain(pack::PackPtr p) {
  Record(SinkOp::SendProfilePlain, std::move(p), false);
}
void RecordingSink::AddBatch(pack::PackPtr p) { Record(SinkOp::AddBatch, std::move(p), false); }

void RecordingSink::SendText(uint8_t kind, std::string_view text) {
  Enter(SinkOp::SendText);
  // The hash is computed from the text here, whereas the two hash variants keep the one the caller
  // passed, even if it does not match the text.
  RecordText(SinkOp::SendText, kind, hash::HashStr(text), text);
}

void RecordingSink::SendHashText(uint8_t kind, int32_t hash, std::string_view text) {
  Enter(SinkOp::SendHashText);
  RecordText(SinkOp::SendHashText, kind, hash, text);
}

// The text is recorded even when the configured answer is false, so a refused text still shows up
// in Texts().
bool RecordingSink::AddHashText(uint8_t kind, int32_t hash, std::string_view text) {
  Enter(SinkOp::AddHashText);
  RecordText(SinkOp::AddHashText, kind, hash, text);
  std::lock_guard<std::mutex> l(mu_);
  return add_result_;
}

void RecordingSink::FailCall(int n) {
  std::lock_guard<std::mutex> l(mu_);
  // Counts from now: after 5 calls, FailCall(2) sets 7 and the second call from here throws. Zero
  // or less cancels a pending failure, and a new value replaces the old one.
  fail_at_ = n <= 0 ? 0 : calls_ + n;
}

// An empty function removes the hook. A call that has already copied the old hook still runs it.
void RecordingSink::SetOnCall(std::function<void(SinkOp)> hook) {
  std::lock_guard<std::mutex> l(mu_);
  hook_ = std::move(hook);
}

void RecordingSink::SetAddHashTextResult(bool accepted) {
  std::lock_guard<std::mutex> l(mu_);
  add_result_ = accepted;
}

int64_t RecordingSink::Calls() const {
  std::lock_guard<std::mutex> l(mu_);
  return calls_;
}

size_t RecordingSink::PackCount() const {
  std::lock_guard<std::mutex> l(mu_);
  return packs_.size();
}

size_t RecordingSink::PackCount(SinkOp op) const {
  std::lock_guard<std::mutex> l(mu_);
  size_t n = 0;
  for (const auto& p : packs_) n += p.op == op ? 1 : 0;
  return n;
}

std::vector<SentPack> RecordingSink::TakePacks() {
  std::lock_guard<std::mutex> l(mu_);
  std::vector<SentPack> out = std::move(packs_);
  // A moved-from vector has no guaranteed content, so it is emptied explicitly.
  packs_.clear();
  return out;
}

// Runs fn with mu_ held: fn must not call other methods of this sink, which would deadlock, nor
// keep references to the packs after it returns.
void RecordingSink::Inspect(const std::function<void(const std::vector<SentPack>&)>& fn) const {
  std::lock_guard<std::mutex> l(mu_);
  fn(packs_);
}

std::vector<int16_t> RecordingSink::PackTypes() const {
  std::lock_guard<std::mutex> l(mu_);
  std::vector<int16_t> out;
  out.reserve(packs_.size());
  for (const auto& p : packs_) out.push_back(p.type);
  return out;
}

std::vector<SentText> RecordingSink::Texts() const {
  std::lock_guard<std::mutex> l(mu_);
  return texts_;
}

int RecordingSink::TextCount(uint8_t kind) const {
  std::lock_guard<std::mutex> l(mu_);
  int n = 0;
  for (const auto& t : texts_) n += t.kind == kind ? 1 : 0;
  return n;
}

int RecordingSink::TextCount(uint8_t kind, int32_t hash) const {
  std::lock_guard<std::mutex> l(mu_);
  int n = 0;
  for (const auto& t : texts_) n += (t.kind == kind && t.hash == hash) ? 1 : 0;
  return n;
}

// Counts the packs held now, so those removed by TakePacks or Clear no longer help to reach n.
// Returns at once if enough are there, and false on timeout.
bool RecordingSink::WaitForPacks(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> l(mu_);
  return cv_.wait_for(l, timeout, [&] { return packs_.size() >= n; });
}

// Drops the records only. The call count, a pending failure, the hook and the AddHashText answer
// all stay in force.
void RecordingSink::Clear() {
  std::lock_guard<std::mutex> l(mu_);
  packs_.clear();
  texts_.clear();
}

}  // namespace vondle::fake

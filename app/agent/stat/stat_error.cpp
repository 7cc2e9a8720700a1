/*
 * Aggregates errors per class and service, and picks the occurrence that also sends a detailed
 * snapshot. An error is hashed and its texts announced first, then counted under the lock, where a
 * snapshot number may be claimed; the snapshot itself is built after the lock is released. Plain
 * and SQL errors share one store, so a class and service pair has one record and at most one
 * claimed snapshot while that record stays in the table.
 */
#include "app/agent/stat/stat_error.h"

#include <exception>

#include "app/agent/stat/frame.h"
#include "app/util/logutil/logutil.h"
#include "commonlib/lang/pack/error_snap_pack1.h"
#include "commonlib/lang/pack/stat_error_pack.h"
#include "commonlib/lang/pack/text_pack.h"
#include "commonlib/util/bitutil/bitutil.h"
#include "commonlib/util/hash/hash.h"
#include "commonlib/util/stringutil/stringutil.h"

namespace vondle::stat {

// Owned steps win when present; otherwise the borrowed span is serialised, even if it is empty.
io::Bytes ErrorSteps::ToBytes() const {
  return !owned_.empty() ? step::ToBytesStep(owned_) : step::ToBytesStep(raw_);
}

StatError::StatError(data::Sink& sink, const dateutil::Clock& clock)
    : sink_(sink), clock_(clock), ErrorSnapSeq(clock.Now()), store_(NewStore()) {}

std::shared_ptr<StatError::Store> StatError::NewStore() {
  auto s = std::make_shared<Store>(hmap::DEFAULT_CAPACITY, hmap::DEFAULT_LOAD_FACTOR);
  s->SetMax(kMaxKeys);
  return s;
}

// fetch_add returns the old value, hence the + 1: a table made at clock 1000 hands out 1001, then
// 1002. Relaxed order is enough because only the uniqueness of the number matters.
int64_t StatError::NextErrorSnapSeq() noexcept {
  return ErrorSnapSeq.fetch_add(1, std::memory_order_relaxed) + 1;
}

int32_t StatError::Announce(std::string_view text) {
  const int32_t h = hash::HashStr(text);
  if (h != 0) sink_.SendHashText(pack::TEXT_ERROR, h, text);
  return h;
}

// The pointer is good only while mu_ is held: a later Put may evict the record, and a flush may
// take the whole store. `msg` is used only for a new record.
pack::ErrorRec* StatError::InternLocked(int32_t class_hash, int32_t service, int32_t msg) {
  const int64_t key = bitutil::Composite64(class_hash, service);
  std::shared_ptr<pack::ErrorRec> r = store_->Get(key);
  if (r == nullptr) {
    r = std::make_shared<pack::ErrorRec>();
    r->SetClassAndTxUrl(class_hash, service);
    r->Msg = msg;
    store_->Put(key, r);  // a full store drops its earliest key first
  }
  return r.get();
}

int64_t StatError::AddError(const ErrorThrowable& thr, std::string_view msg, int32_t service,
                            bool snap_on, ErrorSteps steps, uint8_t append_type,
                            int32_t append_hash) {
  try {
    const int32_t msg_hash = msg.empty() ? 0 : Announce(stringutil::TrimEmptyView(msg));
    const int32_t class_hash = Announce(thr.ErrorClassName);
    int64_t snap_seq = 0;
    {
      std::lock_guard<std::mutex> l(mu_);
      pack::ErrorRec* r = InternLocked(class_hash, service, msg_hash);
      // SnapSeq stays 0 until an occurrence arrives with snap_on, so that one sends the snapshot
      // even if earlier ones were counted without it. Msg is then replaced, so that the record
      // names the same message as its snapshot.
      if (r->SnapSeq == 0 && snap_on) {
        snap_seq = NextErrorSnapSeq();
        r->SnapSeq = snap_seq;
        r->Msg = msg_hash;
      }
      r->Count = WrapAdd(r->Count, 1);
    }
    // The inner try keeps a failed snapshot from costing the caller the error id. The count and
    // the claimed SnapSeq stay, so the record does not try again.
    if (snap_seq != 0) {
      try {
        auto p = pack::NewErrorSnapPack1();
        p->Seq = snap_seq;
        p->Profile = steps.ToBytes();
        p->SetStack(thr.ErrorStack);
        p->AppendType = append_type;
        p->AppendHash = append_hash;
        p->Time = clock_.Now();
        sink_.Send(std::move(p));
      } catch (const std::exception& e) {
        logutil::Println("KX512", "StatError.addError Stap Recover:", e);
      }
    }
    return bitutil::Composite64(class_hash, msg_hash);
  } catch (const std::exception& e) {
    logutil::Println("KX511", "StatError Recover:", e);
    return 0;
  }
}

int64_t StatError::AddErrorHashOnly(const ErrorThrowable& thr, std::string_view msg) {
  try {
    const int32_t msg_hash = Announce(stringutil::TrimEmptyView(msg));
    const int32_t class_hash = Announce(thr.ErrorClassName);
    return bitutil::Composite64(class_hash, msg_hash);
  } catch (const std::exception&) {
    return 0;
  }
}

void StatError::AddErrorSql(const ErrorThrowable& thr, int32_t dbc, int32_t service,
                            ErrorSteps steps, bool /*stack_on*/) {
  try {
    const int32_t class_hash = Announce(thr.ErrorClassName);
    int64_t snap_seq = 0;
    {
      std::lock_guard<std::mutex> l(mu_);
      pack::ErrorRec* r = InternLocked(class_hash, service, dbc);
      // Steps take the place of snap_on here: without them the error is only counted, and a later
      // one with steps can still claim the snapshot.
      if (r->SnapSeq == 0 && !steps.empty()) {
        snap_seq = NextErrorSnapSeq();
        r->SnapSeq = snap_seq;
        r->Msg = dbc;
      }
      r->Count = WrapAdd(r->Count, 1);
    }
    if (snap_seq != 0) {
      try {
        auto p = pack::NewErrorSnapPack1();
        p->Seq = snap_seq;
        p->Profile = steps.ToBytes();
        p->Time = clock_.Now();
        sink_.Send(std::move(p));
      } catch (const std::exception& e) {
        logutil::Println("KX514", "StatError.AddErrorSql Stap Recover:", e);
      }
    }
  } catch (const std::exception& e) {
    logutil::Println("KX513", "StatError.AddErrorSql Recover:", e);
  }
}

void StatError::Send(int64_t now) {
  if (Size() == 0) return;
  std::shared_ptr<Store> fresh = NewStore();
  {
    std::lock_guard<std::mutex> l(mu_);
    std::swap(store_, fresh);
  }
  // After the swap `fresh` holds the finished period. One enumeration feeds all the packs, each
  // going on where the last one stopped.
  auto records = fresh->Values();
  SendRecordPacks(sink_, fresh->Size(), *records, pack::kMaxRecordsSigned, [now] {
    auto p = std::make_unique<pack::StatErrorPack>();
    p->Time = now;
    return p;
  });
}

void StatError::Clear() {
  // Declared before the lock, so the old records are released after mu_ is unlocked.
  std::shared_ptr<Store> fresh = NewStore();
  std::lock_guard<std::mutex> l(mu_);
  std::swap(store_, fresh);
}

int64_t StatError::Size() const {
  std::lock_guard<std::mutex> l(mu_);
  return store_->Size();
}

}  // namespace vondle::stat

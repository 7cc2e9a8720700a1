/*
 * Turns queued chunks and child transactions into packs on two background threads and passes them
 * to a hand-off function. Both threads work alike: RunLoop takes a record from the queue, Process
 * builds and hands on the pack, and a fault costs only that record. Run re-applies the queue
 * capacity when the configuration changes. The end of the file builds the process-wide instances,
 * which are never deleted, and gives collectors direct pointers to their queues.
 */
#include "app/agent/trace/profile_step_thread.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <utility>

#include "app/agent/trace/seams.h"
#include "app/agent/trace/zip_profile_thread.h"
#include "app/util/logutil/logutil.h"
#include "commonlib/lang/pack/profile_pack.h"
#include "commonlib/lang/pack/text_pack.h"
#include "commonlib/lang/value/map_value.h"
#include "commonlib/util/hash/hash.h"

namespace vondle::trace {

namespace {

// Clamps instead of wrapping: a sum of 3000000000 becomes 2147483647, not a negative number.
int32_t SaturateInt32(int64_t v) {
  return static_cast<int32_t>(std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

// The loop shape both threads share: look at the shutdown flag, take with a
// bounded wait, process.
template <class Q, class F>
void RunLoop(const TracerConfigSource& conf, const std::atomic<bool>& stop, Q& queue,
             std::string_view shutdown_code, std::string_view shutdown_text, F process) {
  while (!stop.load()) {
    if (conf.GetTracerConfig()->Shutdown) {
      logutil::Infoln(shutdown_code, shutdown_text);
      return;
    }
    auto rec = queue.GetTimeout2(kSplitThreadWaitMs);
    // Checked again after the wait: the null that Stop puts on the queue ends the loop here, and a
    // record taken once stop is set is discarded.
    if (stop.load()) return;
    process(std::move(rec));
  }
}

}  // namespace

// ---- Step-split thread.

ProfileStepThread::ProfileStepThread(const TracerConfigSource& config,
                                     const IdentitySource& identity, PackHandOff to_zip)
    : Queue(config.GetTracerConfig()->TraceTxSplitQueueSize),
      conf_(config),
      secuMaster(identity),
      to_zip_(std::move(to_zip)) {
  // Called with the record the queue refused, which may also be the null from Stop when the queue
  // is full; the loop then sees stop_ at its next check.
  Queue.Failed = [this](StepSplitPtr r) {
    if (!r) return;  // the wake-up of Stop
    dropped_.fetch_add(1, std::memory_order_relaxed);
    logutil::Printf("KX1301", "Profile step split queue full, chunk dropped txid=%d inx=%d",
                    r->Txid, r->Inx);
  };
}

// Joins the thread before the members it uses go away; destroying a joinable std::thread would
// also terminate the process.
ProfileStepThread::~ProfileStepThread() { Stop(); }

bool ProfileStepThread::Add(int64_t time, int64_t txid, int64_t inx,
                            std::vector<step::StepPtr> steps) {
  auto r = std::make_unique<StepSplit>();
  r->Time = time;
  r->Txid = txid;
  r->Inx = inx;
  r->Steps = std::move(steps);
  return Queue.Put(std::move(r));
}

void ProfileStepThread::Run() { Queue.SetCapacity(conf_.GetTracerConfig()->TraceTxSplitQueueSize); }

void ProfileStepThread::Process(StepSplitPtr rec) {
  if (!rec) return;
  // An exception leaving the thread function would terminate the process, so it ends here and the
  // loop goes on with the next record.
  try {
    const AgentIdentityPtr id = secuMaster.GetIdentity();
    auto p = pack::NewProfileStepSplitPack();
    p->Pcode = id->PCODE;
    p->Oid = id->OID;
    p->Time = rec->Time;
    p->Txid = rec->Txid;
    p->Inx = rec->Inx;
    p->SetProfile(rec->Steps);
    rec.reset();
    if (to_zip_) to_zip_(std::move(p));
  } catch (const std::exception& e) {
    logutil::PrintlnError("KX1300", "Recover ", e);
  } catch (...) {
    logutil::Println("KX1300", "Recover ", "unknown fault");
  }
}

void ProfileStepThread::Start() {
  std::lock_guard<std::mutex> l(run_mu_);
  // A stopped thread cannot be started again, because stop_ is never cleared.
  if (started_ || stop_.load()) return;
  started_ = true;
  thread_ = std::thread([this] { Loop(); });
}

void ProfileStepThread::Stop() {
  {
    std::lock_guard<std::mutex> l(run_mu_);
    if (stop_.exchange(true)) return;
  }
  // stop_ is already set, so the null only cuts the wait short; without it the join could take up
  // to kSplitThreadWaitMs. The lock is released before the join.
  Queue.Put(nullptr);
  if (thread_.joinable()) thread_.join();
}

void ProfileStepThread::Loop() {
  RunLoop(conf_, stop_, Queue, "KX211-09", "Shutdown ProfileStepThread",
          [this](StepSplitPtr r) { Process(std::move(r)); });
}

// ---- Virtual-transaction thread.

ProfileVirtualTxThread::ProfileVirtualTxThread(data::Sink& sink, const TracerConfigSource& config,
                                               const IdentitySource& identity, PackHandOff to_zip,
                                               HitMapAdd add_virtual_tx)
    : Queue(config.GetTracerConfig()->TraceTxSplitQueueSize),
      sink_(sink),
      conf_(config),
      secuMaster(identity),
      to_zip_(std::move(to_zip)),
      add_virtual_tx_(std::move(add_virtual_tx)) {
  Queue.Failed = [this](ChildTxPtr c) {
    if (!c) return;  // the wake-up of Stop
    dropped_.fetch_add(1, std::memory_order_relaxed);
    logutil::Printf("KX1301", "Virtual transaction queue full, child dropped %s txid=%d parent=%d",
                    c->service, c->childTxid, c->parentTxid);
  };
}

ProfileVirtualTxThread::~ProfileVirtualTxThread() { Stop(); }

bool ProfileVirtualTxThread::Add(int64_t etime, std::string name, int64_t child_txid,
                                 int32_t child_start, int32_t child_elapsed,
                                 const CollectorOwner& parent, std::vector<step::StepPtr> steps) {
  auto c = std::make_unique<ChildTx>();
  c->etime = etime;
  c->service = std::move(name);
  c->childTxid = child_txid;
  c->childStart = child_start;
  c->childElapsed = child_elapsed;
  // Only the id and counters are copied; the queued record keeps no reference to the parent.
  c->parentTxid = parent.Txid;
  c->sqlCount = parent.SqlCount;
  c->sqlTime = parent.SqlTime;
  c->rsCount = parent.RsCount;
  c->rsTime = parent.RsTime;
  c->httpcCount = parent.HttpcCount;
  c->httpcTime = parent.HttpcTime;
  c->dbcTime = parent.DbcTime;
  c->steps = std::move(steps);
  return Queue.Put(std::move(c));
}

void ProfileVirtualTxThread::Run() {
  Queue.SetCapacity(conf_.GetTracerConfig()->TraceTxSplitQueueSize);
}

void ProfileVirtualTxThread::Process(ChildTxPtr child) {
  if (!child) return;
  try {
    Build(*child);
  } catch (const std::exception& e) {
    logutil::PrintlnError("KX1302", "Recover ", e);
  } catch (...) {
    logutil::Println("KX1302", "Recover ", "unknown fault");
  }
}

// Fills the record first, then rebases and sums the steps in one pass, and serialises them last,
// since the pass changes them in place.
void ProfileVirtualTxThread::Build(ChildTx& c) {
  const AgentIdentityPtr id = secuMaster.GetIdentity();
  auto p = pack::NewProfilePack();
  p->Pcode = id->PCODE;
  p->Oid = id->OID;
  p->Time = c.etime;

  const int32_t name_hash = hash::HashStr(c.service);
  sink_.SendHashText(pack::TEXT_SERVICE, name_hash, c.service);

  service::TxRecord& r = p->Transaction;
  r.Txid = c.childTxid;
  // The record carries its caller only inside the distributed-trace group,
  // which travels only with a trace id: the parent stands at the root of
  // its children's trace.
  r.Mtid = c.parentTxid;
  r.Mdepth = 1;
  r.Mcaller = c.parentTxid;
  r.EndTime = c.etime;
  r.Service = name_hash;
  r.Elapsed = c.childElapsed;
  r.Fields = value::NewMapValue();
  r.Fields->PutLong("ParentTxid", c.parentTxid);
  r.Fields->PutString("TxType", "Virtual");
  // Numbering runs on across children, so this places the child within the parent. It is the index
  // of the first step in buffer order, which need not be the lowest: a step joins the buffer when
  // it closes but is numbered when it opens.
  r.Fields->PutLong("FirstStepIdx", c.steps.empty() ? 0 : c.steps.front()->GetIndex());

  // With a negative childStart the steps keep their times, and the record leaves without the sums
  // below and without the fields about the parent's time and counters.
  if (c.childStart >= 0) {
    int64_t fetch_count = 0, fetch_time = 0, dbc_time = 0;
    int64_t sql_count = 0, sql_time = 0, httpc_count = 0, httpc_time = 0;
    for (const step::StepPtr& s : c.steps) {
      // A step at 8200 in a child starting at 5000 moves to 3200; one opened before the child
      // began, at 4800, moves to -200. Unsigned arithmetic avoids signed overflow.
      s->SetStartTime(static_cast<int32_t>(static_cast<uint32_t>(s->GetStartTime()) -
                                           static_cast<uint32_t>(c.childStart)));
      switch (s->GetStepType()) {
        case step::STEP_RESULTSET:
          // Only this step type has Fetch, hence the cast; the elapsed time below counts whether
          // or not it succeeds.
          if (const auto* rs = dynamic_cast<const step::ResultSetStep*>(s.get())) {
            fetch_count += rs->Fetch;
          }
          fetch_time += s->GetElapsed();
          break;
        case step::STEP_DBC:
          dbc_time += s->GetElapsed();
          break;
        case step::STEP_SQL_X:
          ++sql_count;
          sql_time += s->GetElapsed();
          break;
        case step::STEP_HTTPCALL_X:
          ++httpc_count;
          httpc_time += s->GetElapsed();
          break;
        default:
          break;
      }
    }
    r.SqlCount = SaturateInt32(sql_count);
    r.SqlTime = SaturateInt32(sql_time);
    r.SqlFetchCount = SaturateInt32(fetch_count);
    r.SqlFetchTime = SaturateInt32(fetch_time);
    r.HttpcCount = SaturateInt32(httpc_count);
    r.HttpcTime = SaturateInt32(httpc_time);
    r.DbcTime = SaturateInt32(dbc_time);

    value::MapValue& f = *r.Fields;
    // The parent's running time when the child was cut: start 5000 plus elapsed 3000 gives 8000.
    // Widened first so that the sum cannot overflow.
    f.PutLong("ParentElapsed", static_cast<int64_t>(c.childElapsed) + c.childStart);
    // Here c holds the parent's totals, while r above holds sums over this child's steps alone.
    if (c.sqlCount > 0) {
      f.PutLong("ParentSqlCount", c.sqlCount);
      f.PutLong("ParentSqlTime", c.sqlTime);
    }
    if (c.httpcCount > 0) {
      f.PutLong("ParentHttpCallCount", c.httpcCount);
      f.PutLong("ParentHttpCallTime", c.httpcTime);
    }
    if (c.rsCount > 0) {
      f.PutLong("ParentFetchCount", c.rsCount);
      f.PutLong("ParentFetchTime", c.rsTime);
    }
    if (c.dbcTime > 0) f.PutLong("ParentDbcTime", c.dbcTime);
  }

  // Needs the finished record, so it comes after the sums. If it raises, Process catches the fault
  // and the pack is not handed on.
  if (add_virtual_tx_) add_virtual_tx_(r);

  p->SetProfile(c.steps);
  c.steps.clear();
  if (to_zip_) to_zip_(std::move(p));
}

void ProfileVirtualTxThread::Start() {
  std::lock_guard<std::mutex> l(run_mu_);
  if (started_ || stop_.load()) return;
  started_ = true;
  thread_ = std::thread([this] { Loop(); });
}

void ProfileVirtualTxThread::Stop() {
  {
    std::lock_guard<std::mutex> l(run_mu_);
    if (stop_.exchange(true)) return;
  }
  Queue.Put(nullptr);
  if (thread_.joinable()) thread_.join();
}

void ProfileVirtualTxThread::Loop() {
  RunLoop(conf_, stop_, Queue, "KX211-10", "Shutdown ProfileVirtualTxThread",
          [this](ChildTxPtr c) { Process(std::move(c)); });
}

// ---- The process graph.

namespace {

struct ProcessHitMap {
  std::mutex mu;
  HitMapAdd add;  // guarded by mu
};

ProcessHitMap& TheHitMap() {
  // Never deleted, because the virtual-transaction thread is not either and may still call through
  // it while statics are destroyed at exit.
  static ProcessHitMap* const h = new ProcessHitMap();
  return *h;
}

PackHandOff ToProcessZip() {
  return [](pack::PackPtr p) { GetInstanceZipProfileThread().Add(std::move(p)); };
}

}  // namespace

void SetProcessVirtualTxHitMap(HitMapAdd add) {
  ProcessHitMap& h = TheHitMap();
  std::lock_guard<std::mutex> l(h.mu);
  h.add = std::move(add);
}

ProfileStepThread& GetInstanceProfileStepThread() {
  // The static's initialiser runs once even when several threads arrive together. The observer
  // keeps the raw pointer, so the object must live as long as the process.
  static ProfileStepThread* const t = [] {
    const TracerSeams& s = ProcessSeams();
    auto* p = new ProfileStepThread(*s.config, *s.identity, ToProcessZip());
    s.observers->AddConfObserver("ProfileStepThread", [p] { p->Run(); });
    p->Start();
    return p;
  }();
  return *t;
}

ProfileVirtualTxThread& GetInstanceProfileVirtualTxThread() {
  static ProfileVirtualTxThread* const t = [] {
    const TracerSeams& s = ProcessSeams();
    auto hit_map = [](const service::TxRecord& r) {
      ProcessHitMap& h = TheHitMap();
      HitMapAdd add;
      {
        std::lock_guard<std::mutex> l(h.mu);
        // Copied under the lock and called outside it, so a slow callback does not block
        // SetProcessVirtualTxHitMap and may even call it. A replaced callback can therefore still
        // be running after the setter returns.
        add = h.add;
      }
      if (add) add(r);
    };
    auto* p = new ProfileVirtualTxThread(*s.sink, *s.config, *s.identity, ToProcessZip(),
                                         std::move(hit_map));
    s.observers->AddConfObserver("ProfileVirtualTxThread", [p] { p->Run(); });
    p->Start();
    return p;
  }();
  return *t;
}

CollectorPeers ProcessCollectorPeers(int32_t mode) {
  const TracerSeams& s = ProcessSeams();
  CollectorPeers peers;
  peers.sink = s.sink;
  peers.clock = s.clock;
  // Other modes leave both queue pointers null and start no thread here. The pointers stay valid
  // because the threads that own the queues are never deleted.
  if (mode == COLLECTING_MODE_LARGE || mode == COLLECTING_MODE_SPLIT) {
    peers.stepSplit = &GetInstanceProfileStepThread().Queue;
  }
  if (mode == COLLECTING_MODE_SPLIT) peers.virtualTx = &GetInstanceProfileVirtualTxThread().Queue;
  return peers;
}

}  // namespace vondle::trace

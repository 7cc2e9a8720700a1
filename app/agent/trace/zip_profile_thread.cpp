#include "app/agent/trace/zip_profile_thread.h"

#include <algorithm>
#include <exception>
#include <string>

#include "app/agent/trace/seams.h"
#include "app/util/logutil/logutil.h"
#include "commonlib/lang/pack/pack_util.h"
#include "commonlib/lang/pack/zip_pack.h"
#include "commonlib/util/ansi/ansi.h"
#include "commonlib/util/gofmt/gofmt.h"

namespace vondle::trace {

namespace {

// The queue hands a refused pack to its Failed callback under its own lock;
// the callback parks it here, on the putting thread, so that Add sends it
// after the lock is released.
thread_local pack::PackPtr t_refused;

}  // namespace

ZipProfileThread::ZipProfileThread(data::Sink& sink, const TracerConfigSource& config,
                                   const IdentitySource& identity, const dateutil::Clock& clock)
    : sink_(sink),
      conf_(config),
      secuMaster(identity),
      clock_(clock),
      Queue(config.GetTracerConfig()->TraceZipQueueSize) {
  Queue.Failed = [](pack::PackPtr p) { t_refused = std::move(p); };
}

ZipProfileThread::~ZipProfileThread() { Stop(); }

void ZipProfileThread::Add(pack::PackPtr p) {
  if (!p) return;
  if (Queue.Put(std::move(p))) return;
  pack::PackPtr refused = std::move(t_refused);
  if (!refused) return;
  noZipSent.fetch_add(1, std::memory_order_relaxed);
  sink_.Send(std::move(refused));
}

void ZipProfileThread::Run() { Queue.SetCapacity(conf_.GetTracerConfig()->TraceZipQueueSize); }

void ZipProfileThread::Process(pack::PackPtr p) {
  try {
    const TracerConfigPtr conf = conf_.GetTracerConfig();
    if (p) {
      Append(*p, *conf);
    } else if (packCount > 0) {
      SendBatch(*conf);
    }
  } catch (const std::exception& e) {
    logutil::PrintlnError("KX111", "", e);
  } catch (...) {
    logutil::Println("KX111", "unknown fault");
  }
}

void ZipProfileThread::Append(pack::Pack& p, const TracerConfig& conf) {
  // Through a scratch buffer, so that a pack whose writing fails half way
  // leaves no partial record in the batch.
  scratch.Clear();
  pack::WritePack(scratch, p);
  buffer.WriteBytes(scratch.ToByteArray());
  ++packCount;
  const bool full = buffer.Size() >= conf.TraceZipMaxBufferSize;
  if (packCount == 1) {
    // The batch's age is judged by the packs' own times. An empty batch is
    // told by its count, so a pack whose time is 0 still starts one.
    firstTime = p.GetTime();
    if (full) SendBatch(conf);
  } else if (full || p.GetTime() - firstTime >= conf.TraceZipMaxWaitTime) {
    SendBatch(conf);
  }
}

void ZipProfileThread::SendBatch(const TracerConfig& conf) {
  if (buffer.Size() == 0) return;
  auto zp = pack::NewZipPack();
  zp->Time = clock_.Now();
  zp->RecordCount = packCount;
  zp->Records.emplace(buffer.ToByteArray().begin(), buffer.ToByteArray().end());
  // The batch is over whatever happens below: a failing send loses this
  // batch only.
  buffer.Clear();
  packCount = 0;
  firstTime = 0;

  const int64_t before = static_cast<int64_t>(zp->Records->size());
  if (!zp->Zip(conf.TraceZipMinSize) && before >= conf.TraceZipMinSize) {
    logutil::Println("KX11111", "Error dozip ", "compression failed, ", before,
                     " bytes sent plain");
  }
  const int64_t after = static_cast<int64_t>(zp->Records->size());
  if (conf.DebugTraceZipEnabled) DebugLine(conf, zp->Status, zp->RecordCount, before, after);

  const AgentIdentityPtr id = secuMaster.GetIdentity();
  zp->SetPCODE(id->PCODE);
  zp->SetOID(id->OID);
  zp->SetOKIND(id->OKIND);
  zp->SetONODE(id->ONODE);
  sink_.SendProfilePlain(std::move(zp));
}

void ZipProfileThread::DebugLine(const TracerConfig& conf, uint8_t status, int64_t records,
                                 int64_t before, int64_t after) {
  const int64_t queue_len = Queue.Size();
  if (conf.DebugTraceZipInterval > 0) {
    ++zipSent;
    const int64_t now = clock_.SystemNow();
    if (now - lastLog <= conf.DebugTraceZipInterval) return;
    lastLog = now;
    std::string line =
        gofmt::Sprint("PROFILE ", ansi::kGreen, "zip_sent=", zipSent, " records=", records, " | ",
                      before, "=>", after, " queue=", queue_len);
    const int64_t no_zip = NoZipSent();
    if (no_zip > 0) line += gofmt::Sprint(" no_zip_sent=", no_zip);
    line += ansi::kReset;
    logutil::Infoln(line);
    zipSent = 0;
    return;
  }
  const std::string line =
      gofmt::Sprint("PROFILE ", " status=", static_cast<int32_t>(status), " records=", records,
                    " | ", before, "=>", after, " queue=", queue_len);
  logutil::Infoln(ansi::Green(line));
}

void ZipProfileThread::Start() {
  std::lock_guard<std::mutex> l(run_mu_);
  if (started_ || stop_.load()) return;
  started_ = true;
  thread_ = std::thread([this] { Loop(); });
}

void ZipProfileThread::Stop() {
  {
    std::lock_guard<std::mutex> l(run_mu_);
    if (stop_.exchange(true)) return;
  }
  Queue.Put(nullptr);  // wakes the wait; the loop sees the flag first
  if (thread_.joinable()) thread_.join();
}

void ZipProfileThread::Loop() {
  while (!stop_.load()) {
    const TracerConfigPtr conf = conf_.GetTracerConfig();
    if (conf->Shutdown) {
      logutil::Infoln("KX211-13", "Shutdown ZipProfileThread");
      return;
    }
    pack::PackPtr p = Queue.GetTimeout2(std::max<int64_t>(conf->TraceZipMaxWaitTime, 1));
    if (stop_.load()) return;
    Process(std::move(p));
  }
}

ZipProfileThread& GetInstanceZipProfileThread() {
  static ZipProfileThread* const t = [] {
    const TracerSeams& s = ProcessSeams();
    auto* p = new ZipProfileThread(*s.sink, *s.config, *s.identity, *s.clock);
    s.observers->AddConfObserver("ZipProfileThread", [p] { p->Run(); });
    p->Start();
    return p;
  }();
  return *t;
}

}  // namespace vondle::trace

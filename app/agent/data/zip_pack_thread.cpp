#include "app/agent/data/zip_pack_thread.h"

#include <algorithm>
#include <exception>
#include <string>
#include <utility>

#include "app/util/logutil/logutil.h"
#include "commonlib/lang/pack/pack_util.h"
#include "commonlib/lang/pack/zip_pack.h"
#include "commonlib/util/ansi/ansi.h"
#include "commonlib/util/gofmt/gofmt.h"

namespace vondle::data {

namespace {

// The queue hands a refused pack to its Failed callback under its own lock;
// the callback parks it here, on the putting thread, so that Add sends it
// after the lock is released.
thread_local pack::PackPtr t_refused;

}  // namespace

ZipPackThread::ZipPackThread(DataSender& sender, const agentconfig::ConfigSource& config)
    : sender_(sender), config_(config), queue_(config.Get()->ConfTrace.TraceZipQueueSize) {
  queue_.Failed = [](pack::PackPtr p) { t_refused = std::move(p); };
}

ZipPackThread::~ZipPackThread() { Stop(); }

void ZipPackThread::Add(pack::PackPtr p) {
  if (!p) return;
  if (queue_.Put(std::move(p))) return;
  pack::PackPtr refused = std::move(t_refused);
  if (!refused) return;
  noZipSent_.fetch_add(1, std::memory_order_relaxed);
  sender_.Send(std::move(refused));
}

void ZipPackThread::Run() { queue_.SetCapacity(config_.Get()->ConfTrace.TraceZipQueueSize); }

void ZipPackThread::Process(pack::PackPtr p) {
  try {
    const auto conf = config_.Get();
    if (p) {
      Append(*p, *conf);
    } else {
      SendAndClear(*conf);
    }
  } catch (const std::exception& e) {
    logutil::PrintlnError("KX111", "", e);
  } catch (...) {
    logutil::Println("KX111", "unknown fault");
  }
}

void ZipPackThread::Append(pack::Pack& p, const agentconfig::Config& conf) {
  // Through a scratch buffer, so that a pack whose writing fails half way
  // leaves no partial record in the batch.
  scratch_.Clear();
  pack::WritePack(scratch_, p);
  buffer_.WriteBytes(scratch_.ToByteArray());
  ++packCount_;
  const bool full = static_cast<int64_t>(buffer_.Size()) >= conf.ConfTrace.TraceZipMaxBufferSize;
  if (packCount_ == 1) {
    // An empty batch is told by its count, so that a pack whose time is 0
    // still starts one.
    firstTime_ = p.GetTime();
    if (full) SendAndClear(conf);
  } else if (full || p.GetTime() - firstTime_ >= conf.ConfTrace.TraceZipMaxWaitTime) {
    SendAndClear(conf);
  }
}

void ZipPackThread::SendAndClear(const agentconfig::Config& conf) {
  if (buffer_.Size() == 0) return;
  auto zp = pack::NewZipPack();
  zp->Time = sender_.Clock().SystemNow();
  zp->RecordCount = packCount_;
  zp->Records.emplace(buffer_.ToByteArray().begin(), buffer_.ToByteArray().end());
  // The batch is over whatever happens below: a failing send loses this
  // batch only.
  buffer_.Clear();
  packCount_ = 0;
  firstTime_ = 0;

  const int64_t before = static_cast<int64_t>(zp->Records->size());
  if (!zp->Zip(conf.ConfTrace.TraceZipMinSize) && before >= conf.ConfTrace.TraceZipMinSize) {
    logutil::Println("KX11111", "Error dozip ", "compression failed, ", before,
                     " bytes sent plain");
  }
  const int64_t after = static_cast<int64_t>(zp->Records->size());
  if (conf.ConfTrace.DebugTraceZipEnabled) DebugLine(conf, zp->RecordCount, before, after);

  sender_.Stamp(*zp);
  if (!sender_.SendProfilePlain(std::move(zp))) refused_.fetch_add(1, std::memory_order_relaxed);
}

void ZipPackThread::DebugLine(const agentconfig::Config& conf, int64_t records, int64_t before,
                              int64_t after) {
  const int64_t now = sender_.Clock().SystemNow();
  if (conf.ConfTrace.DebugTraceZipInterval > 0) {
    ++zipSent_;
    if (lastLog_ + conf.ConfTrace.DebugTraceZipInterval >= now) return;
    lastLog_ = now;
  }
  std::string line =
      gofmt::Sprint("ZipPackTrhead ", ansi::kGreen, "zip_sent=", zipSent_, " records=", records,
                    " | ", before, "=>", after, " queue=", queue_.Size());
  const int64_t no_zip = NoZipSent();
  if (no_zip > 0) line += gofmt::Sprint(" no_zip_sent=", no_zip);
  line += ansi::kReset;
  logutil::Infoln(line);  // a line of its own, without a code
  zipSent_ = 0;
}

bool ZipPackThread::ShutdownAsked() const {
  return config_.Shutdown.load() || config_.Get()->Shutdown;
}

void ZipPackThread::Start() {
  std::lock_guard<std::mutex> l(run_mu_);
  if (started_ || stop_.load()) return;
  started_ = true;
  thread_ = std::thread([this] { Loop(); });
}

void ZipPackThread::Stop() {
  {
    std::lock_guard<std::mutex> l(run_mu_);
    if (stop_.exchange(true)) return;
  }
  queue_.Put(nullptr);  // wakes the wait; the loop sees the flag first
  if (thread_.joinable()) thread_.join();
}

void ZipPackThread::Loop() {
  while (!stop_.load()) {
    if (ShutdownAsked()) {
      logutil::Infoln("KX211D-01", "Shutdown ZipPackThread");
      return;
    }
    const int64_t wait = std::max<int64_t>(config_.Get()->ConfTrace.TraceZipMaxWait2Time, 1);
    pack::PackPtr p = queue_.GetTimeout2(wait);
    if (stop_.load()) return;
    // A shutdown during the wait drops the batch in hand rather than send
    // it to lanes that the senders are clearing.
    if (!p && ShutdownAsked()) continue;
    Process(std::move(p));
  }
}

}  // namespace vondle::data

/*
 * Carries packs from the agent's threads to the TCP session. Send and SendProfile wrap a pack in a
 * TcpSend and put it in lane 1 or lane 2 of the TcpQueue; the Senders threads take items out,
 * encode them and hand the frames to the session. The package lock is held for a whole pass, so
 * senders sharing it take turns. When failover is on, an item enters the session's RetryQueue
 * before its write, and SendFailover writes the queued items again on a later open. Shutdown
 * closes the queue to new items and counts what was left.
 */
#include "app/net/tcp_queue.h"

#include <algorithm>
#include <exception>

#include "app/lang/conf/conf.h"
#include "app/net/receiver.h"
#include "app/util/logutil/logutil.h"
#include "commonlib/lang/pack/log_sink_pack.h"
#include "commonlib/lang/pack/pack_util.h"
#include "commonlib/lang/value/basic_values.h"
#include "commonlib/util/dateutil/dateutil.h"
#include "commonlib/util/ecbrule/ecbrule.h"
#include "commonlib/util/gofmt/gofmt.h"

namespace vondle::net {
namespace {

// The longest a take waits before the sender looks at its stop request.
constexpr int64_t kTakeSliceMs = 100;
// A pass waits at most 5000 / 100 = 50 slices for an item, then returns so that the next pass
// starts with a fresh look at the configuration.
constexpr int64_t kTakeWaitMs = 5000;

void PutLong(uint8_t* p, int64_t v) {
  auto u = static_cast<uint64_t>(v);
  for (int i = 7; i >= 0; --i) {
    p[i] = static_cast<uint8_t>(u);
    u >>= 8;
  }
}

}  // namespace

// ---- TcpQueue --------------------------------------------------------------

bool TcpQueue::PutLane(TcpSendPtr item, bool lane1) {
  // An item without a pack is refused before any counter moves, so it does not show up in
  // produced.
  if (!item || !item->pack) return false;
  // Counted before the checks below, so produced includes the items that are then refused.
  counters_.produced.fetch_add(1, std::memory_order_relaxed);
  if (shut_.load(std::memory_order_acquire)) {
    counters_.refused_put.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  const bool ok = lane1 ? queue_.Put1(std::move(item)) : queue_.Put2(std::move(item));
  // The item has been moved from by now; only the lane flag is needed to pick the counter.
  if (!ok) (lane1 ? counters_.full_lane1 : counters_.full_lane2).fetch_add(1);
  return ok;
}

bool TcpQueue::Put1(TcpSendPtr item) { return PutLane(std::move(item), true); }
bool TcpQueue::Put2(TcpSendPtr item) { return PutLane(std::move(item), false); }

// The flag is set before the lanes are emptied, so puts that see it are refused instead of
// refilling the queue. Several senders may call this in turn; each adds the size it found just
// before its own Clear.
void TcpQueue::Shut() {
  shut_.store(true, std::memory_order_release);
  const int64_t n = queue_.Size();
  queue_.Clear();
  counters_.cleared_at_shutdown.fetch_add(static_cast<uint64_t>(std::max<int64_t>(n, 0)));
}

// ---- Encode ----------------------------------------------------------------

int64_t Encode(io::DataOutputX& out, TcpSend& item, int32_t level, const secure::SessionKeys& keys,
               const char** debug) {
  out.Clear();
  // Room for the header, filled in by the session at write time.
  out.WriteLong(0).WriteLong(0).WriteInt(0).WriteShort(0);
  // Ties the placeholder above to the header size. If the two differed, EncodeFrameHeader would
  // overwrite the start of the pack or leave a gap before it.
  static_assert(kFrameHeaderSize == 8 + 8 + 4 + 2);
  pack::WritePack(out, *item.pack);
  const char* text = "Send Default ";
  const crypto::Cypher* cipher = keys.Cypher.get();
  // At level 0 the body stays plain whatever the flag says. Above it, the two low bits of the flag
  // choose the treatment: 1 hides, 2 encrypts, and 0 or 3 leave the body as written.
  if (level == 0) {
    text = "Send NET_NORMAL ";
  } else if ((item.flag & 3) == NET_SECURE_HIDE) {
    if (cipher != nullptr) {
      text = "Send NET_SECURE_HIDE ";
      cipher->Hide(out.MutableBytes().subspan(kFrameHeaderSize));
    } else {
      text = "Send NET_SECURE_HIDE Default ";
    }
  } else if ((item.flag & 3) == NET_SECURE_CYPHER) {
    if (cipher != nullptr) {
      text = "Send NET_SECURE_CYPHER ";
      // Padded to the unit of the cipher that encrypts, so the two never
      // disagree while a level change is under way.
      const size_t body = static_cast<size_t>(out.Size()) - kFrameHeaderSize;
      const size_t unit = cipher->PadUnit();
      const size_t padded = unit == 0 ? body : ecbrule::PaddedLength(body, cipher->Level());
      // The zeros become part of the body and are counted in the returned size. The span for
      // EncryptInPlace is taken after this loop, so it covers them too.
      for (size_t i = body; i < padded; ++i) out.WriteByte(0);
      if (!cipher->EncryptInPlace(out.MutableBytes().subspan(kFrameHeaderSize))) {
        // The result -1 cannot be mistaken for a size. Both callers count it in cipher_refused and
        // write no frame for the item.
        if (debug != nullptr) *debug = text;
        return -1;
      }
    } else {
      text = "Send NET_SECURE_CYPHER Default ";
    }
  }
  if (debug != nullptr) *debug = text;
  // The body size with its padding but without the 22 header bytes, which is the value the
  // header's length field carries.
  return out.Size() - static_cast<int64_t>(kFrameHeaderSize);
}

// ---- The resend, a part of the session's open ------------------------------

bool TcpSession::SendFailover(FrameWriter& w, const agentconfig::Config& cfg,
                              std::vector<TcpSendPtr>* sent) {
  // Working on a snapshot lets ResendFailed remove an item from retry_ while this list stays
  // whole. The pointers kept in `written` refer to elements of this vector, so it must not change
  // during the resend.
  const std::vector<TcpSendPtr> items = retry_.Snapshot();
  if (cfg.ConfFailover.DebugTcpFailoverEnabled) {
    logutil::Infoln("KX174-D-01", "Open retry queue sz=", items.size());
  }
  const secure::SessionKeysPtr keys = keys_->Keys();
  const secure::IdentityPtr id = master_->Get();
  io::DataOutputX buf;
  // The items in the order their frames went to the writer, with their
  // encoded sizes: the writer tells how many of them left whole, so the
  // next one is the frame a failure cut short.
  std::vector<std::pair<const TcpSendPtr*, int64_t>> written;
  written.reserve(items.size());
  // Finds the item to blame for a failure. With three frames written and FramesOut at 1, the first
  // left whole and written[1] was cut short. If all of them left whole, no item is blamed.
  auto cut_short = [&] {
    const auto i = static_cast<size_t>(w.FramesOut());
    if (i < written.size()) ResendFailed(*written[i].first, written[i].second);
  };
  for (const TcpSendPtr& item : items) {
    // Items hold packs, not bytes, so each is encoded anew with the level and keys in force for
    // this open.
    const int64_t n = Encode(buf, *item, cfg.CypherLevel, *keys);
    if (n < 0) {
      counters_->cipher_refused.fetch_add(1);
      continue;
    }
    // Recorded before the write, so that cut_short can also find the item whose own write fails.
    written.emplace_back(&item, n);
    FrameHeader h{kSourceAgent, item->flag,         id->PCODE,
                  id->OID,      keys->TRANSFER_KEY, static_cast<int32_t>(n)};
    EncodeFrameHeader(buf.MutableBytes(), h);
    // The error may belong to an earlier frame still held by the writer, which is why the blame
    // goes through FramesOut and not to the current item.
    const socket::IoResult r = w.Write(buf.ToByteArray());
    if (!r.Ok()) {
      if (cfg.NetWriteLockEnabled) {
        logutil::Println("KX174-0301", "Error Write Lock Retry ",
                         "t=", pack::GetPackTypeString(item->pack->GetPackType()), ", n=", n, ",",
                         r.Message());
      } else {
        logutil::Println("KX174-03", "Error Write Retry ",
                         "t=", pack::GetPackTypeString(item->pack->GetPackType()), ", n=", n, ",",
                         r.Message());
      }
      // FramesOut has to be read before Discard touches the writer's state.
      cut_short();
      w.Discard();
      return false;
    }
    counters_->resent.fetch_add(1);
  }
  size_t flushed = 0;
  const socket::IoResult f = w.Flush(&flushed);
  if (!f.Ok()) {
    logutil::Println("KX174-04", "Error Flush Retry ", ",", f.Message());
    cut_short();
    w.Discard();
    return false;
  }
  counters_->flushed_bytes.fetch_add(flushed);
  // The pointer is loaded once, so the null test and the call use the same meter even if another
  // thread replaces it.
  if (PacketMeter* m = meter_.load(); cfg.MeterSelfEnabled && m != nullptr) {
    m->AddMeterSelfPacket(static_cast<int64_t>(flushed));
  }
  if (cfg.ConfFailover.DebugTcpFailoverEnabled) {
    logutil::Infoln("KX174-D-04", "Open retry counter ", "flush=", flushed);
  }
  *sent = items;
  // The caller's list is filled only on this path; after a failed write or flush it is left as it
  // was.
  return true;
}

// Counts one failed resend against the item and gives it up at the limit. Without a limit, an item
// that breaks the connection each time would stop every later resend as well. If Remove finds the
// item already gone, nothing is counted or logged.
void TcpSession::ResendFailed(const TcpSendPtr& item, int64_t size) {
  if (++item->resend_failures < kMaxResendAttempts) return;
  if (!retry_.Remove(item)) return;
  counters_->resend_given_up.fetch_add(1);
  logutil::Println("KX174-05", "Drop Retry ",
                   "t=", pack::GetPackTypeString(item->pack->GetPackType()), ", n=", size,
                   ", the resend failed in this item ", item->resend_failures,
                   " times; it is lost");
}

// ---- Senders ---------------------------------------------------------------

Senders::Senders(SenderOptions options)
    : options_(options),
      clock_(options.clock),
      lock_(options.package_lock != nullptr ? options.package_lock : &own_lock_) {
  static const dateutil::AgentClock agent_clock;
  if (clock_ == nullptr) clock_ = &agent_clock;
  // A configured thread count of zero or less still gives one sender.
  const int n = std::max(options_.threads, 1);
  threads_.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    threads_.emplace_back([this](std::stop_token stop) { Loop(stop); });
  }
}

Senders::~Senders() { Stop(); }

void Senders::Stop() {
  // All threads are asked to stop before the first join, so they wind down together and not one
  // after another. A second call finds the vector empty.
  for (auto& t : threads_) t.request_stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
}

void Senders::Loop(std::stop_token stop) {
  PerThread t;
  {
    const auto cfg = options_.session->Source().Get();
    t.level = cfg->CypherLevel;
    t.capacity1 = cfg->NetSendQueue1Size;
    t.capacity2 = cfg->NetSendQueue2Size;
  }
  agentconfig::ConfigSource& source = options_.session->Source();
  while (!stop.stop_requested() && !source.Shutdown.load()) {
    Pass(t, stop);
  }
  if (source.Shutdown.load()) {
    logutil::Infoln("KX211-16", "Shutdown net.Sender");
    // Only a shutdown empties the queue; after a plain stop request the queued items stay there.
    options_.queue->Shut();
  }
  // An item kept from an unfinished pass is no longer in the queue, so Shut could not count it.
  if (t.in_hand) options_.queue->Counters().cleared_at_shutdown.fetch_add(1);
}

void Senders::TimeSync(PerThread& t, const agentconfig::Config& cfg) {
  const int64_t now = clock_->SystemNow();
  // Zero means this thread has not synchronised yet, so its first call sends at once. With an
  // interval of 1000 and a last sync at 5000, a call at 6000 still returns and one at 6001 sends.
  if (t.last_sync != 0 && t.last_sync + cfg.TimeSyncIntervalMs >= now) return;
  if (cfg.DebugTcpSendTimeSyncEnabled) {
    logutil::Infoln("[DEBUG]", "NET_TIME_SYNC now=", now, ",last_time_sync=", t.last_sync,
                    ",conf=", cfg.TimeSyncIntervalMs);
  }
  // Set before the send, so a failed request also waits a full interval before the next try.
  t.last_sync = now;
  uint8_t payload[8];
  // The plain local time is sent, without the server delta, because TimeSyncDelta compares the
  // echoed value with the local clock to measure the round trip.
  PutLong(payload, now);
  options_.session->Send(NET_TIME_SYNC, io::ByteSpan(payload, sizeof(payload)), true);
}

// Queues a log record about a pack above the size limit. The 16-bit cut means the number in the
// text can differ from the real size: 70000 is shown as 4464 (70000 - 65536), and 40000 as -25536.
void Senders::Oversize(int64_t size, const agentconfig::Config& cfg) {
  auto p = std::make_unique<pack::LogSinkPack>();
  p->Category = "#VondleSys";
  p->Pcode = options_.session->Master().PCODE();
  p->Oid = options_.session->Master().OID();
  p->Time = clock_->SystemNow() + dateutil::GetDelta();
  // The encoded size, cut to 16 bits as the record's number is.
  p->Content = gofmt::Sprintf("Too big data: %d", static_cast<int16_t>(size));
  p->Tags->Put("title", std::make_shared<value::TextValue>("NEW_OVERFLOW"));
  p->Tags->Put("level", std::make_shared<value::DecimalValue>(30));
  p->Tags->Put("status", std::make_shared<value::DecimalValue>(1));
  (void)cfg;
  auto item = std::make_shared<TcpSend>();
  item->flag = NET_SECURE_CYPHER;
  item->pack = std::move(p);
  item->flush = true;
  options_.queue->Counters().oversize.fetch_add(1);
  // The record takes the normal path through lane 1, so a full lane refuses it and counts it like
  // any other item.
  options_.queue->Put1(std::move(item));
}

// Handles at most one item, with the package lock held from the take to the write. Other senders
// on the same lock wait meanwhile, so frames are handed over in the order their items were taken.
void Senders::Pass(PerThread& t, std::stop_token& stop) {
  std::unique_lock<std::mutex> package(*lock_);
  TcpSession& session = *options_.session;
  try {
    std::shared_ptr<const agentconfig::Config> cfg = session.Source().Get();
    TcpQueue& q = *options_.queue;
    if (cfg->NetSendQueue1Size != t.capacity1 || cfg->NetSendQueue2Size != t.capacity2) {
      q.SetCapacity(cfg->NetSendQueue1Size, cfg->NetSendQueue2Size);
    }
    if (cfg->QueueLogEnabled) {
      logutil::Println("KX10901-03",
                       "Tcp queue len=", gofmt::Sprintf("%d,%d", q.Size1(), q.Size2()));
    }
    if (q.GetCapacity1() > 0 && q.Size1() == q.GetCapacity1()) {
      logutil::Println("KX10901-04", "Tcp Queue1 Full", q.Size1());
    }
    if (q.GetCapacity2() > 0 && q.Size2() == q.GetCapacity2()) {
      logutil::Println("KX10901-05", "Tcp Queue2 Full", q.Size2());
    }
    // An item left from an earlier pass goes first; a new one is taken only with empty hands.
    if (!t.in_hand) {
      for (int64_t waited = 0; waited < kTakeWaitMs && !t.in_hand; waited += kTakeSliceMs) {
        if (stop.stop_requested()) return;
        t.in_hand = q.Get(kTakeSliceMs);
      }
      if (!t.in_hand) return;
    }
    // The item stays in hand until it is written: a wait cut short by a
    // stop or a level change keeps it for the next pass.
    for (;;) {
      while (!session.isOpen()) {
        if (stop.stop_requested() || session.Source().Shutdown.load()) return;
        session.WaitForConnectionFor(100);
      }
      // Read again because the wait for a connection may have been long. If the session's
      // handshake was made at level 0 and the configuration now asks for 1, the session is closed
      // and the loop waits for one opened at the new level.
      cfg = session.Source().Get();
      if (cfg->CypherLevel == session.HandshakeLevel()) break;
      t.level = cfg->CypherLevel;
      session.Close();
    }
    t.level = cfg->CypherLevel;
    TimeSync(t, *cfg);

    // From here the item belongs to this pass: each return below lets it go unless it is put back
    // in hand.
    TcpSendPtr item = std::move(t.in_hand);
    const secure::SessionKeysPtr keys = session.Keys().Keys();
    const char* debug = nullptr;
    int64_t n = 0;
    try {
      n = Encode(t.buf, *item, cfg->CypherLevel, *keys, &debug);
    } catch (const std::exception& e) {
      q.Counters().encode_failed.fetch_add(1);
      logutil::Println("KX10902", "encode ", pack::GetPackTypeString(item->pack->GetPackType()),
                       ": ", e.what());
      // The item has not reached RetryQueue yet, so a pack that cannot be serialised is dropped
      // for good and not tried again.
      return;
    }
    const std::string_view type_name = pack::GetPackTypeString(item->pack->GetPackType());
    if (cfg->DebugTcpSendEnabled && cfg->DebugTcpSendPacks.count(std::string(type_name)) > 0) {
      logutil::Infoln("[DEBUG]", debug, type_name, " flush=", item->flush, " size=", n);
    }
    if (n < 0) {
      q.Counters().cipher_refused.fetch_add(1);
      return;
    }
    const bool retry = cfg->ConfFailover.NetFailoverRetrySendDataEnabled;
    // Placed before the write, so that an item whose session breaks during the write is already
    // there for the next open to resend.
    if (retry) session.Retry().Put(item);
    if (options_.before_write) options_.before_write();
    bool no_session = false;
    session.SendFrame(item->flag, t.buf.MutableBytes(), item->flush, &no_session);
    if (no_session) {
      // Closed since the wait above (the time-sync write, the receiver or
      // the keeper): nothing was written, so the item waits for the next
      // session, out of RetryQueue so that the resend does not carry it
      // too; unless a reconnection has resent it already.
      if (!retry || session.TakeBackUnwritten(item)) t.in_hand = std::move(item);
      return;
    }
    q.Counters().sent.fetch_add(1, std::memory_order_relaxed);
    // Compared after the write with the body size alone, so the 22 header bytes do not count
    // towards the limit.
    if (n > cfg->NetSendMaxBytes) Oversize(n, *cfg);
  } catch (const std::exception& e) {
    // Closing the session makes the next pass wait for a new connection instead of going on with
    // one in an unknown state.
    logutil::Println("KX10901", " Recover ", e.what());
    session.Close();
  }
}

// ---- The process link ------------------------------------------------------

namespace {

std::mutex& PackageLock() {
  // Kept on the heap and not destroyed, so sender threads still running at exit can lock it.
  static std::mutex* mu = new std::mutex();
  return *mu;
}

TcpQueue* g_queue = nullptr;   // guarded by PackageLock at creation
Senders* g_senders = nullptr;  // never destroyed
std::once_flag g_queue_once;
std::once_flag g_manager_once;

void MakeQueue() {
  const auto cfg = agentconfig::GetConfig();
  g_queue = new TcpQueue(cfg->NetSendQueue1Size, cfg->NetSendQueue2Size, GetNetCounters());
}

}  // namespace

TcpQueue& GetTcpQueue() {
  // The queue is made on first use with the capacities configured at that moment; later callers
  // get the same object.
  std::call_once(g_queue_once, MakeQueue);
  return *g_queue;
}

void ApplyQueueCapacities(TcpQueue& queue, const agentconfig::Config& cfg) {
  queue.SetCapacity(cfg.NetSendQueue1Size, cfg.NetSendQueue2Size);
}

void InitSender() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The new threads need this lock for their first pass, so they cannot take an item until
    // g_senders is set and this block ends.
    std::lock_guard<std::mutex> package(PackageLock());
    TcpQueue& q = GetTcpQueue();
    const auto cfg = agentconfig::GetConfig();
    if (cfg->QueueLogEnabled) {
      logutil::Println("KX10900-02", "Tcp Sender Queue=",
                       gofmt::Sprintf("%d,%d", q.GetCapacity1(), q.GetCapacity2()),
                       ",thread_count=", cfg->QueueTcpSenderThreadCount);
    }
    SenderOptions o;
    o.queue = &q;
    o.session = &GetTcpSession();
    o.package_lock = &PackageLock();
    o.threads = cfg->QueueTcpSenderThreadCount;
    g_senders = new Senders(o);
  });
}

// Starts the senders on first use, then only queues the pack. True means lane 1 accepted it, not
// that it was written; false means a null pack, a full lane or a queue already shut.
bool Send(uint8_t flag, pack::PackPtr p, bool flush) {
  InitSender();
  auto item = std::make_shared<TcpSend>();
  item->flag = flag;
  item->pack = std::move(p);
  item->flush = flush;
  return GetTcpQueue().Put1(std::move(item));
}

// Differs from Send only in the lane, so profile packs fill lane 2 without using up the room of
// lane 1.
bool SendProfile(uint8_t flag, pack::PackPtr p, bool flush) {
  InitSender();
  auto item = std::make_shared<TcpSend>();
  item->flag = flag;
  item->pack = std::move(p);
  item->flush = flush;
  return GetTcpQueue().Put2(std::move(item));
}

bool StartNet() {
  secure::GetSecuritySession();
  InitSender();
  InitReceiver();
  // Senders and receiver are already running here, so items can be queued while this call waits
  // for the connection.
  const bool open = GetTcpSession().WaitForConnection();
  // A repeated StartNet waits again and returns its own result, but the capacity observer is added
  // just once.
  std::call_once(g_manager_once, [] {
    conf::AddConfObserver("TcpManager",
                          [] { ApplyQueueCapacities(GetTcpQueue(), *agentconfig::GetConfig()); });
  });
  return open;
}

}  // namespace vondle::net

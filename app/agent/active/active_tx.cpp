/*
 * Turns the tracer's open transactions into stack reports and value maps. Both report entry points
 * fill one Report and hand it to dump, which updates the transaction's context under the tracer's
 * lock, then hashes the stack lines and sends texts and pack through the sink with the lock
 * released. The list and the detail follow the same pattern: copy what is needed inside the
 * tracer's callback, then build the map from the copy. Work added inside those callbacks lengthens
 * the time the lock is held.
 */
#include "app/agent/active/active_tx.h"

#include <bit>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "app/agent/trace/seams.h"
#include "commonlib/lang/pack/active_stack_pack.h"
#include "commonlib/lang/pack/text_pack.h"
#include "commonlib/lang/pack/udp/udp_active_stack_pack1.h"
#include "commonlib/lang/step/step.h"
#include "commonlib/lang/value/basic_values.h"
#include "commonlib/lang/value/list_value.h"
#include "commonlib/util/hash/hash.h"

namespace vondle::active {

namespace {

// The bit pattern of a normally distributed double: the snapshot's id.
int64_t RandomSeq() {
  // Each thread seeds and keeps its own generator, so concurrent dumps share no random state and
  // need no lock here.
  thread_local std::mt19937_64 gen{std::random_device{}()};
  thread_local std::normal_distribution<double> dist;
  return std::bit_cast<int64_t>(dist(gen));
}

// The non-empty lines of a stack text.
std::vector<std::string_view> StackLines(std::string_view stack) {
  std::vector<std::string_view> out;
  size_t start = 0;
  // The bound includes size() so that a text ending in a line feed, or an empty one, takes one
  // last pass that finds nothing and breaks. "a\n\nb\n" gives "a" and "b". The results are views
  // into the argument and are valid only while its text lives.
  while (start <= stack.size()) {
    const size_t lf = stack.find('\n', start);
    const size_t end = lf == std::string_view::npos ? stack.size() : lf;
    if (end > start) out.push_back(stack.substr(start, end - start));
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  return out;
}

int32_t Wrap32(int64_t v) noexcept {
  // Keeps the low 32 bits, so 4294967301 becomes 5; a longer span wraps and is not clamped.
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v)));
}
int64_t Sub64(int64_t a, int64_t b) noexcept {
  // The subtraction is done unsigned because signed overflow would be undefined; extreme inputs
  // wrap instead.
  return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}

// The fields the list needs (no texts but the name).
void CopyListed(const trace::TraceContext& c, ActiveSummary& s) {
  // Runs inside the tracer's callback, so it copies numbers only. NameAt and NameLen stay
  // untouched: CopyOpen sets them, while the detail keeps its name in a string of its own.
  s.ServiceHash = c.ServiceHash;
  s.ProfileSeq = c.ProfileSeq;
  s.RemoteIp = c.RemoteIp;
  s.WClientId = c.WClientId;
  s.StartTime = c.StartTime;
  s.Cpu = Sub64(c.EndCpu, c.StartCpu);
  s.Malloc = Sub64(c.EndMalloc, c.StartMalloc);
  s.SqlCount = c.SqlCount;
  s.SqlTime = c.SqlTime;
  s.FetchCount = c.FetchCount;
  s.FetchTime = c.FetchTime;
  s.HttpcCount = c.HttpcCount;
  s.HttpcTime = c.HttpcTime;
  s.ThreadId = c.ThreadId;
  s.ActiveDbc = c.ActiveDbc;
  s.ActiveSqlhash = c.ActiveSqlhash;
  s.Mtid = c.Mtid;
  s.Mdepth = c.Mdepth;
  s.McallerTxid = c.McallerTxid;
  s.McallerPcode = c.McallerPcode;
}

}  // namespace

ActiveTx::ActiveTx(trace::TraceContextManager& tx, data::Sink& sink,
                   const trace::TracerConfigSource& config, const dateutil::Clock& clock)
    : tx_(tx), sink_(sink), config_(config), clock_(clock) {}

void ActiveTx::SendActiveStack1(const udp::UdpPackPtr& pack) {
  const auto* p = udp::PackAs<udp::UdpActiveStackPack1>(pack);
  if (p == nullptr) return;
  Report r;
  r.txid = p->Txid;
  r.binary = true;
  r.time = p->Time;
  r.index = p->Index;
  r.parent = p->Parent;
  // The report only views the text, which is enough because dump finishes before this method
  // returns.
  r.stack = p->Stack;
  dump(r);
}

void ActiveTx::SendActiveStack(int64_t txid, std::string_view stack) {
  // Index and parent keep their -1 and binary stays false, so dump takes the times from the
  // agent's clock and leaves the step without an index.
  Report r;
  r.txid = txid;
  r.stack = stack;
  dump(r);
}

void ActiveTx::dump(const Report& r) {
  const trace::TracerConfigPtr conf = config_.GetTracerConfig();
  auto out = pack::NewActiveStackPack();
  out->Time = r.binary ? r.time : clock_.Now();
  out->Seq = RandomSeq();
  // The step is made before the lock; only the elapsed time needs the
  // context.
  auto step = std::make_unique<step::ActiveStackStep>();
  // The step in the profile and the pack sent to the sink carry the same Seq, which ties the two
  // together.
  step->Seq = out->Seq;
  step->HasCallstack = true;
  // A negative index means the report has no place in a series; Index, Parent and flag 2 are set
  // together or not at all.
  if (r.binary && r.index >= 0) {
    step->Index = r.index;
    step->Parent = r.parent;
    step->SetTrue(2);
  }
  // Read before the lock to keep the callback short. A binary report measures elapsed time from
  // its own time instead: report time 10500 and start 10000 give 500.
  const int64_t sys_now = r.binary ? 0 : clock_.SystemNow();
  const bool open = tx_.WithOpenContext(r.txid, [&](trace::TraceContext& c) {
    out->ProfileSeq = c.ProfileSeq;
    out->Service = c.ServiceHash;
    out->Elapsed = Wrap32(Sub64(r.binary ? out->Time : sys_now, c.StartTime));
    // Counted through unsigned so that the largest value wraps rather than overflowing. The count
    // rises even when the context has no profile to take the step.
    c.ProfileActive = static_cast<int32_t>(static_cast<uint32_t>(c.ProfileActive) + 1u);
    step->StartTime = out->Elapsed;
    // Ownership passes to the profile here, so the step must be complete by now; without a profile
    // it is freed when dump returns.
    if (c.Profile != nullptr) c.Profile->AddTail(std::move(step));
  });
  if (!open) return;

  const std::vector<std::string_view> lines = StackLines(r.stack);
  const int64_t limit = conf->TraceActiveCallstackDepth > 0 ? conf->TraceActiveCallstackDepth : 0;
  // The cut comes before the ordering, so the first lines of the text survive in either order.
  // Lines a, b, c, d at depth 3 become a, b, c when the order is kept and c, b, a when reversed; d
  // is dropped.
  const size_t depth = std::min(lines.size(), static_cast<size_t>(limit));
  const bool keep_order = conf->AppType == 4 || conf->AppType == 21;
  out->CallStack.resize(depth);
  int32_t x = 0;
  for (size_t j = 0; j < depth; ++j) {
    const std::string_view line = keep_order ? lines[j] : lines[depth - 1 - j];
    const int32_t h = hash::HashStr(line);
    out->CallStack[j] = h;
    // XOR does not depend on order, so the same lines give the same CallStackHash reversed or not;
    // with no lines it is 0.
    x ^= h;
    // The text of each hash goes to the sink ahead of the pack that refers to it.
    sink_.SendHashText(pack::TEXT_STACK_ELEMENTS, h, line);
  }
  out->CallStackHash = x;
  sink_.Send(std::move(out));
}

void ActiveTx::CopyOpen(ActiveSummaries& out) {
  // clear keeps the capacity, which is what makes reusing the caller's buffers worthwhile.
  out.rows.clear();
  out.names.clear();
  // The count is read before the walk, so 16 spare rows cover transactions opened in between. 100
  // open ones reserve 116 rows and 5568 name bytes; beyond that the buffers grow and the result is
  // still right.
  const size_t n = static_cast<size_t>(std::max<int64_t>(tx_.OpenCount(), 0)) + 16;
  out.rows.reserve(n);
  out.names.reserve(n * 48);
  // Names go into one buffer: no allocation per row while ctxLock is held.
  tx_.ForEachOpen([&](const trace::TraceContext& c) {
    out.rows.emplace_back();
    ActiveSummary& s = out.rows.back();
    CopyListed(c, s);
    // An offset, not a view, because a later append may move the buffer. Names "/a" and "/bc" are
    // stored as (0, 2) and (2, 3).
    s.NameAt = out.names.size();
    s.NameLen = c.ServiceName.size();
    out.names.append(c.ServiceName);
  });
}

std::shared_ptr<value::MapValue> ActiveTx::GetActiveTxList() {
  // One list at a time reuses the buffers, whose pages then stay touched:
  // first touches under ctxLock would cost more than the copy itself.
  std::lock_guard<std::mutex> one(listMu_);
  ActiveSummaries& open = scratch_;
  CopyOpen(open);
  // Read once after the copy, so all rows share one time and their elapsed values are comparable.
  const int64_t now = clock_.SystemNow();
  auto m = value::NewMapValue();
  std::shared_ptr<value::ListValue> l[std::size(kActiveListKeys)];
  // The numeric indexes below follow the order of kActiveListKeys; a key added or moved there
  // needs the same change here. With nothing open, the answer still has all its lists, empty.
  for (size_t i = 0; i < std::size(kActiveListKeys); ++i) l[i] = m->NewList(kActiveListKeys[i]);
  for (const ActiveSummary& s : open.rows) {
    // Every row appends exactly one value to each list. Skipping one would shift that list against
    // the others, since position alone links the values of a transaction.
    l[0]->AddLong(now);
    l[1]->AddLong(s.ServiceHash);
    l[2]->AddString(open.names.substr(s.NameAt, s.NameLen));
    l[3]->AddLong(s.ProfileSeq);
    l[4]->AddLong(s.RemoteIp);
    l[5]->AddLong(s.WClientId);
    l[6]->AddLong(s.WClientId);
    l[7]->AddLong(Sub64(now, s.StartTime));
    l[8]->AddLong(s.Cpu < 0 ? 0 : s.Cpu);
    l[9]->AddLong(s.Malloc);
    l[10]->AddLong(s.SqlCount);
    l[11]->AddLong(s.SqlTime);
    l[12]->AddLong(s.HttpcCount);
    l[13]->AddLong(s.HttpcTime);
    l[14]->AddLong(s.ThreadId);
    l[15]->AddLong(s.ActiveDbc);
    l[16]->AddLong(s.ActiveSqlhash);
    l[17]->AddLong(0);  // no active HTTP-call hash is tracked
  }
  return m;
}

std::shared_ptr<value::MapValue> ActiveTx::GetCurrentStackDetail(int64_t txid,
                                                                 std::string_view stack) {
  ActiveSummary s;
  std::string name;
  std::string host;
  std::string method;
  bool found = false;
  tx_.WithOpenContext(txid, [&](trace::TraceContext& c) {
    // The context found must also carry this id as its profile sequence; otherwise it is treated
    // as not found.
    if (c.ProfileSeq != txid) return;
    found = true;
    CopyListed(c, s);
    // The texts are copied while the lock is held, since the context may change or close once it
    // is released.
    name = c.ServiceName;
    host = c.HttpHost;
    method = c.HttpMethod;
  });
  auto m = value::NewMapValue();
  // An unknown transaction gives an empty map, never null.
  if (!found) return m;
  const int64_t now = clock_.SystemNow();
  m->PutLong("time", now);
  m->PutLong("tx_hash", s.ServiceHash);
  m->PutString("tx_name", std::move(name));
  m->PutLong("profile", s.ProfileSeq);
  m->PutLong("ip", s.RemoteIp);
  m->PutLong("userid", s.WClientId);
  m->PutLong("wclientId", s.WClientId);
  m->PutLong("elapsed", Sub64(now, s.StartTime));
  m->PutLong("cputime", s.Cpu);
  m->PutLong("malloc", s.Malloc);
  m->PutLong("sqlCount", s.SqlCount);
  m->PutLong("sqlTime", s.SqlTime);
  m->PutLong("fetchCount", s.FetchCount);
  m->PutLong("fetchTime", s.FetchTime);
  m->PutLong("httpcCount", s.HttpcCount);
  m->PutLong("httpcTime", s.HttpcTime);
  m->PutLong("threadId", s.ThreadId);
  m->PutLong("threadStat", 0);
  if (!host.empty()) m->PutString("httpHost", std::move(host));
  // The SQL hash alone decides: while it is 0, both keys are left out, whatever ActiveDbc holds.
  if (s.ActiveSqlhash != 0) {
    m->PutLong("act_dbc", s.ActiveDbc);
    m->PutLong("act_sql", s.ActiveSqlhash);
  }
  m->PutString("method", std::move(method));
  if (s.Mtid != 0) {
    m->PutLong("mtid", s.Mtid);
    m->PutLong("mdepth", s.Mdepth);
    m->PutLong("mcaller", s.McallerTxid);
    m->PutLong("mcaller_pcode", s.McallerPcode);
  }
  // A text without a line feed adds no "callstack" key.
  if (stack.find('\n') != std::string_view::npos) {
    std::shared_ptr<value::ListValue> l = m->NewList("callstack");
    size_t start = 0;
    for (;;) {
      const size_t lf = stack.find('\n', start);
      // Unlike StackLines, this keeps empty lines, the text's order and the full depth: "a\n\nb\n"
      // gives "a", "", "b", "".
      l->AddString(std::string(
          stack.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start)));
      if (lf == std::string_view::npos) break;
      start = lf + 1;
    }
  }
  return m;
}

ActiveStacks& GetActiveStacks() {
  // The first caller builds the object while concurrent callers wait. The seams are dereferenced
  // at that moment, so they must be in place before the first call.
  static ActiveTx* const a = [] {
    const trace::TracerSeams& s = trace::ProcessSeams();
    return new ActiveTx(trace::GetTraceContextManager(), *s.sink, *s.config, *s.clock);
  }();
  return *a;
}

}  // namespace vondle::active

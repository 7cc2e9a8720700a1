// Packs through the server link to a loopback drain (the test collection
// server counting frames): Encode and frame on the caller's thread
// (BM_LinkEncodeFrame, which must not allocate per pack), and the whole
// road through the lane and a sender thread (BM_LinkLaneToDrain), each at
// 200 B, 4 KiB and 1 MiB with flags 0, 1 and 2, beside a bare
// EVP_EncryptUpdate of the same bytes (BM_LinkBareEncryptUpdate).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "alloc_counter.h"
#include "app/agent/config/config.h"
#include "app/agent/secure/security_master.h"
#include "app/lang/conf/conf.h"
#include "app/net/tcp_queue.h"
#include "app/net/tcp_session.h"
#include "app/util/logutil/logutil.h"
#include "commonlib/lang/pack/log_sink_pack.h"
#include "commonlib/lang/pack/pack_util.h"
#include "tools/test_server/test_server.h"

namespace {

using namespace vondle;

// One agent link against one drain.
struct Link {
  // The server is built first, in the initialiser, because its port and access key go into the
  // configuration text. The body then builds source, master and session in that order, each
  // needing the one before, and opens the session. A failed open is not reported here; callers
  // test isOpen() before they measure.
  explicit Link(int32_t level) : server(Options(level)) {
    source = std::make_unique<agentconfig::StaticConfigSource>(agentconfig::ConfigFromText(
        "accesskey=" + server.AccessKey() + "\nvondle.server.host=127.0.0.1\nvondle.server.port=" +
        std::to_string(server.Port()) + "\ncypher_level=" + std::to_string(level) +
        "\nobject_name=bench\nnet_send_max_bytes=16777216\n"));
    secure::SecurityMasterOptions o;
    o.source = source.get();
    // These hooks answer with fixed or empty values, so that the link does not depend on the
    // host's environment, files or network names.
    o.lookup = [](std::string_view) { return std::string(); };
    o.file_value = [](std::string_view) { return std::optional<std::string>(); };
    o.set_values = [](const std::map<std::string, std::string>&) {};
    o.hostname = [] { return std::string("bench"); };
    o.docker_id = [] { return std::string(); };
    o.local_ips = [] { return std::string("127.0.0.1"); };
    o.observers = &observers;
    o.register_observer = false;
    master = std::make_unique<secure::SecurityMaster>(o);
    net::TcpSessionOptions so;
    so.source = source.get();
    so.master = master.get();
    so.keys = &keys;
    so.counters = &counters;
    so.register_close_hook = [](std::function<void()>) {};
    so.start_keeper = false;
    session = std::make_unique<net::TcpSession>(so);
    session->open();
  }
  // Static because it runs in the initialiser of the first member, before the rest of the object
  // exists.
  static testserver::ServerOptions Options(int32_t level) {
    testserver::ServerOptions o;
    o.level = level;
    o.record = false;
    return o;
  }
  // The argument is a running total since the server started, not a number of further frames. It
  // returns only when that total is reached, so it must not exceed what is really sent.
  void WaitDrained(uint64_t n) {
    while (server.Drained() < n) std::this_thread::yield();
  }

  // The declaration order carries the lifetimes. The session holds raw pointers to the source,
  // master, keys and counters, so it stands last and is destroyed first, and the server outlives
  // it.
  testserver::TestServer server;
  std::unique_ptr<agentconfig::StaticConfigSource> source;
  conf::ObserverRegistry observers;
  std::unique_ptr<secure::SecurityMaster> master;
  secure::SecuritySession keys;
  net::NetCounters counters;
  std::unique_ptr<net::TcpSession> session;
};

// The size is that of the content alone; the encoded pack also carries its category and other
// fields.
std::unique_ptr<pack::LogSinkPack> MakePack(size_t n) {
  auto p = std::make_unique<pack::LogSinkPack>();
  p->Category = "bench";
  p->Content.assign(n, 'q');
  return p;
}

void Args(benchmark::internal::Benchmark* b) {
  // Nine runs in all; range(0) is the content size and range(1) the flag.
  for (int64_t size : {200, 4096, 1 << 20}) {
    for (int64_t flag : {0, 1, 2}) b->Args({size, flag});
  }
}

void BM_LinkEncodeFrame(benchmark::State& state) {
  logutil::SetLogInterval(60);
  Link link(128);
  if (!link.session->isOpen()) {
    state.SkipWithError("no session");
    return;
  }
  net::TcpSend item;
  item.flag = static_cast<uint8_t>(state.range(1));
  item.pack = MakePack(static_cast<size_t>(state.range(0)));
  item.flush = true;
  io::DataOutputX buf;
  const secure::SessionKeysPtr keys = link.keys.Keys();
  // Frames drained so far are the base, so the waits below hold whatever the server has already
  // counted.
  uint64_t sent = link.server.Drained();
  // Warm the buffers: the first pack sizes them.
  net::Encode(buf, item, 128, *keys);
  link.session->SendFrame(item.flag, buf.MutableBytes(), true);
  link.WaitDrained(++sent);
  const uint64_t allocs = bench::AllocCount();
  for (auto _ : state) {
    net::Encode(buf, item, 128, *keys);
    link.session->SendFrame(item.flag, buf.MutableBytes(), true);
  }
  // Read before the wait and the codec runs below, so that it covers the loop alone.
  const uint64_t spent = bench::AllocCount() - allocs;
  // The timer has stopped by now, so the drain's lag is not measured; the wait lets the frames
  // arrive before the link is torn down. With sent at 1 and 1000 iterations it waits for 1001.
  link.WaitDrained(sent + state.iterations());
  const double per = static_cast<double>(std::max<int64_t>(state.iterations(), 1));
  state.counters["allocs/pack"] = static_cast<double>(spent) / per;
  // What the pack's own serialisation takes, which the link cannot avoid.
  const uint64_t before = bench::AllocCount();
  for (int i = 0; i < 100; ++i) {
    buf.Clear();
    pack::WritePack(buf, *item.pack);
  }
  state.counters["codec_allocs/pack"] = static_cast<double>(bench::AllocCount() - before) / 100;

  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_LinkEncodeFrame)->Apply(Args)->UseRealTime();

void BM_LinkLaneToDrain(benchmark::State& state) {
  logutil::SetLogInterval(60);
  Link link(128);
  if (!link.session->isOpen()) {
    state.SkipWithError("no session");
    return;
  }
  net::TcpQueue queue(0, 0, link.counters);
  net::SenderOptions o;
  o.queue = &queue;
  o.session = link.session.get();
  // Declared after the queue and the link because it works on both through raw pointers.
  net::Senders senders(o);
  const size_t n = static_cast<size_t>(state.range(0));
  const auto flag = static_cast<uint8_t>(state.range(1));
  // The first item also brings a time-sync request.
  auto item = std::make_shared<net::TcpSend>();
  item->flag = flag;
  item->pack = MakePack(n);
  item->flush = true;
  queue.Put1(item);
  link.WaitDrained(2);
  uint64_t expect = 2;
  for (auto _ : state) {
    auto it = std::make_shared<net::TcpSend>();
    it->flag = flag;
    it->pack = MakePack(n);
    it->flush = true;
    queue.Put1(std::move(it));
    // One pack is in flight at a time, so an iteration is the full trip of a single pack,
    // including building it and the hand-over between threads, not the throughput of a full queue.
    // The totals awaited run 3, 4, 5 and so on.
    link.WaitDrained(++expect);
  }
  senders.Stop();
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
// Wall time is needed here, as the sender works on another thread whose CPU time the default
// measure would miss.
BENCHMARK(BM_LinkLaneToDrain)->Apply(Args)->UseRealTime();

// The floor for flag 2: one context, one update, the same bytes.
void BM_LinkBareEncryptUpdate(benchmark::State& state) {
  // Rounds up to whole 16-byte blocks, as padding is off: 200 becomes 215 / 16 * 16 = 208, while
  // 4096 and 1 MiB stay as they are.
  const size_t n = (static_cast<size_t>(state.range(0)) + 15) / 16 * 16;
  std::vector<uint8_t> in(n, 'q'), out(n + 16);
  const uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // The context is set up once and never finalised; ECB keeps no chaining state, so repeated
  // updates do the same work.
  EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key, nullptr);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  for (auto _ : state) {
    int len = 0;
    EVP_EncryptUpdate(ctx, out.data(), &len, in.data(), static_cast<int>(n));
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  // Counts the size asked for, not the rounded one, to match the link benchmarks' byte rates.
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_LinkBareEncryptUpdate)->Arg(200)->Arg(4096)->Arg(1 << 20);

}  // namespace

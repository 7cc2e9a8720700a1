// Decoding of step profiler packs, and whole datagrams of mixed items cut,
// decoded and closed as the profiler channel does. ns and heap allocations
// per item after warm-up.
#include <benchmark/benchmark.h>

#include "alloc_counter.h"
#include "commonlib/io/bytes.h"
#include "commonlib/lang/pack/udp/udp_tx_end_pack.h"
#include "commonlib/lang/pack/udp/udp_tx_error_pack.h"
#include "commonlib/lang/pack/udp/udp_tx_httpc_pack.h"
#include "commonlib/lang/pack/udp/udp_tx_method_pack.h"
#include "commonlib/lang/pack/udp/udp_tx_sql_pack.h"
#include "commonlib/lang/pack/udp/udp_tx_start_pack.h"

namespace {

using namespace vondle;

const std::string kSql =
    "SELECT o.order_id, o.customer_id, o.created_at, o.total, l.sku, l.qty, l.price FROM orders o "
    "JOIN order_lines l ON l.order_id = o.order_id WHERE o.customer_id = @cust AND o.status = 1 "
    "ORDER BY o.created_at DESC";  // 200 bytes
const std::string kDbc =
    "Server=db01.internal;Database=shop;User Id=shop_app;Password=Sup3rS3cret!;Pooling=true";

// Appends whole frames, numbered from 100 upwards, until the size is reached, then cuts to exactly
// that many bytes. A frame is 89 bytes here, so Stack(300) builds four and keeps three plus the
// first 33 bytes of the fourth.
std::string Stack(size_t bytes) {
  std::string s;
  int i = 0;
  while (s.size() < bytes) {
    s += "   at Shop.Services.OrderService.Load(Int32 id, String name) in C:\\src\\Order.cs:line ";
    s += std::to_string(100 + i++);
    s += "\n";
  }
  s.resize(bytes);
  return s;
}

// Fills the head fields with constants, so body sizes and allocation counts repeat from run to
// run. It is a template because it needs only the field names, whatever the pack type.
template <class P>
void SetHead(P& p) {
  p.Txid = 8123456789012345678;
  p.Time = 1766300000123;
  p.Elapsed = 12;
  p.Cpu = 300;
  p.Mem = 2048;
  p.Pid = 4242;
  p.ThreadId = 17;
}

// Encodes the body alone. Type and version are not added here: ToPack takes them as arguments, and
// AppendItem writes them in front of the body. Decoding has to use the same version that was given
// to Write.
io::Bytes SqlBody(int32_t ver) {
  udp::UdpTxSqlPack p;
  p.Ver = ver;
  SetHead(p);
  p.Dbc = kDbc;
  p.Sql = kSql;
  p.Fetch = 25;
  io::DataOutputX out;
  p.Write(out);
  return out.TakeBytes();
}

io::Bytes HttpcBody(int32_t ver) {
  udp::UdpTxHttpcPack p;
  p.Ver = ver;
  SetHead(p);
  p.Url = "https://inventory.internal:8443/api/v1/stock?sku=AB-1234&warehouse=7";
  // Larger than a 32-bit integer can hold, so the full width of the id is exercised.
  p.StepId = 5566778899;
  p.Driver = "HttpClient";
  io::DataOutputX out;
  p.Write(out);
  return out.TakeBytes();
}

io::Bytes MethodBody(int32_t ver) {
  udp::UdpTxMethodPack p;
  p.Ver = ver;
  SetHead(p);
  p.Method = "Shop.Services.OrderService.Load(Int32)";
  p.Stack = Stack(300);
  io::DataOutputX out;
  p.Write(out);
  return out.TakeBytes();
}

io::Bytes ErrorBody(int32_t ver) {
  udp::UdpTxErrorPack p;
  p.Ver = ver;
  SetHead(p);
  p.ErrorType = "System.InvalidOperationException";
  p.ErrorMessage = "Sequence contains no elements";
  p.Stack = Stack(2048);
  io::DataOutputX out;
  p.Write(out);
  return out.TakeBytes();
}

// Shared by the single-pack benchmarks: the body is encoded once by the caller, and only decoding
// and closing are timed.
void Run(benchmark::State& state, uint8_t type, int32_t ver, const io::Bytes& body) {
  for (int i = 0; i < 1000; ++i) udp::ClosePack(udp::ToPack(type, ver, body));
  // Read after the 1000 warm-up rounds, so that first-use allocations stay out of the average.
  const uint64_t before = bench::AllocCount();
  for (auto _ : state) {
    udp::UdpPackPtr p = udp::ToPack(type, ver, body);
    // Keeps the compiler from discarding a decode whose result is otherwise unused.
    benchmark::DoNotOptimize(p.get());
    udp::ClosePack(std::move(p));
  }
  // The difference is averaged over the iterations: 3000 allocations in 1000 iterations show as 3.
  state.counters["allocs/item"] = benchmark::Counter(
      static_cast<double>(bench::AllocCount() - before), benchmark::Counter::kAvgIterations);
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(std::to_string(body.size()) + " B body");
}

void BM_ToPackSql(benchmark::State& state) {
  // The argument is the pack version, used for both encoding and decoding.
  const int32_t ver = static_cast<int32_t>(state.range(0));
  Run(state, udp::TX_SQL, ver, SqlBody(ver));
}
BENCHMARK(BM_ToPackSql)->Arg(50100)->Arg(60100);

void BM_ToPackHttpc(benchmark::State& state) { Run(state, udp::TX_HTTPC, 60102, HttpcBody(60102)); }
BENCHMARK(BM_ToPackHttpc);

void BM_ToPackMethod(benchmark::State& state) {
  Run(state, udp::TX_METHOD, 50100, MethodBody(50100));
}
BENCHMARK(BM_ToPackMethod);

// The error stack travels in families F20 and F30 only.
void BM_ToPackError2KStack(benchmark::State& state) {
  Run(state, udp::TX_ERROR, 30103, ErrorBody(30103));
}
BENCHMARK(BM_ToPackError2KStack);

// One item: type byte, version, body length, body.
void AppendItem(io::DataOutputX& out, uint8_t type, int32_t ver, const io::Bytes& body) {
  // The header takes 1 + 4 + 4 = 9 bytes. The cutting loop below relies on these offsets: version
  // at 1, length at 5, body at 9.
  out.WriteByte(type).WriteInt(ver).WriteInt(static_cast<int32_t>(body.size())).WriteBytes(body);
}

// Ten mixed items of one transaction, cut, decoded and closed with a no-op
// consumer: the profiler channel's work per datagram.
void BM_DatagramTenItems(benchmark::State& state) {
  constexpr int32_t ver = 50100;
  udp::UdpTxStartPack start;
  start.Ver = ver;
  // The same head as the step bodies, so all ten items carry one Txid.
  SetHead(start);
  start.Host = "shop.example.com:8080";
  start.Uri = "/catalog/item/detail.aspx?id=123456";
  start.Ipaddr = "192.168.10.44";
  start.UAgent = "Mozilla/5.0 (Windows NT 10.0; Win64; x64)";
  start.HttpMethod = "GET";
  io::DataOutputX sb;
  start.Write(sb);
  udp::UdpTxEndPack end;
  end.Ver = ver;
  SetHead(end);
  end.Host = start.Host;
  end.Uri = start.Uri;
  end.Status = 200;
  io::DataOutputX eb;
  end.Write(eb);

  io::DataOutputX dg;
  // The items add up as 1 start, 4 SQL, 1 HTTP call, 2 methods, 1 error and 1 end. The divisor 10
  // in the allocation counter depends on this total.
  AppendItem(dg, udp::TX_START, ver, sb.ToByteArray());
  for (int i = 0; i < 4; ++i) AppendItem(dg, udp::TX_SQL, ver, SqlBody(ver));
  AppendItem(dg, udp::TX_HTTPC, ver, HttpcBody(ver));
  AppendItem(dg, udp::TX_METHOD, ver, MethodBody(ver));
  AppendItem(dg, udp::TX_METHOD, ver, MethodBody(ver));
  AppendItem(dg, udp::TX_ERROR, ver, ErrorBody(ver));
  AppendItem(dg, udp::TX_END, ver, eb.ToByteArray());
  const io::Bytes datagram = dg.TakeBytes();

  const auto cut = [&datagram] {
    int items = 0;
    size_t at = 0;
    // The subtraction is unsigned and cannot wrap, because the length check below keeps at from
    // passing the end. A tail shorter than 17 bytes ends the loop.
    while (datagram.size() - at >= 17) {
      const uint8_t type = datagram[at];
      const int32_t v = static_cast<int32_t>(io::DecodeBE(&datagram[at + 1], 4));
      const int32_t len = static_cast<int32_t>(io::DecodeBE(&datagram[at + 5], 4));
      // The negative test comes first, since a negative length cast to size_t would become huge.
      // With 100 bytes left, the longest body accepted is 91, after the 9 header bytes.
      if (len < 0 || static_cast<size_t>(len) > datagram.size() - at - 9) break;
      // The body is passed as a span over the datagram's own bytes, without a separate buffer for
      // each item.
      udp::UdpPackPtr p = udp::ToPack(type, v, io::ByteSpan(&datagram[at + 9], len));
      benchmark::DoNotOptimize(p.get());
      ++items;
      // Steps over header and body to the next type byte: a 50-byte body moves at by 59.
      at += 9 + static_cast<size_t>(len);
    }
    return items;
  };
  for (int i = 0; i < 200; ++i) cut();
  const uint64_t before = bench::AllocCount();
  int items = 0;
  for (auto _ : state) items += cut();
  // Divided by the ten items first, then averaged per datagram: 20 allocations for a datagram show
  // as 2.
  state.counters["allocs/item"] = benchmark::Counter(
      static_cast<double>(bench::AllocCount() - before) / 10, benchmark::Counter::kAvgIterations);
  // Comes to 10 when every item was cut; a lower figure means the loop stopped early and the other
  // counters cover less work.
  state.counters["items/datagram"] = static_cast<double>(items) / state.iterations();
  state.SetItemsProcessed(state.iterations());  // datagrams per second
  state.SetLabel(std::to_string(datagram.size()) + " B datagram");
}
BENCHMARK(BM_DatagramTenItems);

}  // namespace

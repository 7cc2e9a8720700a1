// The connection-text masker: typical texts of every form (bytes per second,
// so ns per byte is its inverse), hostile 64 KiB texts that a quadratic
// scan would choke on, and the SQL pack with an 80-byte connection text.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "alloc_counter.h"
#include "commonlib/io/data_output_x.h"
#include "commonlib/lang/pack/udp/dbc_mask.h"
#include "commonlib/lang/pack/udp/udp_pack.h"
#include "commonlib/lang/pack/udp/udp_tx_sql_pack.h"

namespace {

using namespace vondle;

const std::vector<std::string>& Typical() {
  static const std::vector<std::string> texts = {
      "Server=db01.internal;Database=shop;User Id=shop_app;Password=Sup3rS3cret!;Pooling=true",
      "Driver={ODBC Driver 17 for SQL Server};Server=tcp:db01,1433;Database=shop;UID=app;"
      "PWD={a;b}}c};Encrypt=yes",
      "host=db01.internal port=5432 dbname=shop user=shop_app password='S3 cr\\'et' "
      "sslmode=require",
      "postgres://shop_app:Sup3rS3cret!@db01.internal:5432/shop?sslmode=require",
      "shop_app:Sup3rS3cret!@tcp(db01.internal:3306)/shop?parseTime=true&loc=UTC",
      "jdbc:mysql://db01.internal:3306/shop?user=shop_app&password=Sup3rS3cret!&useSSL=true",
      "jdbc:oracle:thin:shop_app/Sup3rS3cret!@//db01.internal:1521/SHOP",
      "Server=db01.internal;Database=shop;Integrated Security=true;Encrypt=false;Pooling=true",
  };
  return texts;
}

void BM_MaskTypical(benchmark::State& state) {
  const std::string& text = Typical()[static_cast<size_t>(state.range(0))];
  std::string s;
  s.reserve(text.size());
  for (auto _ : state) {
    s.assign(text);
    udp::MaskDbcPassword(s);
    benchmark::DoNotOptimize(s.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.SetLabel(text.substr(0, 24));
}
BENCHMARK(BM_MaskTypical)->DenseRange(0, 7);

std::string Repeat(std::string_view unit, size_t bytes) {
  std::string s;
  while (s.size() < bytes) s += unit;
  s.resize(bytes);
  return s;
}

// 64 KiB texts built to defeat a scan that searches ahead from every
// candidate or moves the tail for every secret.
const std::vector<std::string>& Hostile() {
  constexpr size_t k64 = 64 * 1024;
  static const std::vector<std::string> texts = {
      Repeat("p", k64),
      Repeat("password=a;", k64),
      Repeat("pwd=x ", k64),
      Repeat("a=b;", k64),
      Repeat("=", k64),
      Repeat(" ", k64),
      Repeat("x='", k64),
      Repeat("a:b@", k64),
      Repeat("://a:b@", k64),
      Repeat("u/p@ ", k64),
      Repeat("password=;x ", k64),
      Repeat("Password={a}}", k64),
      "password=" + Repeat("a ", k64),
  };
  return texts;
}

void BM_MaskHostile64K(benchmark::State& state) {
  const std::string& text = Hostile()[static_cast<size_t>(state.range(0))];
  std::string s;
  s.reserve(text.size());
  for (auto _ : state) {
    s.assign(text);
    udp::MaskDbcPassword(s);
    benchmark::DoNotOptimize(s.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.SetLabel(text.substr(0, 12));
}
BENCHMARK(BM_MaskHostile64K)->DenseRange(0, 12)->Unit(benchmark::kMicrosecond);

// The SQL pack as the profiler channel decodes it, with a connection text
// of 80 bytes that holds a password.
void BM_ToPackSqlDbc80(benchmark::State& state) {
  udp::UdpTxSqlPack p;
  p.Ver = 50100;
  p.Txid = 8123456789012345678;
  p.Time = 1766300000123;
  p.Dbc = "Server=db01.internal;Database=shop;User Id=shop_app;Password=Sup3rS3cret!;Pool=1";
  p.Sql = "SELECT id, name FROM items WHERE id = @id";
  io::DataOutputX out;
  p.Write(out);
  const io::Bytes body = out.TakeBytes();
  for (int i = 0; i < 1000; ++i) udp::ClosePack(udp::ToPack(udp::TX_SQL, 50100, body));
  const uint64_t before = bench::AllocCount();
  for (auto _ : state) {
    udp::UdpPackPtr q = udp::ToPack(udp::TX_SQL, 50100, body);
    benchmark::DoNotOptimize(q.get());
    udp::ClosePack(std::move(q));
  }
  state.counters["allocs/item"] = benchmark::Counter(
      static_cast<double>(bench::AllocCount() - before), benchmark::Counter::kAvgIterations);
  state.SetLabel(std::to_string(p.Dbc.size()) + " B dbc");
}
BENCHMARK(BM_ToPackSqlDbc80);

}  // namespace

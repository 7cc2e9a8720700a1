// The per-decode memory budget: its rules, and what decoding hostile and
// ordinary inputs really allocates, counted by a replaced operator new.
#include "commonlib/io/decode_budget.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <new>
#include <ostream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "commonlib/io/data_input_x.h"
#include "commonlib/io/data_output_x.h"
#include "commonlib/io/decode_error.h"
#include "commonlib/lang/pack/composite_pack.h"
#include "commonlib/lang/pack/log_sink_pack.h"
#include "commonlib/lang/pack/pack_type.h"
#include "commonlib/lang/pack/pack_util.h"
#include "commonlib/lang/pack/param_pack.h"
#include "commonlib/lang/pack/tag_count_pack.h"
#include "commonlib/lang/pack/zip_pack.h"
#include "commonlib/lang/value/value.h"
#include "commonlib/util/compressutil/compressutil.h"

// Bytes requested from the heap by this thread (gtest's own allocations on
// other threads never mix in; around a decode nothing else runs here).
namespace {
thread_local int64_t t_heap_bytes = 0;
void* Counted(std::size_t n) {
  t_heap_bytes += static_cast<int64_t>(n);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
}  // namespace

void* operator new(std::size_t n) { return Counted(n); }
void* operator new[](std::size_t n) { return Counted(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
// The non-throwing forms too: left to the runtime, what they allocate would
// come back through the deletes above and never be counted.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  t_heap_bytes += static_cast<int64_t>(n);
  return std::malloc(n ? n : 1);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  t_heap_bytes += static_cast<int64_t>(n);
  return std::malloc(n ? n : 1);
}
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace vondle::io {
namespace {

constexpr int64_t kPerByte = DecodeBudget::kBytesPerInputByte;
constexpr int64_t kBase = DecodeBudget::kBaseBytes;
constexpr int64_t kCap = DecodeBudget::kMaxBytes;

// What a decode of `decoded` bytes may allocate (the rule, written apart
// from the code under test).
int64_t Allowed(int64_t decoded) { return std::min(kCap, 256 * decoded + 64 * 1024); }

struct Outcome {
  int64_t heap = 0;  // bytes allocated by the decode
  bool raised = false;
  std::string what;
};

Outcome Measure(const std::function<void()>& decode) {
  Outcome o;
  const int64_t before = t_heap_bytes;
  try {
    decode();
  } catch (const DecodeError& e) {
    o.raised = true;
    o.what = e.what();
  }
  o.heap = t_heap_bytes - before;
  return o;
}

// --- inputs

// A value list (code 70) of n copies of one value's bytes.
Bytes ListOf(int64_t n, const Bytes& element) {
  DataOutputX out;
  out.WriteByte(value::VALUE_LIST).WriteDecimal(n);
  for (int64_t i = 0; i < n; ++i) out.WriteBytes(element);
  return out.TakeBytes();
}

Bytes ValueBytes(const std::function<void(DataOutputX&)>& write) {
  DataOutputX out;
  write(out);
  return out.TakeBytes();
}

const Bytes kEmptyMap = {value::VALUE_MAP, 0};
const Bytes kEmptyIntMap = {value::INT_VALUE_MAP, 0};
const Bytes kEmptyText = {value::VALUE_TEXT, 0};
// {"name": "x"} (the count 1 is a Decimal: length byte 1, then 1)
const Bytes kNameMap = {value::VALUE_MAP, 1, 1, 4, 'n', 'a', 'm', 'e', value::VALUE_TEXT, 1, 'x'};
// {"": null}: the smallest map with an entry, so the smallest with a table.
const Bytes kNullEntryMap = {value::VALUE_MAP, 1, 1, 0, value::VALUE_NULL};

Bytes PackBytes(pack::Pack& p) { return pack::ToBytesPack(p); }

// A composite of n copies of one serialised pack.
Bytes CompositeOf(int64_t n, const Bytes& packed) {
  pack::CompositePack c;
  DataOutputX out;
  out.WriteShort(pack::PACK_COMPOSITE);
  c.AbstractPack::Write(out);
  out.WriteShort(static_cast<int16_t>(n));
  for (int64_t i = 0; i < n; ++i) out.WriteBytes(packed);
  return out.TakeBytes();
}

Bytes SmallestLogSink() {
  pack::LogSinkPack p;
  return PackBytes(p);
}

Bytes SmallTagCount(int i) {
  pack::TagCountPack p;
  p.Category = "cpu";
  p.PutTag("host", "h" + std::to_string(i % 10));
  p.Put("load", int64_t{i});
  return PackBytes(p);
}

Bytes Repeat(int64_t n, const Bytes& one) {
  Bytes out;
  out.reserve(one.size() * static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) out.insert(out.end(), one.begin(), one.end());
  return out;
}

// --- the budget's own rules

TEST(DecodeBudgetTest, LimitIsPerInputBytePlusABaseUpToTheCap) {
  const int64_t cases[][2] = {
      {0, 64 * 1024},
      {1, 64 * 1024 + 256},
      {1000, 256 * 1000 + 64 * 1024},
      {(kCap - kBase) / kPerByte, kCap},
      {8 * 1024 * 1024, kCap},
      {int64_t{1} << 40, kCap},
  };
  for (const auto& c : cases) {
    DecodeBudget b(c[0]);
    EXPECT_EQ(b.Limit(), c[1]) << c[0];
    EXPECT_EQ(b.Used(), 0);
  }
}

TEST(DecodeBudgetTest, ChargesBeyondTheLimitRaiseAndWithoutABudgetAreIgnored) {
  DecodeBudget::Charge(int64_t{1} << 40);  // no decode under way: ignored
  EXPECT_EQ(DecodeBudget::Current(), nullptr);
  {
    DecodeBudget b(10);
    DecodeBudget::Charge(Allowed(10));
    EXPECT_EQ(b.Used(), Allowed(10));
    try {
      DecodeBudget::Charge(1);
      FAIL() << "no fault one byte past the limit";
    } catch (const DecodeError& e) {
      EXPECT_EQ(std::string(e.what()),
                fmt::format("decoding 10 bytes needs more than {} bytes of memory", Allowed(10)));
    }
  }
  EXPECT_EQ(DecodeBudget::Current(), nullptr);
}

TEST(DecodeBudgetTest, NestedBudgetsJoinTheOuterOneAndInflatedBytesCount) {
  DecodeBudget outer(100);
  {
    DecodeBudget inner(int64_t{1} << 30);  // joins: its input adds nothing
    EXPECT_EQ(DecodeBudget::Current(), &outer);
    EXPECT_EQ(inner.Limit(), Allowed(100));
    DecodeBudget::Charge(500);
    DecodeBudget::AddInput(1000);
  }
  EXPECT_EQ(DecodeBudget::Current(), &outer);
  EXPECT_EQ(outer.Used(), 500);
  EXPECT_EQ(outer.Limit(), Allowed(1100));
}

TEST(DecodeBudgetTest, ABufferReaderBringsItsRemainingBytes) {
  const Bytes b(1000, 0);
  DataInputX in(b);
  in.Skip(600);
  DecodeBudget budget(in);
  EXPECT_EQ(budget.Limit(), Allowed(400));
}

// --- what decodes allocate

struct Form {
  const char* name;
  std::function<Bytes()> make;
  std::function<void(const Bytes&)> decode;
  // The bytes the decode inflates beside its input (none for most).
  std::function<int64_t(const Bytes&)> inflated = [](const Bytes&) { return int64_t{0}; };
};
void PrintTo(const Form& f, std::ostream* os) { *os << f.name; }

void DecodeValue(const Bytes& b) {
  DataInputX in(b);
  value::ReadValue(in);
}
void DecodePack(const Bytes& b) { pack::ToPack(b); }

// Ordinary forms: each costs well under the allowance per byte.
const Form kOrdinary[] = {
    {"ListOfEmptyTexts", [] { return ListOf(100000, kEmptyText); }, DecodeValue},
    {"ListOfOneEntryMaps", [] { return ListOf(20000, kNameMap); }, DecodeValue},
    {"BatchOfSmallTaggedPacks",
     [] {
       pack::CompositePack c;
       for (int i = 0; i < 2000; ++i) c.pack.push_back(pack::ToPack(SmallTagCount(i)));
       return PackBytes(c);
     },
     DecodePack},
};

class OrdinaryForm : public testing::TestWithParam<Form> {};

TEST_P(OrdinaryForm, DecodesWellInsideTheBudget) {
  const Bytes b = GetParam().make();
  const Outcome o = Measure([&] { GetParam().decode(b); });
  ASSERT_FALSE(o.raised) << o.what;
  const double per_byte = static_cast<double>(o.heap) / static_cast<double>(b.size());
  RecordProperty("heap_bytes_per_input_byte", fmt::format("{:.1f}", per_byte));
  // Well inside: at most three quarters of the allowance.
  EXPECT_LT(per_byte, 0.75 * kPerByte) << b.size() << " bytes took " << o.heap;
}

INSTANTIATE_TEST_SUITE_P(Forms, OrdinaryForm, testing::ValuesIn(kOrdinary),
                         [](const auto& info) { return std::string(info.param.name); });

// What the link's reader does with a batch: the pack, then its records.
void GetZipRecords(const Bytes& b) {
  pack::PackPtr p = pack::ToPack(b);
  dynamic_cast<pack::ZipPack&>(*p).GetRecords();
}
void GetLogSinkRecords(const Bytes& b) {
  pack::PackPtr p = pack::ToPack(b);
  dynamic_cast<pack::LogSinkZipPack&>(*p).GetRecords();
}

// The plain size of the gzip data behind a batch's header.
int64_t InflatedSize(const Bytes& b) {
  pack::PackPtr p = pack::ToPack(b);
  const Bytes* records = nullptr;
  if (auto* z = dynamic_cast<pack::ZipPack*>(p.get())) records = &*z->Records;
  if (auto* z = dynamic_cast<pack::LogSinkZipPack*>(p.get())) records = &z->Records;
  return static_cast<int64_t>(compressutil::UnZip(ByteSpan(*records), SIZE_MAX).bytes.size());
}

// Forms that cost memory far beyond their bytes: a decode either stays
// within the allowance or raises the decode fault before passing it.
struct Hostile {
  Form form;
  bool raises;  // the allowance cannot hold it
};
void PrintTo(const Hostile& h, std::ostream* os) { *os << h.form.name; }

const Hostile kHostile[] = {
    {{"ListOfEmptyMaps", [] { return ListOf(100000, kEmptyMap); }, DecodeValue}, false},
    {{"ListOfEmptyIntMaps", [] { return ListOf(100000, kEmptyIntMap); }, DecodeValue}, false},
    // The dearest value per byte: a map with a bucket table, in five bytes.
    {{"ListOfOneNullEntryMaps", [] { return ListOf(50000, kNullEntryMap); }, DecodeValue}, false},
    {{"CompositesOfSmallestPacks",
      [] {
        // 10 composites of 32767 log-sink packs each: about 7.5 MB.
        const Bytes inner = CompositeOf(32767, SmallestLogSink());
        return CompositeOf(10, inner);
      },
      DecodePack},
     true},
    {{"GzippedZipPack",
      [] {
        const Bytes one = SmallestLogSink();
        const int64_t n = static_cast<int64_t>(pack::ZipPack::kMaxUnzipSize / one.size());
        pack::ZipPack z;
        z.Records = compressutil::DoZip(ByteSpan(Repeat(n, one))).bytes;
        z.RecordCount = n;
        z.Status = pack::ZIPPED;
        return PackBytes(z);
      },
      GetZipRecords, InflatedSize},
     true},
    {{"GzippedLogSinkZipPack",
      [] {
        const Bytes one = SmallestLogSink();
        const int64_t n = static_cast<int64_t>(pack::kMaxLogSinkRecords / one.size());
        pack::LogSinkZipPack z;
        z.Records = compressutil::DoZip(ByteSpan(Repeat(n, one))).bytes;
        z.RecordCount = n;
        z.Status = pack::LOGSINK_ZIP_GZIP;
        return PackBytes(z);
      },
      GetLogSinkRecords, InflatedSize},
     true},
    {{"ParamPackOfEmptyMaps",
      [] {
        // 8 MiB of entries "k<i>" -> {}: every key distinct.
        DataOutputX body;
        int64_t n = 0;
        while (body.Size() < 8 * 1024 * 1024) {
          body.WriteText(std::to_string(n++));
          body.WriteBytes(kEmptyMap);
        }
        pack::ParamPack p;
        DataOutputX out;
        out.WriteShort(pack::PACK_PARAMETER);
        p.Write(out);  // the header and an empty table: count 0 at the end
        Bytes b = out.TakeBytes();
        b.pop_back();
        DataOutputX tail;
        tail.WriteDecimal(n);
        const Bytes count = tail.TakeBytes();
        const Bytes entries = body.TakeBytes();
        b.insert(b.end(), count.begin(), count.end());
        b.insert(b.end(), entries.begin(), entries.end());
        return b;
      },
      DecodePack},
     true},
};

class HostileForm : public testing::TestWithParam<Hostile> {};

TEST_P(HostileForm, StaysWithinTheAllowanceOrRaises) {
  const Bytes b = GetParam().form.make();
  const int64_t inflated = GetParam().form.inflated(b);
  const Outcome o = Measure([&] { GetParam().form.decode(b); });
  const int64_t decoded = static_cast<int64_t>(b.size()) + inflated;
  // A gzipped input is inflated (to at most 8 MiB) before its bytes can be
  // charged; its buffer, grown by doubling, comes on top.
  const int64_t inflation = 2 * inflated;
  RecordProperty("input_bytes", static_cast<int>(b.size()));
  RecordProperty("heap_bytes", std::to_string(o.heap));
  EXPECT_LE(o.heap, Allowed(decoded) + inflation) << decoded << " bytes decoded";
  EXPECT_EQ(o.raised, GetParam().raises) << o.what;
}

INSTANTIATE_TEST_SUITE_P(Forms, HostileForm, testing::ValuesIn(kHostile),
                         [](const auto& info) { return std::string(info.param.form.name); });

// The charges are estimates that must not fall below what the objects take,
// or a decode could pass the allowance unnoticed. For the smallest form of
// every pack and value, many in a row: what the budget counted, against the
// heap really taken.
struct Counted {
  int64_t heap = 0;
  int64_t charged = 0;
  bool raised = false;
};

Counted ChargedAndTaken(const Bytes& b, const std::function<void(const Bytes&)>& decode) {
  Counted c;
  const int64_t before = t_heap_bytes;
  {
    // An outer budget as large as the cap, so the decode joins it and the
    // charges can be read after it.
    DecodeBudget budget(kCap);
    try {
      decode(b);
    } catch (const DecodeError&) {
      c.raised = true;
    }
    c.charged = budget.Used();
  }
  c.heap = t_heap_bytes - before;
  return c;
}

TEST(DecodeBudgetChargesTest, EverySmallestPackInABatch) {
  for (int code = 0; code <= 0xFFFF; ++code) {
    const auto c16 = static_cast<int16_t>(code);
    pack::PackPtr p = pack::CreatePack(c16);
    if (!p) continue;
    const Bytes one = PackBytes(*p);
    const Bytes batch = CompositeOf(2000, one);
    const Counted c = ChargedAndTaken(batch, [](const Bytes& b) { pack::ToPack(b); });
    const std::string name(pack::GetPackTypeString(c16));
    EXPECT_FALSE(c.raised) << name;
    EXPECT_GE(c.charged, c.heap) << name << fmt::format(" {:#06x}", code);
    // And the real rule, on a batch large enough that the base is small.
    EXPECT_LE(c.heap, Allowed(static_cast<int64_t>(batch.size()))) << name;
  }
}

TEST(DecodeBudgetChargesTest, EverySmallestValueInAList) {
  for (int code = 0; code < 256; ++code) {
    value::ValuePtr v;
    try {
      v = value::CreateValue(static_cast<uint8_t>(code));
    } catch (const DecodeError&) {
      continue;  // not a value code
    }
    const Bytes one = ValueBytes([&](DataOutputX& out) { value::WriteValue(out, *v); });
    const Bytes list = ListOf(20000, one);
    const Counted c = ChargedAndTaken(list, [](const Bytes& b) { DecodeValue(b); });
    EXPECT_FALSE(c.raised) << code;
    EXPECT_GE(c.charged, c.heap) << "value code " << code;
    EXPECT_LE(c.heap, Allowed(static_cast<int64_t>(list.size()))) << "value code " << code;
  }
}

}  // namespace
}  // namespace vondle::io

/*
 * Checks how the start, start-end and end packs are laid out per protocol version and what Process
 * derives from them. The layout tests compare each version with a list of field names, and the
 * golden test fixes exact bytes. Other tests build a raw body with Body and decode it with ToPack,
 * which also runs the post-read step, or set fields by hand and call Process. Numbers in the body
 * travel as length-prefixed text, which is why parsing rules for odd number texts matter here.
 */
#include <gtest/gtest.h>

#include "commonlib/io/decode_error.h"
#include "commonlib/lang/pack/udp/udp_tx_end_pack.h"
#include "commonlib/lang/pack/udp/udp_tx_start_end_pack.h"
#include "commonlib/lang/pack/udp/udp_tx_start_pack.h"
#include "layout_oracle.h"

namespace vondle::udp {
namespace {

using testing::CheckLayouts;
using testing::FieldDef;
using testing::LayoutCase;

using S = UdpTxStartPack;
using SE = UdpTxStartEndPack;
using E = UdpTxEndPack;

// These six request texts open each start and start-end layout, in this order.
const std::vector<std::string> kReq = {"Host", "Uri", "Ipaddr", "UAgent", "Ref", "WClientId"};

std::vector<std::string> Cat(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// HttpMethod and IsStaticContents switch on and off independently. HttpMethod joins at 10103 and
// is replaced by IsStaticContents at 20001; from 20104 both travel, with IsStaticContents first.
// From 40001 to 50000 neither is carried. A negative version is treated like 0.
TEST(UdpTxStartPackTest, LayoutsAtEveryThreshold) {
  const std::vector<FieldDef<S>> defs = {
      UDP_TEXT_FIELD(S, Host),       UDP_TEXT_FIELD(S, Uri),
      UDP_TEXT_FIELD(S, Ipaddr),     UDP_TEXT_FIELD(S, UAgent),
      UDP_TEXT_FIELD(S, Ref),        UDP_TEXT_FIELD(S, WClientId),
      UDP_TEXT_FIELD(S, HttpMethod), UDP_TEXT_FIELD(S, IsStaticContents),
  };
  const auto st = std::vector<std::string>{"IsStaticContents"};
  const auto hm = std::vector<std::string>{"HttpMethod"};
  CheckLayouts<S>(defs, {
                            {-1, kReq},
                            {0, kReq},
                            {10102, kReq},
                            {10103, Cat({kReq, hm})},
                            {20000, Cat({kReq, hm})},
                            {20001, Cat({kReq, st})},
                            {20103, Cat({kReq, st})},
                            {20104, Cat({kReq, st, hm})},
                            {30000, Cat({kReq, st, hm})},
                            {30001, Cat({kReq, st})},
                            {40000, Cat({kReq, st})},
                            {40001, kReq},
                            {50000, kReq},
                            {50001, Cat({kReq, hm})},
                            {60000, Cat({kReq, hm})},
                            {60001, Cat({kReq, st, hm})},
                        });
}

// Several samples are chosen to expose narrowing or a lost sign: Mcaller at 4000000000 is above
// the signed 32-bit maximum, PeakMem is 2 to the 40th, and Mtid and ProfIFuncCount are negative.
std::vector<FieldDef<SE>> StartEndFields() {
  return {
      UDP_TEXT_FIELD(SE, Host),
      UDP_TEXT_FIELD(SE, Uri),
      UDP_TEXT_FIELD(SE, Ipaddr),
      UDP_TEXT_FIELD(SE, UAgent),
      UDP_TEXT_FIELD(SE, Ref),
      UDP_TEXT_FIELD(SE, WClientId),
      UDP_TEXT_FIELD(SE, HttpMethod),
      UDP_TEXT_FIELD(SE, IsStaticContents),
      UDP_NUM_FIELD(SE, Mtid, int64_t{-8000000000123}),
      UDP_NUM_FIELD(SE, Mdepth, 3),
      UDP_NUM_FIELD(SE, Mcaller, int64_t{4000000000}),
      UDP_NUM_FIELD(SE, McallerTxid, int64_t{-55}),
      UDP_NUM_FIELD(SE, McallerPcode, int64_t{1234}),
      UDP_TEXT_FIELD(SE, McallerSpec),
      UDP_TEXT_FIELD(SE, McallerUrl),
      UDP_TEXT_FIELD(SE, McallerPoidKey),
      UDP_NUM_FIELD(SE, Status, 404),
      UDP_NUM_FIELD(SE, McallerStepId, int64_t{99}),
      UDP_TEXT_FIELD(SE, XTraceId),
      UDP_NUM_FIELD(SE, PeakMem, int64_t{1} << 40),
      UDP_NUM_FIELD(SE, ElapsedUserCPUTime, 11),
      UDP_NUM_FIELD(SE, ElapsedSystemCPUTime, 12),
      UDP_NUM_FIELD(SE, EFuncCount, 13),
      UDP_NUM_FIELD(SE, ProfEFuncCount, 14),
      UDP_NUM_FIELD(SE, IFuncCount, 15),
      UDP_NUM_FIELD(SE, ProfIFuncCount, -16),
      UDP_TEXT_FIELD(SE, LoginId),
  };
}

// In the first band the body grows at its tail: Status at 10107, the step pair at 10108, the
// memory and function counters at 10110 and LoginId at 10111. At 20001 it falls back to the
// request and caller fields. The 50001 band repeats the first two additions at 50100 and 50101.
TEST(UdpTxStartEndPackTest, LayoutsAtEveryThreshold) {
  const std::vector<std::string> chain = {"Mtid",          "Mdepth",      "McallerTxid",
                                          "McallerPcode",  "McallerSpec", "McallerUrl",
                                          "McallerPoidKey"};
  const std::vector<std::string> hm = {"HttpMethod"};
  const std::vector<std::string> st = {"IsStaticContents"};
  const std::vector<std::string> status = {"Status"};
  const std::vector<std::string> step = {"McallerStepId", "XTraceId"};
  const std::vector<std::string> php = {
      "PeakMem",        "ElapsedUserCPUTime", "ElapsedSystemCPUTime", "EFuncCount",
      "ProfEFuncCount", "IFuncCount",         "ProfIFuncCount"};
  const std::vector<std::string> login = {"LoginId"};
  // This band sends Mcaller in place of McallerTxid and the other caller fields, and the rows
  // using it are the ones where Mcaller travels at all.
  const std::vector<std::string> f30 = {"IsStaticContents", "Mtid", "Mdepth", "Mcaller"};
  CheckLayouts<SE>(StartEndFields(), {
                                         {0, Cat({kReq, hm, chain})},
                                         {10106, Cat({kReq, hm, chain})},
                                         {10107, Cat({kReq, hm, chain, status})},
                                         {10108, Cat({kReq, hm, chain, status, step})},
                                         {10109, Cat({kReq, hm, chain, status, step})},
                                         {10110, Cat({kReq, hm, chain, status, step, php})},
                                         {10111, Cat({kReq, hm, chain, status, step, php, login})},
                                         {20000, Cat({kReq, hm, chain, status, step, php, login})},
                                         {20001, Cat({kReq, st, chain})},
                                         {30000, Cat({kReq, st, chain})},
                                         {30001, Cat({kReq, f30})},
                                         {30500, Cat({kReq, f30})},
                                         {40000, Cat({kReq, f30})},
                                         {40001, kReq},
                                         {50000, kReq},
                                         {50001, Cat({kReq, hm, chain})},
                                         {50099, Cat({kReq, hm, chain})},
                                         {50100, Cat({kReq, hm, chain, status})},
                                         {50101, Cat({kReq, hm, chain, status, step})},
                                         {60000, Cat({kReq, hm, chain, status, step})},
                                         // The writer carries the whole layout in F60 too.
                                         {60001, Cat({kReq, hm, chain, status, step})},
                                         {60200, Cat({kReq, hm, chain, status, step})},
                                     });
}

std::vector<FieldDef<E>> EndFields() {
  return {
      UDP_TEXT_FIELD(E, Host),
      UDP_TEXT_FIELD(E, Uri),
      UDP_NUM_FIELD(E, Mtid, int64_t{-8000000000123}),
      UDP_NUM_FIELD(E, Mdepth, 3),
      UDP_NUM_FIELD(E, Mcaller, int64_t{4000000000}),  // carried by no layout
      UDP_NUM_FIELD(E, McallerTxid, int64_t{-55}),
      UDP_NUM_FIELD(E, McallerPcode, int64_t{1234}),
      UDP_TEXT_FIELD(E, McallerSpec),
      UDP_TEXT_FIELD(E, McallerUrl),
      UDP_TEXT_FIELD(E, McallerPoidKey),
      UDP_NUM_FIELD(E, Status, 404),
      UDP_NUM_FIELD(E, McallerStepId, int64_t{99}),
      UDP_TEXT_FIELD(E, XTraceId),
      UDP_NUM_FIELD(E, PeakMem, int64_t{1} << 40),
      UDP_NUM_FIELD(E, ElapsedUserCPUTime, 11),
      UDP_NUM_FIELD(E, ElapsedSystemCPUTime, 12),
      UDP_NUM_FIELD(E, EFuncCount, 13),
      UDP_NUM_FIELD(E, ProfEFuncCount, 14),
      UDP_NUM_FIELD(E, IFuncCount, 15),
      UDP_NUM_FIELD(E, ProfIFuncCount, -16),
      UDP_NUM_FIELD(E, IsLlm, 1),
      UDP_TEXT_FIELD(E, LoginId),
  };
}

// An end pack can have no body fields at all: below 10102 and from 40001 to 50000 the expected
// list is empty. The band from 30001 starts with five fields, gains the caller block at 30102 and
// the status and step fields at 30103.
TEST(UdpTxEndPackTest, LayoutsAtEveryThreshold) {
  const std::vector<std::string> base5 = {"Host", "Uri", "Mtid", "Mdepth", "McallerTxid"};
  const std::vector<std::string> caller = {"McallerPcode", "McallerSpec", "McallerUrl",
                                           "McallerPoidKey"};
  const std::vector<std::string> pcode_url = {"McallerPcode", "McallerSpec", "McallerUrl"};
  const std::vector<std::string> status = {"Status"};
  const std::vector<std::string> step = {"McallerStepId", "XTraceId"};
  const std::vector<std::string> php = {
      "PeakMem",        "ElapsedUserCPUTime", "ElapsedSystemCPUTime", "EFuncCount",
      "ProfEFuncCount", "IFuncCount",         "ProfIFuncCount"};
  const std::vector<std::string> login = {"LoginId"};
  const auto base9 = Cat({base5, caller});
  // Position matters in the last rows: McallerPoidKey normally precedes Status, but at 60102 it is
  // appended after it, having been absent at 60001 and 60101.
  CheckLayouts<E>(
      EndFields(),
      {
          {-1, {}},
          {10101, {}},
          {10102, base9},
          {10106, base9},
          {10107, Cat({base9, status})},
          {10108, Cat({base9, status, step})},
          {10109, Cat({base9, status, step})},
          {10110, Cat({base9, status, step, php})},
          {10111, Cat({base9, status, step, php, login})},
          {20000, Cat({base9, status, step, php, login})},
          {20001, base9},
          {20103, base9},
          {20104, Cat({base9, status})},
          {20105, Cat({base9, status, {"IsLlm"}})},
          {20106, Cat({base9, status, {"IsLlm", "McallerStepId"}})},
          {30000, Cat({base9, status, {"IsLlm", "McallerStepId"}})},
          {30001, base5},
          {30101, base5},
          {30102, Cat({base5, caller})},
          {30103, Cat({base5, caller, status, step})},
          {40000, Cat({base5, caller, status, step})},
          {40001, {}},
          {45000, {}},
          {50000, {}},
          {50001, base9},
          {50099, base9},
          {50100, Cat({base9, status})},
          {50101, Cat({base9, status, step})},
          {60000, Cat({base9, status, step})},
          {60001, Cat({base5, pcode_url, status})},
          {60101, Cat({base5, pcode_url, status})},
          {60102, Cat({base5, pcode_url, status, {"McallerPoidKey", "IsLlm", "McallerStepId"}})},
      });
}

// At 50100 the head takes 48 bytes, and the six empty request texts add a two-byte zero length
// each, hence 12 more. HttpMethod then appears as length 3 followed by its letters.
TEST(UdpTxGoldenTest, ByteLengths) {
  S s;
  s.Ver = 50100;
  s.HttpMethod = "GET";
  io::DataOutputX out;
  s.Write(out);
  io::Bytes want(48 + 12, 0);
  want.insert(want.end(), {0x00, 0x03, 'G', 'E', 'T'});
  EXPECT_EQ(out.ToByteArray(), want);

  // Zero numbers are written as empty texts, so both bodies are pure zero bytes. At 50101 there
  // are 12 fields, 48 + 24 = 72 bytes. At 60102 there are also 12 fields, but the head is 40
  // bytes, giving 64.
  E e;
  e.Ver = 50101;
  io::DataOutputX e1;
  e.Write(e1);
  EXPECT_EQ(e1.ToByteArray(), io::Bytes(72, 0));
  e.Ver = 60102;
  io::DataOutputX e2;
  e.Write(e2);
  EXPECT_EQ(e2.ToByteArray(), io::Bytes(64, 0));
}

// Overlong texts are cut rather than refused: Host and Uri to 2048, Ipaddr and HttpMethod to 256.
// UAgent sits exactly on its limit and passes, and IsStaticContents is still whole at 5000.
TEST(UdpTxStartPackTest, WriterLimits) {
  S s;
  s.Ver = 60001;
  s.Host = std::string(3000, 'h');
  s.Uri = std::string(2049, 'u');
  s.Ipaddr = std::string(300, 'i');
  s.UAgent = std::string(2048, 'a');
  s.HttpMethod = std::string(257, 'm');
  s.IsStaticContents = std::string(5000, 's');
  io::DataOutputX out;
  s.Write(out);
  UdpPackPtr p = ToPack(TX_START, 60001, out.ToByteArray());
  const S* r = PackAs<S>(p);
  EXPECT_EQ(r->Host.size(), 2048u);
  EXPECT_EQ(r->Uri.size(), 2048u);
  EXPECT_EQ(r->Ipaddr.size(), 256u);
  EXPECT_EQ(r->UAgent.size(), 2048u);
  EXPECT_EQ(r->HttpMethod.size(), 256u);
  EXPECT_EQ(r->IsStaticContents.size(), 5000u);
}

// Bytes of a start-end pack at ver whose texts are given in wire order.
io::Bytes Body(int32_t ver, std::initializer_list<std::string_view> texts) {
  io::DataOutputX out;
  // The head must be written for the same version later given to ToPack, because its length
  // depends on the version.
  testing::WriteHeadOracle(out, ver);
  // A body holds no field names, so the caller must pass one text per field of that version's
  // layout, in layout order.
  for (auto t : texts) out.WriteTextShortLength(t);
  return out.TakeBytes();
}

// The service URL is host plus uri, with a slash inserted when the uri does not begin with one:
// "app01" and "index.php" give "app01/index.php", and an empty uri gives "app01/". Both URL
// objects exist even when their texts are empty.
TEST(UdpTxStartPackTest, ServiceURL) {
  const struct {
    std::string_view host, uri, url;
  } cases[] = {
      {"app01:8080", "/cart/add?id=5", "app01:8080/cart/add?id=5"},
      {"app01", "index.php", "app01/index.php"},
      {"app01", "", "app01/"},
      {"", "/x", "/x"},
      {"", "x", "/x"},
  };
  for (const auto& c : cases) {
    UdpPackPtr p = ToPack(TX_START, 50100, Body(50100, {c.host, c.uri, "", "", "", "", ""}));
    const S* s = PackAs<S>(p);
    ASSERT_NE(s->ServiceURL, nullptr);
    EXPECT_EQ(s->ServiceURL->Url, c.url);
    ASSERT_NE(s->RefererURL, nullptr);
    EXPECT_EQ(s->RefererURL->Url, "");
  }
  UdpPackPtr p = ToPack(
      TX_START, 50100, Body(50100, {"app01:8080", "/cart/add?id=5", "", "", "http://r/p", "", ""}));
  const S* s = PackAs<S>(p);
  EXPECT_EQ(s->ServiceURL->Host, "app01");
  EXPECT_EQ(s->ServiceURL->Port, 8080);
  EXPECT_EQ(s->ServiceURL->Path, "/cart/add");
  EXPECT_EQ(s->ServiceURL->Query, "id=5");
  EXPECT_EQ(s->RefererURL->Host, "r");
}

// Recognised texts set the flag, an empty text clears it, and anything else leaves the earlier
// value. Hence "yes" appears with both presets and keeps each, and "tRuE" counts as unrecognised
// because of its mixed case.
TEST(UdpTxStartPackTest, StaticFlag) {
  const struct {
    std::string_view text;
    bool preset, want;
  } cases[] = {
      {"True", false, true}, {"1", false, true},     {"t", false, true},   {"TRUE", false, true},
      {"yes", false, false}, {"yes", true, true},    {"", true, false},    {"0", true, false},
      {"F", true, false},    {"False", true, false}, {"tRuE", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    S s;
    s.IsStaticContents = c.text;
    s.IsStatic = c.preset;
    s.Process();
    EXPECT_EQ(s.IsStatic, c.want);
    SE se;
    se.IsStaticContents = c.text;
    se.IsStatic = c.preset;
    se.Process();
    EXPECT_EQ(se.IsStatic, c.want);
  }
  S s;
  // The setter writes "1" or "0", two texts that Process recognises.
  s.SetStaticContents(true);
  EXPECT_EQ(s.IsStaticContents, "1");
  s.SetStaticContents(false);
  EXPECT_EQ(s.IsStaticContents, "0");
  EXPECT_FALSE(s.IsStatic);
}

// McallerUrl carries the hash as decimal text, and Process parses it into McallerUrlHash. Text
// that is not a 32-bit number leaves the preset 7 in place: 2147483647 is taken, while 2147483648
// is one too large. A plus sign is accepted, a leading blank is not.
TEST(UdpTxPackTest, CallerUrlHash) {
  const struct {
    std::string_view text;
    int32_t want;  // from a preset of 7
  } cases[] = {{"-17", -17}, {"0", 0}, {"+5", 5}, {"2147483647", 2147483647}, {"2147483648", 7},
               {"abc", 7},   {"", 7},  {" 1", 7}, {"-2147483648", INT32_MIN}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    for (int32_t ver : {60102, 50100, 20001, 10102}) {
      E e;
      e.Ver = ver;
      e.McallerUrl = c.text;
      e.McallerUrlHash = 7;
      e.Process();
      EXPECT_EQ(e.McallerUrlHash, c.want) << ver;
      SE se;
      se.Ver = ver;
      se.McallerUrl = c.text;
      se.McallerUrlHash = 7;
      se.Process();
      EXPECT_EQ(se.McallerUrlHash, c.want) << ver;
    }
  }
  // Families and versions without the hash leave it alone.
  for (int32_t ver : {10101, 30101, 45000}) {
    E e;
    e.Ver = ver;
    e.McallerUrl = "5";
    e.Process();
    EXPECT_EQ(e.McallerUrlHash, 0) << ver;
  }
  // 30102 is where the end layout of this band gains McallerUrl, so the hash is derived here but
  // not at 30101.
  E e30;
  e30.Ver = 30102;
  e30.McallerUrl = "5";
  e30.Process();
  EXPECT_EQ(e30.McallerUrlHash, 5);
  // A start-end pack at 10101 keeps hash 0 although its layout has McallerUrl; the loop above
  // covers 10102, where the hash is derived.
  for (int32_t ver : {10101, 30500, 45000}) {
    SE se;
    se.Ver = ver;
    se.McallerUrl = "5";
    se.Process();
    EXPECT_EQ(se.McallerUrlHash, 0) << ver;
  }

  // The setter keeps text and number in step, so the hash is usable without calling Process.
  E e;
  e.SetMcallerUrlHash(305);
  EXPECT_EQ(e.McallerUrl, "305");
  EXPECT_EQ(e.McallerUrlHash, 305);
  e.SetMcallerUrlHash(-4);
  EXPECT_EQ(e.McallerUrl, "-4");
}

// Unlike a start pack, an end pack gets no ServiceURL unless both Host and Uri are present, so
// readers must expect null. The rule also applies at 45000, a version whose body carries neither
// field.
TEST(UdpTxEndPackTest, ServiceURLNeedsHostAndUri) {
  E e;
  e.Ver = 45000;
  e.Process();
  EXPECT_EQ(e.ServiceURL, nullptr);
  e.Host = "h";
  e.Process();
  EXPECT_EQ(e.ServiceURL, nullptr);
  e.Host.clear();
  e.Uri = "/u";
  e.Process();
  EXPECT_EQ(e.ServiceURL, nullptr);
  e.Host = "h";
  e.Process();
  ASSERT_NE(e.ServiceURL, nullptr);
  EXPECT_EQ(e.ServiceURL->Url, "h/u");

  // A lost transaction built by the tracer itself.
  E lost;
  lost.Cpu = -1;
  lost.Mem = -1;
  lost.Process();
  EXPECT_EQ(lost.ServiceURL, nullptr);
}

// A malformed number does not make decoding fail; the field reads as 0. Blanks on either side, a
// lone sign, trailing letters and hex notation all count as malformed.
TEST(UdpTxPackTest, NumberTextsThatAreNotNumbersReadAsZero) {
  // End pack at 50101: Host, Uri, Mtid, Mdepth, McallerTxid, McallerPcode, ...
  for (std::string_view bad : {"12a", "", " 7", "7 ", "+", "-", "0x10", "99999999999"}) {
    SCOPED_TRACE(bad);
    UdpPackPtr p =
        ToPack(TX_END, 50101, Body(50101, {"h", "/u", bad, bad, bad, "", "", "", "", bad, "", ""}));
    const E* e = PackAs<E>(p);
    // 99999999999 fits the 64-bit Mtid but not Mdepth or Status, so the same text is valid for one
    // and reads as 0 for the others.
    EXPECT_EQ(e->Mtid, bad == "99999999999" ? 99999999999 : 0);
    EXPECT_EQ(e->Mdepth, 0);
    EXPECT_EQ(e->Status, 0);
  }
  UdpPackPtr p = ToPack(
      TX_END, 50101,
      Body(50101, {"h", "/u", "-9223372036854775808", "+12", "", "", "", "", "", "-1", "", ""}));
  EXPECT_EQ(PackAs<E>(p)->Mtid, INT64_MIN);
  EXPECT_EQ(PackAs<E>(p)->Mdepth, 12);
  EXPECT_EQ(PackAs<E>(p)->Status, -1);
}

// The first text claims 100 bytes but 10 follow. Each pack type must raise DecodeError instead of
// returning a shortened text.
TEST(UdpTxPackTest, TextLongerThanBodyRaises) {
  io::DataOutputX out;
  testing::WriteHeadOracle(out, 50100);
  out.WriteUShort(100);
  out.WriteBytes(io::Bytes(10, 'x'));
  for (uint8_t t : {TX_START, TX_START_END, TX_END}) {
    EXPECT_THROW(ToPack(t, 50100, out.ToByteArray()), io::DecodeError) << int(t);
  }
}

TEST(UdpTxPackTest, ToStringShowsHeadAndRequest) {
  E e;
  e.Txid = 5;
  e.Elapsed = 42;
  e.Host = "h";
  e.Uri = "/u";
  const std::string s = e.ToString();
  // The line starts with the version, 50100 by default. Elapsed appears twice, once among the head
  // values and once in lower case at the end.
  EXPECT_EQ(s.rfind("ver=50100 Txid=5,Time=", 0), 0u) << s;
  EXPECT_NE(s.find(",Elapsed=42,Cpu=0,Mem=0,Pid=0,Tid=0,host=h,uri=/u,elapsed=42"),
            std::string::npos)
      << s;
}

// A pack logged before its post-read step still shows no secret of its host.
TEST(UdpTxPackTest, ToStringMasksHostBeforeProcess) {
  const std::string raw = "app:Zq9Secret@db1:8080";
  UdpTxStartPack start;
  start.Host = raw;
  UdpTxStartEndPack start_end;
  start_end.Host = raw;
  UdpTxEndPack end;
  end.Host = raw;
  for (const std::string& s : {start.ToString(), start_end.ToString(), end.ToString()}) {
    // The part between the first colon and the at sign is replaced by "#", while the user name,
    // host and port stay readable.
    EXPECT_EQ(s.find("Zq9"), std::string::npos) << s;
    EXPECT_NE(s.find(",host=app:#@db1:8080,"), std::string::npos) << s;
  }
  EXPECT_EQ(start.Host, raw);  // ToString leaves the field alone
}

}  // namespace
}  // namespace vondle::udp

// Walks every row of the type-code table: the name, whether CreatePack makes
// a pack, the made pack's own code, and that an empty pack survives a trip
// through its bytes unchanged.
#include <ostream>
#include <string_view>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "commonlib/lang/pack/pack_type.h"
#include "commonlib/lang/pack/pack_util.h"

namespace vondle::pack {
namespace {

// The name and creates are independent: TAG_LOG makes a pack but is named "Unknown", while
// PACK_ADDIN_COUNT has a name and makes none.
struct Row {
  int16_t code;
  std::string_view name;
  bool creates;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Row;
// failures then show the name instead of raw bytes.
void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

// A new pack type needs a row here, or CodesOutsideTheTable fails as soon as CreatePack knows its
// code.
constexpr Row kTable[] = {
    {PACK_PARAMETER, "ParamPack", true},
    {PACK_COUNTER_1, "CounterPack1", true},
    {PACK_PROFILE, "ProfilePack", true},
    {PACK_PROFILE_STEP_SPLIT, "Unknown", false},
    {PACK_ACTIVESTACK_1, "ActiveStackPack", true},
    {PACK_TEXT, "TextPack", true},
    {PACK_ERROR_SNAP_1, "ErrorSnapPack1", true},
    {PACK_STAT_SERVICE, "StatServicePack", true},
    {PACK_STAT_SERVICE_1, "Unknown", false},
    {PACK_STAT_GENERAL, "StatGeneralPack", true},
    {PACK_STAT_GENERAL_1, "Unknown", false},
    {PACK_STAT_SQL, "StatSqlPack", true},
    {PACK_STAT_HTTPC, "StatHttpcPack", true},
    {PACK_STAT_ERROR, "StatErrorPack", true},
    {PACK_REALTIME_USER, "RealtimeUserPack", true},
    {PACK_STAT_REMOTE_IP, "StatRemoteIpPack", true},
    {PACK_STAT_USER_AGENT, "StatUserAgentPack", true},
    {PACK_EVENT, "EventPack", true},
    {PACK_HITMAP_1, "HitMapPack1", true},
    {PACK_EXTENSION, "ExtensionPack", true},
    {TAG_COUNT, "TagCountPack", true},
    {TAG_LOG, "Unknown", true},
    {PACK_OPEN_MX_PACK, "OpenMxPack", true},
    {PACK_OPEN_MX_HELP_PACK, "OpenMxHelpPack", true},
    {PACK_TAG_META, "TagMetaPack", true},
    {PACK_COMPOSITE, "CompositePack", true},
    {PACK_ADDIN_COUNT, "AddinCountPack", false},
    {PACK_LOGSINK, "LogSinkPack", true},
    {PACK_ZIP, "ZipPack", true},
    {PACK_LOGSINK_ZIP, "LogsinkZipPack", true},
    {PACK_AGENT_PROPERTY, "AgentPropertyPack", true},
    {PACK_SERVERINFO, "Unknown", true},
};

class PackTableRow : public testing::TestWithParam<Row> {};

TEST_P(PackTableRow, NameCreationAndEmptyRoundTrip) {
  const Row& row = GetParam();
  EXPECT_EQ(GetPackTypeString(row.code), row.name);
  PackPtr p = CreatePack(row.code);
  if (!row.creates) {
    EXPECT_EQ(p, nullptr);
    return;
  }
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->GetPackType(), row.code);
  EXPECT_EQ(p->GetPCODE(), 0);
  EXPECT_EQ(p->GetTime(), 0);

  const io::Bytes first = ToBytesPack(*p);
  ASSERT_GE(first.size(), 2u);
  // The code is sent high byte first. Going through uint16_t keeps a negative code from being
  // sign-extended by the shift.
  EXPECT_EQ(first[0], static_cast<uint8_t>(static_cast<uint16_t>(row.code) >> 8));
  EXPECT_EQ(first[1], static_cast<uint8_t>(row.code));
  PackPtr back = ToPack(first);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->GetPackType(), row.code);
  // Comparing the bytes covers whatever the pack writes, without needing an equality operator for
  // each type.
  EXPECT_EQ(ToBytesPack(*back), first);
}

TEST_P(PackTableRow, HeaderSurvives) {
  const Row& row = GetParam();
  // ServerInfoPack is the one pack without a header.
  if (!row.creates || row.code == PACK_SERVERINFO) GTEST_SKIP();
  // Both header forms: the long one (kind and node set) and the short one.
  const struct { int32_t okind, onode; } forms[] = {{3, 4}, {0, 0}, {0, 9}};
  // One non-zero id is enough for the long form, so {0, 9} takes it too and must bring back the
  // zero kind.
  for (const auto& f : forms) {
    PackPtr p = CreatePack(row.code);
    ASSERT_NE(p, nullptr);
    // The values go in through the setters of the base interface and are checked below in the
    // fields of AbstractPack, which ties the two together.
    p->SetPCODE(123456789);
    p->SetOID(-7);
    p->SetOKIND(f.okind);
    p->SetONODE(f.onode);
    p->SetTime(1700000000000LL);
    PackPtr back = ToPack(ToBytesPack(*p));
    ASSERT_NE(back, nullptr);
    const auto* h = dynamic_cast<const AbstractPack*>(back.get());
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->Pcode, 123456789);
    EXPECT_EQ(h->Oid, -7);
    EXPECT_EQ(h->Okind, f.okind);
    EXPECT_EQ(h->Onode, f.onode);
    EXPECT_EQ(h->Time, 1700000000000LL);
  }
}

// Test names must be unique and free of punctuation. "Unknown" occurs in several rows, so the type
// code serves as the name.
INSTANTIATE_TEST_SUITE_P(EveryRow, PackTableRow, testing::ValuesIn(kTable),
                         [](const testing::TestParamInfo<Row>& info) {
                           // The unsigned cast gives a negative code four hex digits instead of a
                           // minus sign, which a test name may not contain.
                           return fmt::format("x{:04X}", static_cast<uint16_t>(info.param.code));
                         });

TEST(PackTableTest, CodesOutsideTheTable) {
  // The counter is an int because an int16_t could never pass 32767 and end the loop.
  for (int c = -32768; c <= 32767; ++c) {
    const auto code = static_cast<int16_t>(c);
    bool listed = false;
    for (const Row& row : kTable) listed = listed || row.code == code;
    if (listed) continue;
    // ASSERT stops at the first stray code, where EXPECT could report tens of thousands of
    // failures.
    ASSERT_EQ(CreatePack(code), nullptr) << c;
    ASSERT_EQ(GetPackTypeString(code), "Unknown") << c;
  }
}

}  // namespace
}  // namespace vondle::pack

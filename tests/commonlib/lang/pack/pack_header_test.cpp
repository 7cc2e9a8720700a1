/*
 * Checks the header shared by packs and the functions that wrap a pack in its type code. A minimal
 * pack with no body is written and read directly to compare the short header form with the long
 * one, including reuse of a filled object and truncated input. The framework tests then go through
 * ToBytesPack, ToBytesPackECB, ToPack and CreatePack, covering padding, unknown codes and type
 * names.
 */
#include <gtest/gtest.h>

#include "commonlib/io/decode_error.h"
#include "commonlib/lang/pack/pack.h"
#include "commonlib/lang/pack/pack_util.h"

namespace vondle::pack {
namespace {

// A header-only pack, so that the framework can be checked on its own.
class HeaderOnly : public AbstractPack {
 public:
  // CreatePack makes nothing for this code, so tests read the pack back through Read, not ToPack.
  int16_t GetPackType() const override { return 0x7777; }
};

// The bytes carry no type code, so the first one is where the header form is decided.
io::Bytes HeaderBytes(HeaderOnly& p) {
  io::DataOutputX out;
  p.Write(out);
  return out.TakeBytes();
}

TEST(PackHeaderTest, ShortAndLongForms) {
  // The short form is Pcode, Oid and Time. Pcode takes a width byte plus up to 8 more, so 5 gives
  // 2 + 4 + 8 = 14. A non-zero kind or node selects the long form, which adds a marker byte and
  // two 4-byte ids: 1 + 2 + 12 + 8 = 23.
  struct Case {
    int64_t pcode;
    int32_t okind, onode;
    size_t size;
    bool long_form;
  } cases[] = {
      {0, 0, 0, 13, false},
      {5, 0, 0, 14, false},
      {1LL << 50, 0, 0, 21, false},
      {5, 5, 0, 23, true},
      {5, 0, 7, 23, true},
      {-1LL << 60, 1, 1, 30, true},
  };
  for (const auto& c : cases) {
    HeaderOnly p;
    p.Pcode = c.pcode;
    p.Oid = -3;
    p.Okind = c.okind;
    p.Onode = c.onode;
    p.Time = 1700000000123LL;
    io::Bytes b = HeaderBytes(p);
    EXPECT_EQ(b.size(), c.size) << c.pcode;
    // In the short form this byte is the width of Pcode, at most 8, so 9 is free to mark the long
    // form.
    EXPECT_EQ(b[0] == 9, c.long_form);
    HeaderOnly q;
    io::DataInputX in(b);
    q.Read(in);
    EXPECT_EQ(q.Pcode, c.pcode);
    EXPECT_EQ(q.Oid, -3);
    EXPECT_EQ(q.Okind, c.okind);
    EXPECT_EQ(q.Onode, c.onode);
    EXPECT_EQ(q.Time, 1700000000123LL);
    EXPECT_EQ(in.Available(), 0);
  }
}

TEST(PackHeaderTest, ZeroPcodeShortHeaderBytes) {
  HeaderOnly p;
  p.Oid = 1;
  p.Time = 2;
  EXPECT_EQ(HeaderBytes(p), (io::Bytes{0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 2}));
}

TEST(PackHeaderTest, AnyFirstByteAboveEightIsTheLongForm) {
  for (uint8_t marker : {9, 10, 255}) {
    io::DataOutputX out;
    out.WriteByte(marker).WriteDecimal(77).WriteInt(1).WriteInt(2).WriteInt(3).WriteLong(4);
    HeaderOnly q;
    io::DataInputX in(out.ToByteArray());
    q.Read(in);
    EXPECT_EQ(q.Pcode, 77) << int(marker);
    EXPECT_EQ(q.Okind, 2);
    EXPECT_EQ(q.Onode, 3);
    EXPECT_EQ(q.Time, 4);
  }
}

TEST(PackHeaderTest, ShortFormLeavesKindAndNodeAlone) {
  HeaderOnly p;
  p.Pcode = 1;
  io::Bytes b = HeaderBytes(p);
  HeaderOnly q;
  q.Okind = 11;
  q.Onode = 12;
  io::DataInputX in(b);
  // The short form has no kind or node to read, so an object that is reused keeps its old ones.
  q.Read(in);
  EXPECT_EQ(q.Okind, 11);
  EXPECT_EQ(q.Onode, 12);
}

TEST(PackHeaderTest, TruncatedHeaderFaults) {
  HeaderOnly p;
  p.Okind = 1;
  io::Bytes b = HeaderBytes(p);
  // The cut falls inside Oid; kind, node and time are missing altogether.
  b.resize(5);
  HeaderOnly q;
  io::DataInputX in(b);
  EXPECT_THROW(q.Read(in), io::DecodeError);
}

TEST(PackHeaderTest, ToStringText) {
  HeaderOnly p;
  p.Pcode = 1;
  p.Oid = 2;
  p.Time = 5;
  EXPECT_EQ(p.ToString(), "\nPcode= 1 ,Oid= 2 ,Okind= 0 ,ONode= 0 ,Time= 5\n");
}

TEST(PackFrameworkTest, WritePackAndEcbFill) {
  HeaderOnly p;  // 2 code bytes + 13 header bytes = 15
  io::Bytes b = ToBytesPack(p);
  ASSERT_EQ(b.size(), 15u);
  EXPECT_EQ(b[0], 0x77);
  EXPECT_EQ(b[1], 0x77);
  // Zeros fill the output up to a multiple of the block size: 15 bytes become 16.
  io::Bytes e = ToBytesPackECB(p, 16);
  ASSERT_EQ(e.size(), 16u);
  EXPECT_EQ(e[15], 0);
  EXPECT_EQ(ToBytesPackECB(p, 15).size(), 15u);
  p.Pcode = 1;  // 16 bytes: no extra block
  EXPECT_EQ(ToBytesPackECB(p, 16).size(), 16u);
  // 200 does not fit a signed byte, so Pcode needs a width byte and two more.
  p.Pcode = 200;  // 17 bytes
  io::Bytes f = ToBytesPackECB(p, 16);
  ASSERT_EQ(f.size(), 32u);
  for (size_t i = 17; i < 32; ++i) EXPECT_EQ(f[i], 0);
  // A block size of zero has no multiple to pad to and is refused.
  EXPECT_THROW(ToBytesPackECB(p, 0), std::invalid_argument);
}

TEST(PackFrameworkTest, UnknownCodesMakeNoPackAndFailToRead) {
  for (int16_t code : {PACK_STAT_SERVICE_1, PACK_ADDIN_COUNT, PACK_PROFILE_STEP_SPLIT,
                       PACK_STAT_GENERAL_1, static_cast<int16_t>(0x7777)}) {
    EXPECT_EQ(CreatePack(code), nullptr) << code;
  }
  // Zeros for a whole short header follow the code, so the fault comes from the unknown code and
  // not from missing input.
  io::Bytes b{0x09, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_THROW(ToPack(b), io::DecodeError);
  EXPECT_THROW(ToPack(io::Bytes{}), io::DecodeError);
}

TEST(PackFrameworkTest, TypeNames) {
  EXPECT_EQ(GetPackTypeString(PACK_PARAMETER), "ParamPack");
  EXPECT_EQ(GetPackTypeString(PACK_LOGSINK_ZIP), "LogsinkZipPack");
  EXPECT_EQ(GetPackTypeString(PACK_ADDIN_COUNT), "AddinCountPack");
  // TAG_LOG and PACK_SERVERINFO have no name here although CreatePack does make packs for them.
  for (int16_t code : {PACK_PROFILE_STEP_SPLIT, TAG_LOG, PACK_SERVERINFO, PACK_STAT_SERVICE_1,
                       PACK_STAT_GENERAL_1, static_cast<int16_t>(0x1234)}) {
    EXPECT_EQ(GetPackTypeString(code), "Unknown") << code;
  }
}

}  // namespace
}  // namespace vondle::pack

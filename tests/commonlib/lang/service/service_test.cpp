/*
 * Checks that service records survive a byte round trip and that web method names map to codes and
 * back. The caller writes the type byte ahead of Write, and ToObject reads it to pick the record
 * class. An unknown type or a short body raises DecodeError.
 */
#include "commonlib/lang/service/service.h"

#include <gtest/gtest.h>

#include "commonlib/io/decode_error.h"

namespace vondle::service {
namespace {

TEST(ServiceTest, LegacyRecordsRoundTripByType) {
  WasService2 w;
  w.Seq = 1;
  w.EndTime = 2;
  w.Service = 3;
  w.Elapsed = 4;
  w.Error = 5;
  w.CpuTime = 6;
  w.Malloc = 7;
  w.SqlCount = 8;
  w.SqlTime = 9;
  w.SqlFetchCount = 10;
  w.SqlFetchTime = 11;
  w.HttpcCount = 12;
  w.HttpcTime = 13;
  w.Active = true;
  w.Steps_data_pos = 14;
  w.IpAddr = 15;
  w.WClientId = 16;
  w.UserAgent = 17;
  w.Referer = 18;
  w.Status = 19;
  w.Mtid = 20;
  w.Mdepth = 21;
  w.Mcaller = 22;
  io::DataOutputX out;
  out.WriteByte(w.GetServiceType());
  w.Write(out);
  // Malloc travels after the four SQL figures; a zero slot follows IpAddr.
  const io::Bytes want{3, 0,  0, 0, 0,  0,  0,  0,  1,  1, 2,  1,  3,  1,  4,  1, 5,  1, 6,
                       1, 8,  1, 9, 1,  10, 1,  11, 1,  7, 1,  12, 1,  13, 1,  1, 14, 0, 0,
                       0, 15, 0, 1, 16, 1,  17, 1,  18, 1, 19, 1,  20, 1,  21, 1, 22};
  EXPECT_EQ(out.ToByteArray(), want);
  io::DataInputX in(out.ToByteArray());
  ServicePtr s = ToObject(in);
  ASSERT_EQ(s->GetServiceType(), SERVICE_WAS2);
  auto& r = dynamic_cast<WasService2&>(*s);
  EXPECT_EQ(r.Malloc, 7);
  EXPECT_EQ(r.SqlFetchTime, 11);
  EXPECT_EQ(r.IpAddr, 15);
  EXPECT_EQ(r.Mcaller, 22);
  EXPECT_TRUE(r.Active);
  EXPECT_EQ(in.Remaining(), 0);

  AppService a;
  a.Seq = 9;
  a.Malloc = -1;
  io::DataOutputX ao;
  ao.WriteByte(SERVICE_APP);
  a.Write(ao);
  EXPECT_EQ(ao.Size(), 1 + 8 + 12 + 1 + 1 + 1);
  io::DataInputX ai(ao.ToByteArray());
  ServicePtr b = ToObject(ai);
  EXPECT_EQ(b->GetServiceType(), SERVICE_APP);
  EXPECT_EQ(dynamic_cast<AppService&>(*b).Malloc, -1);

  WasService ws;
  io::DataOutputX wo;
  wo.WriteByte(SERVICE_WAS);
  ws.Write(wo);
  io::DataInputX wi(wo.ToByteArray());
  EXPECT_EQ(ToObject(wi)->GetServiceType(), SERVICE_WAS);
}

TEST(ServiceTest, BadTypeAndTruncationFault) {
  for (uint8_t t : {0, 4, 255}) {
    // Forty bytes leave ample body data, so the type byte is what causes the failure.
    io::Bytes b(40, 0);
    b[0] = t;
    io::DataInputX in(b);
    EXPECT_THROW(ToObject(in), io::DecodeError) << int(t);
  }
  // The type is valid here; the body simply ends too early.
  io::Bytes b{SERVICE_APP, 0, 0};
  io::DataInputX in(b);
  EXPECT_THROW(ToObject(in), io::DecodeError);
}

TEST(ServiceTest, WebMethodTables) {
  const char* names[] = {"GET", "POST", "PUT", "DELETE", "PATCH", "OPTIONS", "HEAD", "TRACE"};
  for (int i = 0; i < 8; ++i) {
    // Codes start at 1 because 0 means no match, as the case-sensitive lookup of "patch" shows.
    EXPECT_EQ(WebMethodName(names[i]), i + 1);
    EXPECT_EQ(WebMethodValue(static_cast<uint8_t>(i + 1)), names[i]);
  }
  EXPECT_EQ(WebMethodName("patch"), 0);
  EXPECT_EQ(WebMethodName(""), 0);
  EXPECT_EQ(WebMethodName("CONNECT"), 0);
  EXPECT_EQ(WebMethodValue(0), "");
  EXPECT_EQ(WebMethodValue(9), "");
}

}  // namespace
}  // namespace vondle::service

/*
 * Builds the end pack and the message pack through their New functions and checks the starting
 * state: both at version 50100, the end pack flushing and the message pack not. Each test then
 * fills three fields, writes the pack and decodes the bytes with ToPack. The type code and version
 * are handed to ToPack beside the bytes, so they must match what the writer used.
 */
#include <gtest/gtest.h>

#include "commonlib/io/data_input_x.h"
#include "commonlib/io/data_output_x.h"
#include "commonlib/lang/pack/udp/udp_tx_end_pack.h"
#include "commonlib/lang/pack/udp/udp_tx_message_pack.h"

namespace vondle::udp {
namespace {

// Packs that code builds for itself start as a pack fresh from its pool
// would, and read back what they write.
TEST(NewUdpPackTest, EndPackIsFlushAtTheDefaultVersion) {
  auto p = NewUdpTxEndPack();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->GetPackType(), 255);
  EXPECT_EQ(p->GetVersion(), 50100);
  EXPECT_TRUE(p->IsFlush());
  EXPECT_TRUE(p->Host.empty());
  EXPECT_EQ(p->Status, 0);

  p->Host = "h";
  p->Uri = "/u";
  p->Status = 404;
  io::DataOutputX out;
  p->Write(out);
  const io::Bytes b = out.TakeBytes();
  auto back = ToPack(255, 50100, b);
  auto* e = PackAs<UdpTxEndPack>(back);
  // PackAs answers null for a pack of another class, so this stops the test before e is followed.
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Host, "h");
  EXPECT_EQ(e->Uri, "/u");
  EXPECT_EQ(e->Status, 404);
}

TEST(NewUdpPackTest, MessagePackIsNotFlushAtTheDefaultVersion) {
  auto p = NewUdpTxMessagePack();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->GetPackType(), 11);
  EXPECT_EQ(p->GetVersion(), 50100);
  EXPECT_FALSE(p->IsFlush());

  p->Hash = "title";
  p->Value = "v";
  p->Desc = "d";
  io::DataOutputX out;
  p->Write(out);
  const io::Bytes b = out.TakeBytes();
  auto back = ToPack(11, 50100, b);
  auto* m = PackAs<UdpTxMessagePack>(back);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->Hash, "title");
  EXPECT_EQ(m->Value, "v");
  EXPECT_EQ(m->Desc, "d");
}

}  // namespace
}  // namespace vondle::udp

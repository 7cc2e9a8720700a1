#include "commonlib/io/data_output_x.h"

#include <gtest/gtest.h>

#include "commonlib/io/data_input_x.h"

namespace vondle::io {
namespace {

Bytes DecimalBytes(int64_t v) {
  DataOutputX out;
  out.WriteDecimal(v);
  return out.ToByteArray();
}

TEST(DataOutputXTest, DecimalForms) {
  struct Case {
    int64_t v;
    Bytes want;
  } cases[] = {
      {0, {0x00}},
      {-1, {0x01, 0xFF}},
      {127, {0x01, 0x7F}},
      {-128, {0x01, 0x80}},
      {128, {0x02, 0x00, 0x80}},
      {-129, {0x02, 0xFF, 0x7F}},
      {32768, {0x03, 0x00, 0x80, 0x00}},
      {8388608, {0x04, 0x00, 0x80, 0x00, 0x00}},
      {2147483647, {0x04, 0x7F, 0xFF, 0xFF, 0xFF}},
      {2147483648LL, {0x05, 0x00, 0x80, 0x00, 0x00, 0x00}},
      {-549755813888LL, {0x05, 0x80, 0x00, 0x00, 0x00, 0x00}},
      {549755813888LL, {0x08, 0x00, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00, 0x00}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DecimalBytes(c.v), c.want) << c.v;
    DataInputX in(c.want);
    EXPECT_EQ(in.ReadDecimal(), c.v);
  }
}

}  // namespace
}  // namespace vondle::io

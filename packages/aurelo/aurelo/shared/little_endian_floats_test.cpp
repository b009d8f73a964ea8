#include "aurelo/shared/little_endian_floats.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace aurelo {
namespace {

TEST(LittleEndianFloats, ReadsEveryWholeFourBytesLowByteFirst) {
  using namespace std::string_literals;
  const struct {
    std::string bytes;
    std::vector<float> values;
  } rows[] = {
      {"", {}},
      {"\x00\x00\x80"s, {}},  // fewer than four bytes: nothing
      {"\x00\x00\x80\x3f"s, {1.0f}},
      {"\x00\x00\x80\x3f\x00\x00\x00\xc0"s, {1.0f, -2.0f}},
      {"\x00\x00\x20\x41\x01\x02"s, {10.0f}},  // the two trailing bytes are left out
      {"\x01\x00\x00\x00"s, {std::ldexp(1.0f, -149)}},  // the smallest subnormal
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::PrintToString(row.values));
    EXPECT_EQ(littleEndianFloats(row.bytes), row.values);
  }
}

}  // namespace
}  // namespace aurelo

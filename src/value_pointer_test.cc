/*
 * Checks the byte layout, the round trip and the ordering of value pointers.
 */
#include "value_pointer.h"

#include <gtest/gtest.h>

namespace vallow {
namespace {

std::string Str(const ValuePointer& vp) {
  return std::to_string(vp.Fid) + "/" + std::to_string(vp.Len) + "/" + std::to_string(vp.Offset);
}

TEST(ValuePointerTest, EncodeDecode) {
  ValuePointer vp{1, 300, 20};
  // 300 is 0x012C, hence 2C 01 00 00. The explicit length 12 is needed because the literal holds
  // zero bytes, which would otherwise end the string early.
  const std::string want("\x01\x00\x00\x00\x2C\x01\x00\x00\x14\x00\x00\x00", 12);
  EXPECT_EQ(vp.Encode(), want);
  ValuePointer back;
  back.Decode(want + "trailing bytes are ignored");
  EXPECT_EQ(back, vp);
  // All bits set in each field shows that no high bit is lost on the way.
  ValuePointer max{0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF};
  back.Decode(max.Encode());
  EXPECT_EQ(back, max);
}

TEST(ValuePointerTest, IsZeroAndLess) {
  EXPECT_TRUE(ValuePointer{}.IsZero());
  // A single nonzero field, here Offset, is enough to make a pointer nonzero.
  EXPECT_FALSE((ValuePointer{0, 0, 1}).IsZero());
  struct Case {
    ValuePointer a, b;
    bool less;
  };
  const std::vector<Case> cases = {
      {{1, 9, 9}, {2, 0, 0}, true},   // Fid first
      {{1, 9, 5}, {1, 0, 6}, true},   // then Offset
      {{1, 4, 5}, {1, 5, 5}, true},   // then Len
      {{1, 5, 5}, {1, 5, 5}, false},  // equal
      {{2, 0, 0}, {1, 9, 9}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.a.Less(c.b), c.less) << Str(c.a) << " < " << Str(c.b);
  }
}

}  // namespace
}  // namespace vallow

/*
 * Compares whole dumps with literal text, covering empty, short, exactly full and two-line input.
 */
#include "y/hex_dump.h"

#include <gtest/gtest.h>

#include <string>

namespace vallow::y {
namespace {

TEST(HexDumpTest, Lines) {
  struct Case {
    std::string in;
    std::string want;
  };
  // The explicit length 19 keeps the leading NUL, which would otherwise end the string, and leaves
  // off the final 'f', so the second line holds three bytes.
  const std::vector<Case> cases = {
      {"", ""},
      {"abc", "00000000  61 62 63                                          |abc|\n"},
      {"abcdefghijklmnop",
       "00000000  61 62 63 64 65 66 67 68  69 6a 6b 6c 6d 6e 6f 70  |abcdefghijklmnop|\n"},
      {std::string("\x00\x7f\xff 0123456789abcdef", 19),
       "00000000  00 7f ff 20 30 31 32 33  34 35 36 37 38 39 61 62  |... 0123456789ab|\n"
       "00000010  63 64 65                                          |cde|\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(HexDump(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace vallow::y

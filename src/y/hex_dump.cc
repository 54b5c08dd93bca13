/*
 * Builds the dump line by line in one string, walking each group of sixteen bytes twice, for hex
 * and then for text.
 */
#include "y/hex_dump.h"

#include <cstdio>

namespace vallow::y {

std::string HexDump(std::string_view b) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // 79 bytes per full line: 8 offset + 2 + 16*3 + 1 + 1 + 18 text + newline.
  out.reserve((b.size() + 15) / 16 * 79);
  for (size_t line = 0; line < b.size(); line += 16) {
    char off[24];
    // Eight digits is a minimum: offsets from 4 GiB up print wider, and the buffer holds all
    // sixteen.
    std::snprintf(off, sizeof(off), "%08zx", line);
    out += off;
    out += "  ";
    for (size_t i = 0; i < 16; i++) {
      if (line + i < b.size()) {
        // Unsigned keeps the table index in range: 0xff gives 15, not a negative shift result.
        const auto c = static_cast<unsigned char>(b[line + i]);
        out += kHex[c >> 4];
        out += kHex[c & 0xf];
        out += ' ';
      } else {
        out += "   ";
      }
      if (i == 7) out += ' ';
    }
    out += " |";
    for (size_t i = line; i < line + 16 && i < b.size(); i++) {
      const char c = b[i];
      out += (c >= 0x20 && c <= 0x7e) ? c : '.';
    }
    out += "|\n";
  }
  return out;
}

}  // namespace vallow::y

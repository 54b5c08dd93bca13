// HexDump: the canonical dump of bytes for messages and reports: sixteen
// bytes a line, each line "<8-hex-digit offset>  <hex bytes, an extra blank
// after the eighth>  |<text>|", where the text column shows printable ASCII
// and '.' for every other byte. A short last line is padded so that its text
// column lines up. Empty input gives an empty string.
//
// Thread safety: a pure function.
#ifndef VALLOW_Y_HEX_DUMP_H_
#define VALLOW_Y_HEX_DUMP_H_

#include <string>
#include <string_view>

namespace vallow::y {

std::string HexDump(std::string_view b);

}  // namespace vallow::y

#endif  // VALLOW_Y_HEX_DUMP_H_

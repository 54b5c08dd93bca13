/*
 * Converts a value pointer to and from its fixed 12-byte form, orders pointers and formats them as
 * text.
 */
#include "value_pointer.h"

#include <fmt/format.h>

#include "y/coding.h"

namespace vallow {

std::string ValuePointer::Encode() const {
  std::string out(kEncodedSize, '\0');
  EncodeTo(out.data());
  return out;
}

// Writes exactly kEncodedSize bytes with no bounds check, so `out` must have room for them.
void ValuePointer::EncodeTo(char* out) const {
  y::PutLittleEndian32(out, Fid);
  y::PutLittleEndian32(out + 4, Len);
  y::PutLittleEndian32(out + 8, Offset);
}

void ValuePointer::Decode(std::string_view b) {
  Fid = y::GetLittleEndian32(b.data());
  Len = y::GetLittleEndian32(b.data() + 4);
  Offset = y::GetLittleEndian32(b.data() + 8);
}

// Offset outranks Len although Len is encoded first, so within one file pointers sort by position.
bool ValuePointer::Less(const ValuePointer& o) const {
  if (Fid != o.Fid) return Fid < o.Fid;
  if (Offset != o.Offset) return Offset < o.Offset;
  return Len < o.Len;
}

std::string ValuePointer::ToString() const {
  return fmt::format("{{Fid:{} Len:{} Offset:{}}}", Fid, Len, Offset);
}

}  // namespace vallow

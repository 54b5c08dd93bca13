// valuePointer: where a record lies in a log file: file id, whole record
// length (header, key, value, checksum) and offset of its first byte.
// Encoded as 12 bytes: Fid, Len, Offset, each little-endian 32-bit.
//
// Thread safety: a plain value.
#ifndef VALLOW_VALUE_POINTER_H_
#define VALLOW_VALUE_POINTER_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "y/coding.h"

namespace vallow {

struct ValuePointer {
  static constexpr size_t kEncodedSize = 12;

  uint32_t Fid = 0;
  uint32_t Len = 0;
  uint32_t Offset = 0;

  // True for the zero pointer (an entry kept inline).
  bool IsZero() const { return Fid == 0 && Len == 0 && Offset == 0; }
  // Ordered by Fid, then Offset, then Len.
  bool Less(const ValuePointer& o) const {
    return std::tie(Fid, Offset, Len) < std::tie(o.Fid, o.Offset, o.Len);
  }
  std::string Encode() const {
    std::string b(kEncodedSize, '\0');
    y::PutLittleEndian32(b.data(), Fid);
    y::PutLittleEndian32(b.data() + 4, Len);
    y::PutLittleEndian32(b.data() + 8, Offset);
    return b;
  }
  // Reads the first 12 bytes of `b`. REQUIRES: b.size() >= 12.
  void Decode(std::string_view b) {
    Fid = y::GetLittleEndian32(b.data());
    Len = y::GetLittleEndian32(b.data() + 4);
    Offset = y::GetLittleEndian32(b.data() + 8);
  }
  friend bool operator==(const ValuePointer&, const ValuePointer&) = default;
};

}  // namespace vallow

#endif  // VALLOW_VALUE_POINTER_H_

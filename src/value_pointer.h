// ValuePointer: where a value lives in the value log. The LSM tree stores
// its 12-byte encoding in place of a large value, under bitValuePointer.
//
// Encoding: Fid, Len, Offset, each 4 bytes little-endian. Len is the length
// of the whole record (header, key, value, checksum) and Offset its first
// byte in file Fid.
//
// A plain value type; thread safety as for an int.
#ifndef VALLOW_VALUE_POINTER_H_
#define VALLOW_VALUE_POINTER_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace vallow {

struct ValuePointer {
  static constexpr size_t kEncodedSize = 12;

  uint32_t Fid = 0;
  uint32_t Len = 0;
  uint32_t Offset = 0;

  // A new 12-byte string.
  std::string Encode() const;
  // Writes the 12 bytes at `out`. REQUIRES: room for 12 bytes.
  void EncodeTo(char* out) const;
  // Reads the first 12 bytes of `b`. REQUIRES: b.size() >= 12.
  void Decode(std::string_view b);

  // The pointer of an entry kept inline: all fields 0.
  bool IsZero() const { return Fid == 0 && Len == 0 && Offset == 0; }
  // By Fid, then Offset, then Len.
  bool Less(const ValuePointer& o) const;
  // "{Fid:1 Len:300 Offset:20}".
  std::string ToString() const;

  friend bool operator==(const ValuePointer&, const ValuePointer&) = default;
};

}  // namespace vallow

#endif  // VALLOW_VALUE_POINTER_H_

// ValueStruct: a value travelling with its meta byte, user-meta byte and
// expiry. Encoded form (skiplist nodes, table blocks):
//   [Meta:1][UserMeta:1][ExpiresAt: uvarint][Value: rest, no length]
// `Version` is never encoded; readers fill it in.
#ifndef VALLOW_Y_VALUE_H_
#define VALLOW_Y_VALUE_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace vallow::y {

struct ValueStruct {
  uint8_t Meta = 0;
  uint8_t UserMeta = 0;
  uint64_t ExpiresAt = 0;  // Unix seconds; 0 = never
  std::string_view Value;  // borrowed: whoever filled it says for how long
  uint64_t Version = 0;    // not encoded

  // 2 + varint length of ExpiresAt + length of Value.
  uint32_t EncodedSize() const;
  // Writes the encoded form into `b`, which has room for `cap` bytes; value
  // bytes beyond `cap` are cut. Returns the bytes written.
  // REQUIRES: cap >= EncodedSize() - Value.size().
  uint32_t Encode(char* b, size_t cap) const;
  // Appends the encoded form to `*out`.
  void EncodeTo(std::string* out) const;
  // Reads the encoded form; Value aliases `b` (valid while `b` is).
  // Version is left 0. A `b` too short for the header leaves the fields
  // that it lacks at zero.
  void Decode(std::string_view b);

  std::string ToString() const;
};

}  // namespace vallow::y

#endif  // VALLOW_Y_VALUE_H_

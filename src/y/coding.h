// Fixed-width big- and little-endian integers and unsigned LEB128 varints.
// Pointers passed in must address at least the width written or read.
#ifndef VALLOW_Y_CODING_H_
#define VALLOW_Y_CODING_H_

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace vallow::y {

inline void PutBigEndian16(char* p, uint16_t v) {
  v = __builtin_bswap16(v);
  std::memcpy(p, &v, 2);
}
inline void PutBigEndian32(char* p, uint32_t v) {
  v = __builtin_bswap32(v);
  std::memcpy(p, &v, 4);
}
inline void PutBigEndian64(char* p, uint64_t v) {
  v = __builtin_bswap64(v);
  std::memcpy(p, &v, 8);
}
inline uint16_t GetBigEndian16(const char* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return __builtin_bswap16(v);
}
inline uint32_t GetBigEndian32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return __builtin_bswap32(v);
}
inline uint64_t GetBigEndian64(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return __builtin_bswap64(v);
}
inline void PutLittleEndian32(char* p, uint32_t v) { std::memcpy(p, &v, 4); }
inline void PutLittleEndian64(char* p, uint64_t v) { std::memcpy(p, &v, 8); }
inline uint32_t GetLittleEndian32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline uint64_t GetLittleEndian64(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

inline constexpr int kMaxVarintLen64 = 10;

// Number of bytes of the unsigned varint form of `v` (1 to 10).
inline int VarintLength(uint64_t v) {
  int n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// Writes the varint of `v` at `p` (room for VarintLength(v) bytes); returns
// the number of bytes written.
inline int PutUvarint(char* p, uint64_t v) {
  int i = 0;
  while (v >= 0x80) {
    p[i++] = static_cast<char>(v | 0x80);
    v >>= 7;
  }
  p[i++] = static_cast<char>(v);
  return i;
}

inline void AppendUvarint(std::string* out, uint64_t v) {
  char buf[kMaxVarintLen64];
  out->append(buf, PutUvarint(buf, v));
}

// Reads a varint from the front of `in`. Returns the number of bytes read, or
// 0 when `in` ends inside the varint or it overflows 64 bits.
inline int GetUvarint(std::string_view in, uint64_t* v) {
  uint64_t result = 0;
  for (int i = 0, shift = 0; i < static_cast<int>(in.size()) && i < kMaxVarintLen64;
       ++i, shift += 7) {
    uint64_t byte = static_cast<unsigned char>(in[i]);
    if (i == kMaxVarintLen64 - 1 && byte > 1) return 0;  // overflow
    result |= (byte & 0x7f) << shift;
    if (byte < 0x80) {
      *v = result;
      return i + 1;
    }
  }
  return 0;
}

}  // namespace vallow::y

#endif  // VALLOW_Y_CODING_H_

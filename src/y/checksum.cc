#include "y/checksum.h"

#include <isa-l/crc.h>
#include <xxhash.h>

#include <cstring>

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

namespace vallow::y {

namespace {

constexpr uint32_t kPoly = 0x82F63B78;

struct Tables {
  uint32_t t[8][256];
  Tables() {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ kPoly : c >> 1;
      t[0][i] = c;
    }
    for (uint32_t i = 0; i < 256; ++i) {
      for (int s = 1; s < 8; ++s) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xff];
    }
  }
};

const Tables& GetTables() {
  static const Tables tables;
  return tables;
}

#if defined(__x86_64__)
// The plain crc32 instruction, 8 bytes a step: fastest on short inputs, where
// ISA-L's set-up costs more than the folding saves.
__attribute__((target("sse4.2"))) uint32_t InstructionRegister(uint32_t reg, const char* p,
                                                               size_t n) {
  uint64_t c = reg;
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    c = _mm_crc32_u64(c, v);
  }
  uint32_t c32 = static_cast<uint32_t>(c);
  for (; n > 0; --n) c32 = _mm_crc32_u8(c32, static_cast<uint8_t>(*p++));
  return c32;
}
const bool kHaveInstruction = __builtin_cpu_supports("sse4.2");
#endif

// Below this many bytes the instruction loop beats ISA-L (bench/crc_bench.cc).
constexpr size_t kShortInput = 128;

}  // namespace

const uint32_t* CastagnoliCrcTable() { return GetTables().t[0]; }

uint32_t Crc32cExtendPortable(uint32_t crc, const char* data, size_t n) {
  const auto& t = GetTables().t;
  const auto* p = reinterpret_cast<const uint8_t*>(data);
  uint32_t c = ~crc;
  while (n >= 8) {
    uint32_t lo, hi;
    std::memcpy(&lo, p, 4);
    std::memcpy(&hi, p + 4, 4);
    lo ^= c;
    c = t[7][lo & 0xff] ^ t[6][(lo >> 8) & 0xff] ^ t[5][(lo >> 16) & 0xff] ^ t[4][lo >> 24] ^
        t[3][hi & 0xff] ^ t[2][(hi >> 8) & 0xff] ^ t[1][(hi >> 16) & 0xff] ^ t[0][hi >> 24];
    p += 8;
    n -= 8;
  }
  while (n-- > 0) c = t[0][(c ^ *p++) & 0xff] ^ (c >> 8);
  return ~c;
}

uint32_t Crc32cExtend(uint32_t crc, const char* data, size_t n) {
  // ISA-L folds with carry-less multiplication (several times the speed of
  // the plain crc32 instruction on blocks of 1 KiB and more). It takes and
  // returns the CRC register without the final inversion, and an int length.
  uint32_t reg = ~crc;
#if defined(__x86_64__)
  if (n < kShortInput && kHaveInstruction) return ~InstructionRegister(reg, data, n);
#endif
  auto* p = reinterpret_cast<unsigned char*>(const_cast<char*>(data));
  while (n > 0) {
    int chunk = n > (1u << 30) ? (1 << 30) : static_cast<int>(n);
    reg = crc32_iscsi(p, chunk, reg);
    p += chunk;
    n -= chunk;
  }
  return ~reg;
}

uint64_t XXHash64(std::string_view data, uint64_t seed) {
  return XXH64(data.data(), data.size(), seed);
}

}  // namespace vallow::y

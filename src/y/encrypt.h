// AES in counter mode, the one cipher of the engine, and the secure random
// source for keys and IVs.
//
// Counter mode is its own inverse: the same call enciphers and deciphers.
// The key's length selects AES-128, -192 or -256 (16, 24 or 32 bytes); the
// 16-byte IV is the initial counter block. Key bytes never appear in an
// error text.
//
// Thread safety: every function is safe from any thread. Each thread keeps
// one cipher context of its own, re-keyed on every call.
#ifndef VALLOW_Y_ENCRYPT_H_
#define VALLOW_Y_ENCRYPT_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/status.h"

namespace vallow::y {

// Length of every IV of the counter mode.
inline constexpr size_t kIVSize = 16;

// Writes src.size() bytes, `src` enciphered (or deciphered) under `key` and
// `iv`, to `dst`. `dst` may equal src.data() (in-place); otherwise the two
// must not overlap. An invalid key length is the cipher's error.
// REQUIRES: dst has room for src.size() bytes.
Status XORBlock(char* dst, std::string_view src, std::string_view key, std::string_view iv);

// The same into a new string of src.size() bytes.
Result<std::string> XORBlockAllocate(std::string_view src, std::string_view key,
                                     std::string_view iv);

// The same, appended to `*w` in chunks; errors are wrapped as
// "XORBlockStream". On error `*w` keeps its former content.
Status XORBlockStream(std::string* w, std::string_view src, std::string_view key,
                      std::string_view iv);

// Fills buf[0, n) from the system's cryptographically secure random source.
Status RandomBytes(char* buf, size_t n);

// A fresh random IV of kIVSize bytes.
Result<std::string> GenerateIV();

}  // namespace vallow::y

#endif  // VALLOW_Y_ENCRYPT_H_

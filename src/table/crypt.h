// AES counter-mode ciphering of table blocks and indexes with a table's
// data key. Stored form: ciphertext followed by the 16-byte IV.
//
// Thread safety: pure functions, safe from any thread.
#ifndef VALLOW_TABLE_CRYPT_H_
#define VALLOW_TABLE_CRYPT_H_

#include <string>
#include <string_view>

#include "base/result.h"

namespace vallow::table {

inline constexpr size_t kIVSize = 16;

// XORs `src` with the AES-CTR key stream of `key` and `iv` into `dst`
// (room for src.size() bytes).
Status XorWithDataKey(char* dst, std::string_view src, std::string_view key, std::string_view iv);

// `stored` is ciphertext + IV; returns the plain bytes.
Result<std::string> DecryptStored(std::string_view stored, std::string_view key);

}  // namespace vallow::table

#endif  // VALLOW_TABLE_CRYPT_H_

/*
 * Forwards ciphering to y's XOR routines; decryption first splits the trailing IV from the
 * ciphertext.
 */
#include "table/crypt.h"

#include "y/encrypt.h"

namespace vallow::table {

Status XorWithDataKey(char* dst, std::string_view src, std::string_view key, std::string_view iv) {
  return y::XORBlock(dst, src, key, iv);
}

Result<std::string> DecryptStored(std::string_view stored, std::string_view key) {
  // Keeps the subtraction below from wrapping around; exactly 16 bytes passes, with an empty body.
  if (stored.size() < kIVSize) return Status::Corruption("encrypted data shorter than its IV");
  std::string_view body = stored.substr(0, stored.size() - kIVSize);
  return y::XORBlockAllocate(body, key, stored.substr(body.size()));
}

}  // namespace vallow::table

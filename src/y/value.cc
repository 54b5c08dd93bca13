/*
 * Packs a value and its metadata into flat bytes and back; the value has no stored length, so
 * Decode takes all that follows the expiry and needs exactly one entry.
 */
#include "y/value.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "y/coding.h"

namespace vallow::y {

uint32_t ValueStruct::EncodedSize() const {
  return static_cast<uint32_t>(2 + VarintLength(ExpiresAt) + Value.size());
}

uint32_t ValueStruct::Encode(char* b, size_t cap) const {
  b[0] = static_cast<char>(Meta);
  b[1] = static_cast<char>(UserMeta);
  size_t n = 2 + PutUvarint(b + 2, ExpiresAt);
  // With ExpiresAt 0 the header takes 3 bytes, so cap 10 leaves 7 for the value; the test keeps
  // cap - n from wrapping.
  size_t m = std::min(Value.size(), cap > n ? cap - n : 0);
  if (m > 0) std::memcpy(b + n, Value.data(), m);
  return static_cast<uint32_t>(n + m);
}

void ValueStruct::EncodeTo(std::string* out) const {
  out->push_back(static_cast<char>(Meta));
  out->push_back(static_cast<char>(UserMeta));
  AppendUvarint(out, ExpiresAt);
  out->append(Value);
}

void ValueStruct::Decode(std::string_view b) {
  // All fields are reset before the early returns, so a reused struct keeps nothing old.
  Meta = b.size() > 0 ? static_cast<uint8_t>(b[0]) : 0;
  UserMeta = b.size() > 1 ? static_cast<uint8_t>(b[1]) : 0;
  ExpiresAt = 0;
  Version = 0;
  Value = {};
  if (b.size() <= 2) return;
  uint64_t exp = 0;
  int n = GetUvarint(b.substr(2), &exp);
  if (n == 0) return;  // truncated varint: no expiry, no value
  ExpiresAt = exp;
  Value = b.substr(2 + n);
}

// Value shows as its byte count, not its content.
std::string ValueStruct::ToString() const {
  return fmt::format("{{Meta:{} UserMeta:{} ExpiresAt:{} Value:{} Version:{}}}", Meta, UserMeta,
                     ExpiresAt, Value.size(), Version);
}

}  // namespace vallow::y

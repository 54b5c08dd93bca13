/*
 * Builds, splits and orders internal keys, relying on the inverted version suffix having a fixed
 * width at the end.
 */
#include "y/key.h"

#include <cstring>

#include "y/coding.h"

namespace vallow::y {

std::string KeyWithTs(std::string_view key, uint64_t ts) {
  std::string out;
  AppendKeyWithTs(&out, key, ts);
  return out;
}

void AppendKeyWithTs(std::string* out, std::string_view key, uint64_t ts) {
  out->reserve(out->size() + key.size() + kTsSize);
  out->append(key);
  char suffix[kTsSize];
  // Version 2 ends in fd and version 1 in fe, so 2 sorts first.
  PutBigEndian64(suffix, ~ts);  // 2^64 - 1 - ts
  out->append(suffix, kTsSize);
}

uint64_t ParseTs(std::string_view key) {
  if (key.size() <= kTsSize) return 0;
  return ~GetBigEndian64(key.data() + key.size() - kTsSize);
}

int CompareKeys(std::string_view a, std::string_view b) {
  std::string_view ua = a.substr(0, a.size() - kTsSize);
  std::string_view ub = b.substr(0, b.size() - kTsSize);
  // User keys are compared apart from suffixes; otherwise "a" at version 0, followed by ff bytes,
  // would sort after "ab".
  int c = ua.compare(ub);
  if (c != 0) return c;
  return std::memcmp(a.data() + ua.size(), b.data() + ub.size(), kTsSize);
}

bool SameKey(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return ParseKey(a) == ParseKey(b);
}

}  // namespace vallow::y

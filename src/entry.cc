/*
 * Builds entries and sizes them for a batch, where the first nonzero threshold given to either
 * sizing method sticks, so later calls judge the value alike.
 */
#include "entry.h"

#include "meta.h"
#include "y/key.h"

namespace vallow {

namespace {
constexpr int64_t kValuePointerSize = 12;
}  // namespace

Entry NewEntry(std::string_view key, std::string_view value) {
  Entry e;
  // Room for the version a commit appends: the key is not copied again.
  e.Key.reserve(key.size() + y::kTsSize);
  e.Key.assign(key.data(), key.size());
  e.Value.assign(value.data(), value.size());
  return e;
}

Entry& Entry::WithDiscard() {
  meta = bitDiscardEarlierVersions;
  return *this;
}

Entry& Entry::WithTTL(std::chrono::nanoseconds d) {
  auto now = std::chrono::system_clock::now() + d;
  // The cast drops the fraction, so expiry can land up to a second early: 100.7 s plus 1.5 s gives
  // 102.
  ExpiresAt = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
  return *this;
}

int64_t Entry::estimateSizeAndSetThreshold(int64_t threshold) {
  if (valThreshold == 0) valThreshold = threshold;
  int64_t k = static_cast<int64_t>(Key.size());
  int64_t v = static_cast<int64_t>(Value.size());
  // With a 10-byte key and threshold 100, a 99-byte value counts 111, a 100-byte one 24.
  return v < valThreshold ? k + v + 2 : k + kValuePointerSize + 2;
}

bool Entry::skipVlogAndSetThreshold(int64_t threshold) {
  if (valThreshold == 0) valThreshold = threshold;
  return static_cast<int64_t>(Value.size()) < valThreshold;
}

}  // namespace vallow

// Internal keys: a user key followed by 8 bytes of (2^64 - 1 - version),
// big-endian, so that under plain byte order the newest version of a user
// key sorts first. Every sorted structure orders internal keys with
// CompareKeys.
#ifndef VALLOW_Y_KEY_H_
#define VALLOW_Y_KEY_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace vallow::y {

inline constexpr size_t kTsSize = 8;

// key + big-endian (2^64 - 1 - ts).
std::string KeyWithTs(std::string_view key, uint64_t ts);
// Appends KeyWithTs(key, ts) to `*out`.
void AppendKeyWithTs(std::string* out, std::string_view key, uint64_t ts);

// The version of an internal key; 0 when `key` is 8 bytes or shorter.
uint64_t ParseTs(std::string_view key);

// The user-key part (all but the last 8 bytes), a view of the caller's bytes.
// A key shorter than 8 bytes gives an empty view.
inline std::string_view ParseKey(std::string_view key) {
  return key.size() < kTsSize ? std::string_view() : key.substr(0, key.size() - kTsSize);
}

// User keys bytewise first (shorter prefix first), then the version suffixes.
// REQUIRES: both keys are at least 8 bytes.
int CompareKeys(std::string_view a, std::string_view b);

// Equal lengths and equal user keys (versions may differ).
bool SameKey(std::string_view a, std::string_view b);

}  // namespace vallow::y

#endif  // VALLOW_Y_KEY_H_

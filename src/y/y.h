// Small shared helpers: byte copies, the reusable Slice buffer and the
// fixed-width duration text.
#ifndef VALLOW_Y_Y_H_
#define VALLOW_Y_Y_H_

#include <chrono>
#include <string>
#include <string_view>

namespace vallow::y {

// A new string holding the bytes of `b`.
inline std::string Copy(std::string_view b) { return std::string(b); }

// `*dst` truncated, then `src` appended (reusing dst's storage); returns dst.
inline std::string& SafeCopy(std::string* dst, std::string_view src) {
  dst->assign(src.data(), src.size());
  return *dst;
}

// A reusable byte buffer. Resize(sz) returns the first `sz` bytes of the
// buffer, replacing it by a new zeroed buffer of exactly `sz` bytes when its
// capacity is smaller. The returned pointer is valid until the next Resize.
class Slice {
 public:
  char* Resize(size_t sz) {
    if (buf_.capacity() < sz) {
      std::string fresh(sz, '\0');
      buf_.swap(fresh);
    } else if (buf_.size() < sz) {
      buf_.resize(sz);
    }
    return buf_.data();
  }

 private:
  std::string buf_;
};

// "07s", "02m07s", "26h02m07s": seconds always, minutes from one minute on,
// hours (not reduced) from one hour on. Negative durations print as zero.
std::string FixedDuration(std::chrono::nanoseconds d);

}  // namespace vallow::y

#endif  // VALLOW_Y_Y_H_

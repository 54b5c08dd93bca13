#include "vallow/duration.h"

#include <cstdint>
#include <limits>
#include <optional>

namespace vallow::cmd {

namespace {

constexpr uint64_t kNanosecond = 1;
constexpr uint64_t kMicrosecond = 1000 * kNanosecond;
constexpr uint64_t kMillisecond = 1000 * kMicrosecond;
constexpr uint64_t kSecond = 1000 * kMillisecond;
constexpr uint64_t kMinute = 60 * kSecond;
constexpr uint64_t kHour = 60 * kMinute;

// Magnitudes are accumulated unsigned; the largest one a signed 64-bit count
// can hold is 2^63 (only as a negative value).
constexpr uint64_t kMaxMagnitude = uint64_t{1} << 63;

std::optional<uint64_t> UnitScale(std::string_view unit) {
  if (unit == "ns") return kNanosecond;
  if (unit == "us" || unit == "\u00b5s" || unit == "\u03bcs") return kMicrosecond;
  if (unit == "ms") return kMillisecond;
  if (unit == "s") return kSecond;
  if (unit == "m") return kMinute;
  if (unit == "h") return kHour;
  return std::nullopt;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

Status Invalid(std::string_view text) {
  return Status::InvalidArgument("time: invalid duration \"" + std::string(text) + "\"");
}

// Appends the digits of `frac` (a fraction of 10^digits) without trailing
// zeros, after a decimal point; nothing when `frac` is 0.
void AppendFraction(std::string* out, uint64_t frac, int digits) {
  if (frac == 0) return;
  std::string s(digits, '0');
  for (int i = digits - 1; i >= 0; i--) {
    s[i] = static_cast<char>('0' + frac % 10);
    frac /= 10;
  }
  while (!s.empty() && s.back() == '0') s.pop_back();
  *out += '.';
  *out += s;
}

}  // namespace

Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return Invalid(text);

  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return Invalid(text);

    // Integer part.
    uint64_t whole = 0;
    size_t i = 0;
    bool overflow = false;
    for (; i < s.size() && IsDigit(s[i]); i++) {
      if (whole > (std::numeric_limits<uint64_t>::max() - 9) / 10) overflow = true;
      whole = whole * 10 + static_cast<uint64_t>(s[i] - '0');
    }
    if (overflow || whole > kMaxMagnitude) return Invalid(text);
    bool has_whole = i > 0;
    s.remove_prefix(i);

    // Fraction: keep as many digits as fit; the rest only need to be digits.
    uint64_t frac = 0;
    double frac_scale = 1;
    bool has_frac = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      for (; j < s.size() && IsDigit(s[j]); j++) {
        if (frac <= (std::numeric_limits<uint64_t>::max() - 9) / 10) {
          frac = frac * 10 + static_cast<uint64_t>(s[j] - '0');
          frac_scale *= 10;
        }
      }
      has_frac = j > 0;
      s.remove_prefix(j);
    }
    if (!has_whole && !has_frac) return Invalid(text);

    // Unit: everything up to the next number.
    size_t k = 0;
    while (k < s.size() && s[k] != '.' && !IsDigit(s[k])) k++;
    std::string_view unit = s.substr(0, k);
    s.remove_prefix(k);
    if (unit.empty()) {
      return Status::InvalidArgument("time: missing unit in duration \"" + std::string(text) +
                                     "\"");
    }
    std::optional<uint64_t> scale = UnitScale(unit);
    if (!scale) {
      return Status::InvalidArgument("time: unknown unit \"" + std::string(unit) +
                                     "\" in duration \"" + std::string(text) + "\"");
    }

    if (whole > kMaxMagnitude / *scale) return Invalid(text);
    uint64_t v = whole * *scale;
    if (frac > 0) {
      // The fraction adds less than one unit, so it cannot overflow by
      // itself; only the sum is checked.
      v += static_cast<uint64_t>(static_cast<double>(frac) *
                                 (static_cast<double>(*scale) / frac_scale));
      if (v > kMaxMagnitude) return Invalid(text);
    }
    // Checked before adding: two parts of 2^63 each would wrap to 0.
    if (v > kMaxMagnitude - total) return Invalid(text);
    total += v;
  }
  if (total == kMaxMagnitude && !negative) return Invalid(text);
  if (negative) {
    // Negating through the unsigned value keeps -2^63 representable.
    return std::chrono::nanoseconds(static_cast<int64_t>(~total + 1));
  }
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t count = d.count();
  bool negative = count < 0;
  // Unsigned negation so that the smallest count has a magnitude too.
  uint64_t u = negative ? ~static_cast<uint64_t>(count) + 1 : static_cast<uint64_t>(count);
  std::string out = negative ? "-" : "";
  if (u == 0) return "0s";
  if (u < kSecond) {
    // Below a second the largest fitting small unit, with a fraction.
    if (u < kMicrosecond) return out + std::to_string(u) + "ns";
    if (u < kMillisecond) {
      out += std::to_string(u / kMicrosecond);
      AppendFraction(&out, u % kMicrosecond, 3);
      return out + "\u00b5s";
    }
    out += std::to_string(u / kMillisecond);
    AppendFraction(&out, u % kMillisecond, 6);
    return out + "ms";
  }
  uint64_t seconds = u / kSecond;
  uint64_t minutes = seconds / 60;
  uint64_t hours = minutes / 60;
  if (hours > 0) out += std::to_string(hours) + "h";
  if (minutes > 0) out += std::to_string(minutes % 60) + "m";
  out += std::to_string(seconds % 60);
  AppendFraction(&out, u % kSecond, 9);
  return out + "s";
}

}  // namespace vallow::cmd

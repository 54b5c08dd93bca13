/*
 * Turns option text such as "a=1; b=x" into a map of strings and converts single values to typed
 * ones when asked. NewSuperFlag parses the text, MergeAndCheckDefault then rejects keys the
 * defaults lack and fills in the missing ones, and the getters read the merged map. Keys are
 * normalised both when stored and when looked up, so different spellings meet. A missing or empty
 * value reads as the type's zero or an empty string, while a malformed one is an error quoting all
 * the options.
 */
#include "z/flags.h"

#include <fmt/format.h>
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <filesystem>
#include <limits>

namespace vallow::z {

namespace {

constexpr std::string_view kBlanks = " \t\n\v\f\r";

// The result is a view into `s` and lives no longer than its text. Input of blanks alone gives an
// empty view.
std::string_view Trim(std::string_view s) {
  size_t b = s.find_first_not_of(kBlanks);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kBlanks);
  return s.substr(b, e - b + 1);
}

// Folds ASCII capitals and underscores: " Max_Size " becomes "max-size".
std::string NormaliseKey(std::string_view key) {
  std::string k(Trim(key));
  for (char& c : k) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == '_') c = '-';
  }
  return k;
}

Result<std::map<std::string, std::string>> Parse(std::string_view text) {
  std::map<std::string, std::string> m;
  size_t start = 0;
  // The bound is inclusive so that the last item, even an empty one, passes through the same code.
  // For "a=1;" the second pass starts at 4, the size, finds an empty item and skips it; start
  // becomes 5 and the loop ends.
  while (start <= text.size()) {
    size_t end = text.find(';', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view item = Trim(text.substr(start, end - start));
    start = end + 1;
    if (item.empty()) continue;
    size_t eq = item.find('=');
    if (eq == std::string_view::npos) {
      return Status::InvalidArgument(
          fmt::format("superflag: missing value for '{}' in flag: {}", item, text));
    }
    // Only the first '=' splits, so "a=b=c" stores "b=c" under "a". A repeated key keeps its last
    // value.
    m[NormaliseKey(item.substr(0, eq))] = std::string(Trim(item.substr(eq + 1)));
  }
  return m;
}

// Items come out in key order, not in the order they were written.
std::string Join(const std::map<std::string, std::string>& m) {
  std::string s;
  for (const auto& [k, v] : m) {
    if (!s.empty()) s += "; ";
    s += k;
    s += '=';
    s += v;
  }
  return s;
}

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  // Above every base in use, so the caller's `d >= base` test rejects the character.
  return 99;
}

// An unsigned integer literal: base 10, or 16/8/2 by prefix ("0x", "0o" or
// a leading "0", "0b"), underscores only between digits or right after a
// prefix. False when malformed or above `max`.
bool ParseUnsigned(std::string_view s, uint64_t max, uint64_t* out) {
  int base = 10;
  bool prefixed = false;
  if (s.size() >= 2 && s[0] == '0') {
    // Setting bit 0x20 lowers an ASCII letter, so "0X" and "0x" are alike; digits already have the
    // bit and stay as they are.
    char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x' || p == 'o' || p == 'b') {
      base = p == 'x' ? 16 : p == 'o' ? 8 : 2;
      s.remove_prefix(2);
      prefixed = true;
    } else {
      base = 8;  // the leading 0 stays: it is a digit
    }
  }
  if (s.empty()) return false;
  uint64_t v = 0;
  bool lastDigit = prefixed;  // an underscore may follow a prefix
  int digits = 0;
  for (char c : s) {
    if (c == '_') {
      if (!lastDigit) return false;
      lastDigit = false;
      continue;
    }
    int d = DigitValue(c);
    if (d >= base) return false;
    // Tests v * base + d <= max without computing a product that could wrap. With max 4294967295
    // and v 429496729, digit 5 passes, since 4294967290 / 10 is 429496729, but digit 6 fails.
    if (v > (max - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) return false;
    v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    lastDigit = true;
    digits++;
  }
  // Rejects a trailing underscore, as in "1_" or "0x_".
  if (!lastDigit || digits == 0) return false;
  *out = v;
  return true;
}

// The nanoseconds of one duration unit, or 0 for an unknown one.
uint64_t UnitNanos(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") return 1000;  // µ (micro sign, mu)
  if (u == "ms") return 1000 * 1000;
  if (u == "s") return 1000ull * 1000 * 1000;
  if (u == "m") return 60ull * 1000 * 1000 * 1000;
  if (u == "h") return 3600ull * 1000 * 1000 * 1000;
  return 0;
}

}  // namespace

// Sums number-and-unit pairs, so "1h30m" is 5400 seconds. The magnitude is gathered unsigned and
// the sign applied last; one leading sign covers the whole text.
Result<std::chrono::nanoseconds> ParseDurationText(std::string_view text) {
  const std::string_view orig = text;
  auto bad = [&] {
    return Status::InvalidArgument(fmt::format("time: invalid duration \"{}\"", orig));
  };
  bool neg = false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    neg = text[0] == '-';
    text.remove_prefix(1);
  }
  // The one number allowed without a unit, also as "-0" or "+0".
  if (text == "0") return std::chrono::nanoseconds(0);
  if (text.empty()) return bad();
  // 2^63 is the magnitude of the smallest int64, one more than the largest; the check after the
  // loop lets it through only with a minus sign.
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  uint64_t total = 0;
  while (!text.empty()) {
    // [digits][.digits] then a unit.
    uint64_t whole = 0;
    bool overflow = false;
    size_t i = 0, intDigits = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; i++, intDigits++) {
      if (whole > (kLimit - 9) / 10) overflow = true;
      whole = whole * 10 + static_cast<uint64_t>(text[i] - '0');
    }
    uint64_t frac = 0, scale = 1;
    size_t fracDigits = 0;
    if (i < text.size() && text[i] == '.') {
      for (i++; i < text.size() && text[i] >= '0' && text[i] <= '9'; i++, fracDigits++) {
        // Digits beyond nanosecond precision of an hour are dropped.
        if (scale < 100000000000000000ull) {  // 10^17
          frac = frac * 10 + static_cast<uint64_t>(text[i] - '0');
          scale *= 10;
        }
      }
    }
    // One side of the point may be missing, as in ".5s" or "1.s", but not both.
    if (intDigits == 0 && fracDigits == 0) return bad();
    if (overflow) return bad();
    // The unit runs up to the next digit or point, so a blank or a sign within the text becomes
    // part of it and makes it unknown.
    size_t u = i;
    while (u < text.size() && (text[u] < '0' || text[u] > '9') && text[u] != '.') u++;
    const uint64_t unit = UnitNanos(text.substr(i, u - i));
    if (unit == 0) return bad();
    text.remove_prefix(u);
    if (whole > kLimit / unit) return bad();
    uint64_t v = whole * unit;
    // frac/scale of a unit, exactly as long as the product fits.
    long double f = static_cast<long double>(frac) * unit / static_cast<long double>(scale);
    // For "1.5h", frac 5 over scale 10 gives half of 3600 seconds, added to the whole hour.
    // Anything below a nanosecond is cut off. The sum cannot wrap: v was at most 2^63 and the
    // fraction adds no more than about one unit.
    v += static_cast<uint64_t>(f);
    if (v > kLimit || total > kLimit - v) return bad();
    total += v;
  }
  if (total == kLimit && !neg) return bad();
  // Negating while unsigned is defined even for 2^63, which becomes the smallest int64; negating
  // after the cast would overflow.
  int64_t signedTotal = neg ? static_cast<int64_t>(0 - total) : static_cast<int64_t>(total);
  return std::chrono::nanoseconds(signedTotal);
}

Result<SuperFlag> SuperFlag::NewSuperFlag(std::string_view text) {
  auto m = Parse(text);
  if (!m.ok()) return m.status();
  SuperFlag f;
  f.m_ = std::move(m).value();
  return f;
}

// Every key in m_ must occur in `defaults`. On an error m_ is left as it was, and the message
// lists all unknown keys together, not just the first.
Status SuperFlag::MergeAndCheckDefault(std::string_view defaults) {
  auto d = Parse(defaults);
  if (!d.ok()) return d.status();
  std::map<std::string, std::string> unknown;
  for (const auto& [k, v] : m_) {
    if (d->count(k) == 0) unknown[k] = v;
  }
  if (!unknown.empty()) {
    return Status::InvalidArgument(fmt::format(
        "superflag: found invalid options: {}.\nvalid options: {}", Join(unknown), defaults));
  }
  // An explicitly empty value such as "a=" counts as existing, so the default does not replace it.
  for (auto& [k, v] : *d) m_.emplace(k, std::move(v));  // keeps existing values
  return Status();
}

std::string SuperFlag::String() const { return Join(m_); }

bool SuperFlag::Has(std::string_view key) const { return m_.count(NormaliseKey(key)) != 0; }

// A missing key and an empty value look the same here; Has tells them apart.
std::string SuperFlag::GetString(std::string_view key) const {
  auto it = m_.find(NormaliseKey(key));
  return it == m_.end() ? std::string() : it->second;
}

Status SuperFlag::ParseError(std::string_view value, std::string_view type,
                             std::string_view key) const {
  return Status::InvalidArgument(fmt::format("Unable to parse {} as {} for key: {}. Options: {}\n",
                                             value, type, key, String()));
}

Result<bool> SuperFlag::GetBool(std::string_view key) const {
  const std::string v = GetString(key);
  if (v.empty()) return false;
  if (v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "FALSE" || v == "false" || v == "False") {
    return false;
  }
  return ParseError(v, "bool", key);
}

// Shared by the integer getters. A negative result travels as its two's complement bits in the
// uint64_t, so "-5" returns 2^64 - 5 and GetInt64's cast restores -5.
Result<uint64_t> SuperFlag::GetInteger(std::string_view key, bool isSigned, int bits,
                                       std::string_view type) const {
  const std::string v = GetString(key);
  if (v.empty()) return uint64_t{0};
  std::string_view s = v;
  bool neg = false;
  if (isSigned && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // The negative range reaches one further: for 64 bits, 2^63 against 2^63 - 1. Unsigned 64 has
  // its own branch because shifting a 64-bit value by 64 is undefined.
  const uint64_t max = isSigned     ? (uint64_t{1} << (bits - 1)) - (neg ? 0 : 1)
                       : bits == 64 ? std::numeric_limits<uint64_t>::max()
                                    : (uint64_t{1} << bits) - 1;
  uint64_t u = 0;
  if (!ParseUnsigned(s, max, &u)) return ParseError(v, type, key);
  return neg ? 0 - u : u;
}

Result<int64_t> SuperFlag::GetInt64(std::string_view key) const {
  auto r = GetInteger(key, true, 64, "int64");
  if (!r.ok()) return r.status();
  return static_cast<int64_t>(*r);
}

Result<uint64_t> SuperFlag::GetUint64(std::string_view key) const {
  return GetInteger(key, false, 64, "uint64");
}

Result<uint32_t> SuperFlag::GetUint32(std::string_view key) const {
  auto r = GetInteger(key, false, 32, "uint32");
  if (!r.ok()) return r.status();
  return static_cast<uint32_t>(*r);
}

Result<double> SuperFlag::GetFloat64(std::string_view key) const {
  const std::string v = GetString(key);
  if (v.empty()) return 0.0;
  // strtod skips leading blanks and accepts a trailing remainder; neither is
  // a number here.
  if (kBlanks.find(v[0]) != std::string_view::npos) return ParseError(v, "float64", key);
  // strtod sets errno on a range error but never clears it, so an old ERANGE would be mistaken for
  // this call's.
  errno = 0;
  char* end = nullptr;
  double d = std::strtod(v.c_str(), &end);
  if (end != v.c_str() + v.size()) return ParseError(v, "float64", key);
  // ERANGE also reports underflow, hence the infinity test: "1e400" is refused, while "1e-400"
  // yields a zero or tiny value.
  if (errno == ERANGE && std::isinf(d)) return ParseError(v, "float64", key);
  return d;
}

Result<std::chrono::nanoseconds> SuperFlag::GetDuration(std::string_view key) const {
  const std::string v = GetString(key);
  if (v.empty()) return std::chrono::nanoseconds(0);
  // No unit known to ParseDurationText contains a 'd', so the letter selects days. Days do not
  // combine with other units: "1d12h" turns into "112h", which GetInt64 refuses.
  if (v.find('d') != std::string::npos) {
    std::string days = v;
    days.erase(days.find('d'), 1);
    SuperFlag one;
    one.m_["d"] = days;
    auto n = one.GetInt64("d");
    constexpr int64_t kDayNanos = int64_t{24} * 3600 * 1000 * 1000 * 1000;
    // Bounds the count before multiplying, since signed overflow is undefined. The quotient is
    // 106751, so "106751d" is accepted and "106752d" is not.
    if (!n.ok() || *n > std::numeric_limits<int64_t>::max() / kDayNanos ||
        *n < std::numeric_limits<int64_t>::min() / kDayNanos) {
      return ParseError(v, "duration", key);
    }
    return std::chrono::nanoseconds(*n * kDayNanos);
  }
  auto d = ParseDurationText(v);
  if (!d.ok()) return ParseError(v, "duration", key);
  return d;
}

Result<std::string> SuperFlag::GetPath(std::string_view key) const {
  std::string p = GetString(key);
  // An empty path stays empty; it does not become the working directory.
  if (p.empty()) return p;
  // Only the plain "~" is expanded; "~name/x" is treated as an ordinary relative path.
  if (p == "~" || p.rfind("~/", 0) == 0) {
    const char* home = ::getenv("HOME");
    std::string h = home ? home : "";
    if (h.empty()) {
      struct passwd pw;
      struct passwd* res = nullptr;
      char buf[4096];
      if (::getpwuid_r(::getuid(), &pw, buf, sizeof(buf), &res) == 0 && res != nullptr) {
        // pw_dir points into `buf`, so it is copied before that buffer goes out of scope.
        h = res->pw_dir;
      }
    }
    if (h.empty()) {
      return Status::InvalidArgument(
          "Failed to get path: Failed to get the home directory of the user");
    }
    p = h + p.substr(1);
  }
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(p, ec);
  if (ec) {
    return Status::InvalidArgument(
        fmt::format("Failed to get path: Failed to generate absolute path: {}", ec.message()));
  }
  // Resolves "." and ".." by text alone, without consulting symbolic links. "/a/b/../c/" becomes
  // "/a/c/", and the loop below drops the last slash but leaves a bare "/" intact.
  std::string out = abs.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace vallow::z

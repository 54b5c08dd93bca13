// SuperFlag: many settings in one option string of key=value items separated
// by semicolons, such as "numversionstokeep=3; compression=zstd:2".
//
// Syntax: items are separated by ";"; empty or blank items are ignored. Each
// item is split at its first "="; key and value are trimmed of surrounding
// blanks. Keys are case-insensitive and "_" equals "-" (every key is kept in
// lower case with "_" turned into "-"). A later item wins over an earlier one
// with the same key. Values are text; an empty value reads as the zero value
// of every getter.
//
// The string comes from an operator, so nothing here ends the process: a
// malformed string, an unknown key or a value of the wrong type is an
// InvalidArgument error whose message names the key.
//
// Thread safety: a SuperFlag is a plain value. Concurrent const calls are
// safe; MergeAndCheckDefault needs external locking.
#ifndef VALLOW_Z_FLAGS_H_
#define VALLOW_Z_FLAGS_H_

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/status.h"

namespace vallow::z {

class SuperFlag {
 public:
  // An empty flag.
  SuperFlag() = default;

  // Parses `text`. An item without "=" fails with
  // "superflag: missing value for '<item>' in flag: <text>".
  static Result<SuperFlag> NewSuperFlag(std::string_view text);

  // Merges the string `defaults`, which also defines the valid keys: every
  // key of this flag must be a key of the defaults, else
  // "superflag: found invalid options: <the unknown items>.\nvalid options: <defaults>";
  // every key of the defaults that this flag lacks is added with its default
  // value. Keys this flag has keep its value, even an empty one. On error the
  // flag is unchanged.
  Status MergeAndCheckDefault(std::string_view defaults);

  // All pairs as "key=value" joined by "; ", in key order.
  std::string String() const;

  // Whether `key` is present. Lookups normalise `key` like the parser.
  bool Has(std::string_view key) const;
  // The value text; empty when absent.
  std::string GetString(std::string_view key) const;

  // Empty: false. "1", "t", "T", "TRUE", "true", "True": true; "0", "f",
  // "F", "FALSE", "false", "False": false. Anything else:
  // "Unable to parse <value> as bool for key: <key>. Options: <String()>\n".
  Result<bool> GetBool(std::string_view key) const;

  // Empty: 0. Otherwise an integer in base 10, or in base 16, 8 or 2 with
  // the prefixes "0x", "0o" (or a leading "0") and "0b"; underscores may
  // separate digits; a sign only for GetInt64. Out of range or malformed:
  // "Unable to parse <value> as int64 for key: <key>. Options: <String()>\n"
  // (uint64 or uint32 for the others).
  Result<int64_t> GetInt64(std::string_view key) const;
  Result<uint64_t> GetUint64(std::string_view key) const;
  Result<uint32_t> GetUint32(std::string_view key) const;

  // Empty: 0. A decimal or exponent floating-point number (hexadecimal
  // floats, "inf" and "nan" too); malformed or overflowing:
  // "Unable to parse <value> as float64 for key: <key>. Options: <String()>\n".
  Result<double> GetFloat64(std::string_view key) const;

  // Empty: 0. A value containing "d" is a whole number of days (the first
  // "d" removed, the rest read like GetInt64); any other value is a duration
  // text such as "1h30m", "300ms" or "1.5s" (units ns, us, µs, ms, s, m, h).
  // Unreadable: "Unable to parse <value> as duration for key: <key>.
  // Options: <String()>\n".
  Result<std::chrono::nanoseconds> GetDuration(std::string_view key) const;

  // The value as an absolute, cleaned path; "~" or a leading "~/" is the
  // user's home directory first. Empty stays empty. Failure:
  // "Failed to get path: Failed to get the home directory of the user" (or
  // "...: Failed to generate absolute path").
  Result<std::string> GetPath(std::string_view key) const;

 private:
  // Reads `value` of `key` as an integer of at most `bits` bits, signed or
  // not, or fails with the message naming `type`.
  Result<uint64_t> GetInteger(std::string_view key, bool isSigned, int bits,
                              std::string_view type) const;
  Status ParseError(std::string_view value, std::string_view type, std::string_view key) const;

  std::map<std::string, std::string> m_;  // normalised key -> value text
};

// Parses a duration text as GetDuration does for values without "d":
// "300ms", "1h30m", "-1.5s", "0". Empty and malformed texts fail
// (InvalidArgument).
Result<std::chrono::nanoseconds> ParseDurationText(std::string_view text);

}  // namespace vallow::z

#endif  // VALLOW_Z_FLAGS_H_

// Durations on the command line: the compact text form ("300ms", "1m30s",
// "1h30m") that duration flags accept and that help texts show defaults in.
//
// Thread safety: plain functions without shared state.
#ifndef VALLOW_TOOLS_VALLOW_DURATION_H_
#define VALLOW_TOOLS_VALLOW_DURATION_H_

#include <chrono>
#include <string>
#include <string_view>

#include "base/result.h"

namespace vallow::cmd {

// Parses a possibly signed sequence of decimal numbers, each with an optional
// fraction and a unit suffix ("ns", "us", "µs", "μs", "ms", "s", "m", "h"),
// for example "1h30m", "1.5s", "-300ms". "0" alone needs no unit. Errors read
// like `time: invalid duration "abc"`, and a value beyond the range of
// nanoseconds in 64 bits is invalid rather than clamped.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

// The shortest text that ParseDuration reads back as `d`: "0s", "1.5µs",
// "300ms", "1m30s", "3m0s", "1h0m0s".
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace vallow::cmd

#endif  // VALLOW_TOOLS_VALLOW_DURATION_H_

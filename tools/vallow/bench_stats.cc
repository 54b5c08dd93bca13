/*
 * Formats what the benchmark commands report: throughput text is returned for the caller to print,
 * while the banner goes to standard output and log lines to standard error.
 */
#include "vallow/bench_stats.h"

#include <time.h>

#include <algorithm>

#include "y/y.h"
#include "z/histogram.h"

namespace vallow::cmd {

void PrintBanner() { std::fputs((std::string(57, '*') + "\n").c_str(), stdout); }

std::string ThroughputLine(std::string_view prefix, std::string_view verb,
                           std::chrono::steady_clock::time_point start, uint64_t entries,
                           uint64_t bytes) {
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // Truncated to whole seconds and raised to at least 1: a run of 0.4 s divides by 1 instead of by
  // zero, and one of 2.9 s divides by 2.
  const uint64_t secs = static_cast<uint64_t>(
      std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(elapsed).count()));
  return fmt::format(
      "{}Time elapsed: {}, bytes {}: {}, speed: {}/sec, entries {}: {}, speed: {}/sec", prefix,
      y::FixedDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed)), verb,
      z::IBytes(bytes), z::IBytes(bytes / secs), verb, entries, entries / secs);
}

void LogLine(std::string_view text) {
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  char stamp[32];
  strftime(stamp, sizeof(stamp), "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line = stamp;
  line += text;
  // Text that already ends in a newline gets no second one.
  if (line.empty() || line.back() != '\n') line += '\n';
  std::fputs(line.c_str(), stderr);
}

}  // namespace vallow::cmd

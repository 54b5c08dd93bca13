// The counters and output forms the benchmark commands share: the entries
// and bytes written or read so far, the moment measuring began, the banner,
// the throughput lines, and the process log lines on standard error.
//
// Thread safety: the counters are atomics that writers, readers and the
// reporter touch at once; relaxed order is enough, since they only count
// and publish nothing else. startTime is set before any task starts and
// only read afterwards.
#ifndef VALLOW_TOOLS_VALLOW_BENCH_STATS_H_
#define VALLOW_TOOLS_VALLOW_BENCH_STATS_H_

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace vallow::cmd {

struct BenchStats {
  std::atomic<uint64_t> entriesWritten{0};
  std::atomic<uint64_t> sizeWritten{0};
  std::atomic<uint64_t> entriesRead{0};
  std::atomic<uint64_t> sizeRead{0};
  std::chrono::steady_clock::time_point startTime = std::chrono::steady_clock::now();
};

// A line of 57 asterisks.
void PrintBanner();

// "<prefix>Time elapsed: 02m07s, bytes <verb>: 15 MiB, speed: 120 KiB/sec,
// entries <verb>: 1000, speed: 7/sec" for `entries` and `bytes` counted since
// `start`; rates divide by the whole seconds elapsed (at least one). No
// newline.
std::string ThroughputLine(std::string_view prefix, std::string_view verb,
                           std::chrono::steady_clock::time_point start, uint64_t entries,
                           uint64_t bytes);

// Writes "YYYY/MM/DD HH:MM:SS <text>\n" in local time on standard error, in
// one call, so that lines of several tasks never interleave.
void LogLine(std::string_view text);

template <typename... Args>
void Logf(fmt::format_string<Args...> format, Args&&... args) {
  LogLine(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace vallow::cmd

#endif  // VALLOW_TOOLS_VALLOW_BENCH_STATS_H_

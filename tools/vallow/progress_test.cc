#include "vallow/progress.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"

namespace vallow::cmd {
namespace {

using std::chrono::seconds;
constexpr uint64_t MiB = 1 << 20;

// A progress on a fake clock whose lines are collected, with counts the test
// sets before each tick.
struct Fixture {
  Progress::Clock::time_point now{};
  Progress::Counts counts;
  std::vector<std::string> written;
  StderrLine line{[this](std::string_view s) { written.emplace_back(s); }};

  std::unique_ptr<Progress> Make(Progress::Unit unit, bool terminal, bool quiet = false) {
    Progress::Config c;
    c.label = "backup";
    c.unit = unit;
    c.terminal = terminal;
    c.quiet = quiet;
    c.now = [this] { return now; };
    c.write = [this](std::string_view s) { written.emplace_back(s); };
    c.line = &line;
    auto p = std::make_unique<Progress>(c, [this] { return counts; });
    p->Begin();
    return p;
  }
  void At(int secs, uint64_t done, Progress* p) {
    now = Progress::Clock::time_point{} + seconds(secs);
    counts.done = done;
    p->Tick();
  }
};

TEST(ProgressTest, RunningLines) {
  struct Case {
    const char* name;
    Progress::Unit unit;
    Progress::Counts counts;  // after 10 s, from 0
    std::string line;
  };
  const std::vector<Case> cases = {
      {"bytes with a known total",
       Progress::Unit::kBytes,
       {40 * MiB, 100 * MiB, false},
       "backup: 40 MiB of 100 MiB (40%), 4.0 MiB/s, ETA 15s"},
      {"an estimated total",
       Progress::Unit::kBytes,
       {40 * MiB, 100 * MiB, true},
       "backup: 40 MiB of ~100 MiB (40%), 4.0 MiB/s, ETA 15s"},
      {"past the estimate: 99% and no ETA",
       Progress::Unit::kBytes,
       {120 * MiB, 100 * MiB, true},
       "backup: 120 MiB of ~100 MiB (99%), 12 MiB/s"},
      {"no total: no share, no ETA",
       Progress::Unit::kBytes,
       {5 * MiB, 0, false},
       "backup: 5.0 MiB, 512 KiB/s"},
      {"nothing done yet: no ETA",
       Progress::Unit::kBytes,
       {0, 100 * MiB, false},
       "backup: 0 B of 100 MiB (0%), 0 B/s"},
      {"entries",
       Progress::Unit::kEntries,
       {25000, 1000000, false},
       "backup: 25000 entries of 1000000 (2%), 2500 entries/s, ETA 6m30s"},
      {"tables",
       Progress::Unit::kTables,
       {3, 8, false},
       "backup: 3 tables of 8 (37%), 0.3 tables/s, ETA 17s"},
      {"a long ETA",
       Progress::Unit::kBytes,
       {1 * MiB, 1000 * MiB, false},
       "backup: 1.0 MiB of 1000 MiB (0%), 102 KiB/s, ETA 2h46m30s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto p = f.Make(c.unit, /*terminal=*/true);
    f.counts = c.counts;
    f.At(10, c.counts.done, p.get());
    ASSERT_EQ(f.written.size(), 1u);
    EXPECT_EQ(f.written[0], "\r" + c.line + "\x1b[K");
  }
}

// Not a terminal: a plain line every five seconds, however often it ticks,
// and the final line with the whole run's rate.
TEST(ProgressTest, PlainLinesEveryFiveSecondsThenTheFinalLine) {
  Fixture f;
  f.counts.total = 20 * MiB;
  auto p = f.Make(Progress::Unit::kBytes, /*terminal=*/false);
  for (int s = 1; s <= 12; s++) f.At(s, s * MiB, p.get());
  p->Finish(true);
  EXPECT_EQ(f.written, (std::vector<std::string>{
                           "backup: 5.0 MiB of 20 MiB (25%), 1.0 MiB/s, ETA 15s\n",
                           "backup: 10 MiB of 20 MiB (50%), 1.0 MiB/s, ETA 10s\n",
                           "backup: done, 12 MiB in 12s (1.0 MiB/s)\n",
                       }));
  // Nothing after the final line.
  f.At(20, 20 * MiB, p.get());
  p->Finish(true);
  EXPECT_EQ(f.written.size(), 3u);
}

// On a terminal every tick rewrites the line; the final line clears it and
// ends it.
TEST(ProgressTest, TerminalRewritesOneLine) {
  Fixture f;
  auto p = f.Make(Progress::Unit::kBytes, /*terminal=*/true);
  f.At(1, 2 * MiB, p.get());
  f.At(2, 4 * MiB, p.get());
  f.counts.done = 5 * MiB;
  p->Finish(false);
  EXPECT_EQ(f.written, (std::vector<std::string>{
                           "\rbackup: 2.0 MiB, 2.0 MiB/s\x1b[K",
                           "\rbackup: 4.0 MiB, 2.0 MiB/s\x1b[K",
                           "\rbackup: stopped after 5.0 MiB in 2s\x1b[K\n",
                       }));
}

// The rate (and so the ETA) follows the last ten seconds, not the average
// since the start: a stall long ago does not slow the estimate.
TEST(ProgressTest, RateFollowsTheLastTenSeconds) {
  Fixture f;
  f.counts.total = 1000 * MiB;
  auto p = f.Make(Progress::Unit::kBytes, /*terminal=*/true);
  for (int s = 1; s <= 30; s++) f.At(s, 0, p.get());                     // stalled
  for (int s = 31; s <= 45; s++) f.At(s, (s - 30) * 10 * MiB, p.get());  // 10 MiB/s
  EXPECT_EQ(f.written.back(), "\rbackup: 150 MiB of 1000 MiB (15%), 10 MiB/s, ETA 1m25s\x1b[K");
}

TEST(ProgressTest, QuietWritesNothing) {
  for (bool terminal : {false, true}) {
    Fixture f;
    auto p = f.Make(Progress::Unit::kBytes, terminal, /*quiet=*/true);
    for (int s = 1; s <= 12; s++) f.At(s, s * MiB, p.get());
    p->Finish(true);
    EXPECT_TRUE(f.written.empty()) << f.written.front();
  }
}

// A dropped progress (a command that returned on an error) ends its line as
// stopped; the task writes nothing once Finish has returned.
TEST(ProgressTest, TaskTicksUntilFinished) {
  Mutex mu;
  std::vector<std::string> written;
  StderrLine line{[&](std::string_view s) {
    MutexLock l(&mu);
    written.emplace_back(s);
  }};
  std::atomic<uint64_t> done{0};
  Progress::Config c;
  c.label = "verify";
  c.terminal = true;
  c.tick = std::chrono::milliseconds(1);
  c.write = [&](std::string_view s) {
    MutexLock l(&mu);
    written.emplace_back(s);
  };
  c.line = &line;
  {
    Progress p(c, [&] { return Progress::Counts{done.load(std::memory_order_relaxed), 0, false}; });
    p.Start();
    for (int i = 0; i < 1000; i++) {
      done.fetch_add(1, std::memory_order_relaxed);
      {
        MutexLock l(&mu);
        if (written.size() >= 3) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  MutexLock l(&mu);
  ASSERT_GE(written.size(), 2u);
  EXPECT_TRUE(written.front().starts_with("\rverify: ")) << written.front();
  EXPECT_TRUE(written.back().starts_with("\rverify: stopped after ")) << written.back();
}

}  // namespace
}  // namespace vallow::cmd

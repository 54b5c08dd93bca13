/*
 * Turns samples of a work counter into status lines. Begin records the start time and a baseline
 * sample, and Start then spawns a task that calls Tick until it is closed. A tick takes a sample,
 * has RunningLine add it to the rate window and format it, and sends the text to the in-place line
 * or, when one is due, to the plain sink. Finish joins the task before it changes the shared
 * state, which no lock guards.
 */
#include "vallow/progress.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "vallow/duration.h"
#include "z/histogram.h"

namespace vallow::cmd {

namespace {

// How far back the rate looks.
constexpr Progress::Clock::duration kRateWindow = std::chrono::seconds(10);

// Whole seconds in the tool's duration form: "8s", "3m5s", "1h0m0s".
std::string Seconds(Progress::Clock::duration d) {
  // The cast truncates: 3m5.9s reads as "3m5s".
  return FormatDuration(std::chrono::duration_cast<std::chrono::seconds>(d));
}

// A run's length: to the millisecond below ten seconds ("174ms", "2.5s"),
// else in whole seconds.
std::string Took(Progress::Clock::duration d) {
  if (d >= std::chrono::seconds(10)) return Seconds(d);
  return FormatDuration(std::chrono::duration_cast<std::chrono::milliseconds>(d));
}

double SecondsOf(Progress::Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

Progress::Progress(Config config, Sampler sampler)
    : config_(std::move(config)), sampler_(std::move(sampler)) {}

Progress::~Progress() {
  // A command that returned early without saying how it ended has not
  // finished its work.
  Finish(false);
}

Progress::Clock::time_point Progress::Now() const {
  return config_.now ? config_.now() : Clock::now();
}

void Progress::Write(const std::string& text) const {
  if (config_.write) {
    config_.write(text);
    return;
  }
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
}

StderrLine& Progress::Line() const {
  return config_.line != nullptr ? *config_.line : StderrLine::Process();
}

std::string Progress::Amount(uint64_t n) const {
  switch (config_.unit) {
    case Unit::kBytes:
      return z::IBytes(n);
    case Unit::kEntries:
      return fmt::format("{} {}", n, n == 1 ? "entry" : "entries");
    case Unit::kTables:
      return fmt::format("{} {}", n, n == 1 ? "table" : "tables");
  }
  return std::to_string(n);  // not reached: every unit is handled above
}

std::string Progress::Rate(double perSecond) const {
  switch (config_.unit) {
    case Unit::kBytes:
      return z::IBytes(static_cast<uint64_t>(perSecond)) + "/s";
    case Unit::kEntries:
      return fmt::format("{:.0f} entries/s", perSecond);
    case Unit::kTables:
      return fmt::format("{:.1f} tables/s", perSecond);
  }
  return "";  // not reached
}

void Progress::Start() {
  // Comes before the spawn, so that the task finds the start time and the baseline already set and
  // never runs Begin itself.
  Begin();
  if (config_.quiet) return;
  task_ = std::make_unique<z::Closer>(1);
  z::Closer* c = task_.get();
  // Waiting on the close signal rather than sleeping lets Finish end the task without sitting out
  // a whole tick.
  c->Spawn([this, c] {
    while (!c->HasBeenClosed()->WaitFor(config_.tick)) Tick();
    c->Done();
  });
}

void Progress::Begin() {
  if (begun_) return;
  begun_ = true;
  start_ = Now();
  lastPlain_ = start_;
  if (config_.quiet) return;
  // The baseline gives the first tick something to measure its rate against; a quiet progress has
  // returned by now and never samples.
  samples_.emplace_back(start_, sampler_().done);
}

std::string Progress::RunningLine(const Counts& c, Clock::time_point now) {
  samples_.emplace_back(now, c.done);
  // Keep one sample at or beyond the window's start, so that the rate
  // always spans at least the window (or everything since the start).
  while (samples_.size() > 2 && samples_[1].first <= now - kRateWindow) samples_.pop_front();
  // With one sample a second from 0 s on, by 12 s the loop has dropped those at 0 s and 1 s, so
  // the rate spans 2 s to 12 s.
  const auto& [oldTime, oldDone] = samples_.front();
  const double secs = SecondsOf(now - oldTime);
  // A count that fell below the old sample gives 0, since the unsigned difference would wrap
  // around.
  const double rate =
      secs > 0 && c.done >= oldDone ? static_cast<double>(c.done - oldDone) / secs : 0;

  std::string line = config_.label + ": " + Amount(c.done);
  if (c.total > 0) {
    // Computed in double because done * 100 could overflow 64 bits, then truncated: 3 of 8 shows
    // 37%. A running line never shows 100%.
    const uint64_t pct =
        c.done >= c.total
            ? 99
            : std::min<uint64_t>(99, static_cast<uint64_t>(static_cast<double>(c.done) * 100.0 /
                                                           static_cast<double>(c.total)));
    if (config_.unit == Unit::kBytes) {
      line += fmt::format(" of {}{} ({}%)", c.estimate ? "~" : "", z::IBytes(c.total), pct);
    } else {
      line += fmt::format(" of {}{} ({}%)", c.estimate ? "~" : "", c.total, pct);
    }
  }
  line += ", " + Rate(rate);
  if (c.total > c.done && rate > 0) {
    // The half second added below turns truncation into rounding: 5 tables left at 0.3 per second
    // take 16.7 s, shown as "17s".
    const double left = static_cast<double>(c.total - c.done) / rate;
    line += ", ETA " + Seconds(std::chrono::duration_cast<Clock::duration>(
                           std::chrono::duration<double>(left + 0.5)));
  }
  return line;
}

void Progress::Tick() {
  if (config_.quiet || finished_) return;
  if (!begun_) Begin();
  const Clock::time_point now = Now();
  const Counts c = sampler_();
  // Built even when no plain line is due, because this call also feeds the rate window.
  const std::string line = RunningLine(c, now);
  if (config_.terminal) {
    Line().Show(line);
  } else if (now - lastPlain_ >= config_.plainEvery) {
    // Counted from this line, not from when it was due, so a late tick does not cause a burst of
    // lines.
    lastPlain_ = now;
    Write(line + "\n");
  }
}

void Progress::Finish(bool ok) {
  if (finished_) return;
  // The task ends before the final line, so that no tick follows it.
  if (task_ != nullptr) task_->SignalAndWait();
  task_.reset();
  if (!begun_) Begin();
  // Set only after the join, since the task reads this flag in Tick.
  finished_ = true;
  if (config_.quiet) return;
  const Clock::time_point now = Now();
  const Counts c = sampler_();
  const Clock::duration took = now - start_;
  std::string line;
  if (ok) {
    const double secs = SecondsOf(took);
    line = fmt::format("{}: done, {} in {}", config_.label, Amount(c.done), Took(took));
    if (secs > 0 && c.done > 0) line += " (" + Rate(static_cast<double>(c.done) / secs) + ")";
  } else {
    line = fmt::format("{}: stopped after {} in {}", config_.label, Amount(c.done), Took(took));
  }
  if (config_.terminal) {
    Line().Finish(line);
  } else {
    Write(line + "\n");
  }
}

std::unique_ptr<Progress> StartProgress(std::string label, Progress::Unit unit, bool quiet,
                                        Progress::Sampler sampler) {
  Progress::Config config;
  config.label = std::move(label);
  config.unit = unit;
  config.quiet = quiet;
  config.terminal = ::isatty(STDERR_FILENO) == 1;
  auto p = std::make_unique<Progress>(std::move(config), std::move(sampler));
  p->Start();
  return p;
}

}  // namespace vallow::cmd

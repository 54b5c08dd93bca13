// Progress: the progress line of a long tool command (backup, restore,
// stream, flatten, verify, benchmark write), always on standard error so
// that standard output keeps only the command's data (a backup written to
// "-", a report).
//
// It is fed by a sampler: a function that returns how much is done and, when
// known, the total to expect. The sampler is called from the progress task
// and must be safe to call beside the work (it reads atomic counters or
// takes the locks it needs). Every tick (one second) the task samples; on a
// terminal the one line is rewritten in place through a StderrLine, which
// keeps it below the log lines written meanwhile; elsewhere a plain line is
// written every
// `plainEvery` (five seconds). Finish writes one final line. A quiet
// progress writes nothing at all and starts no task.
//
// Lines read, for a byte count with an estimated total:
//   backup: 12.3 MiB of ~45.6 MiB (26%), 4.1 MiB/s, ETA 8s
// without a total:
//   restore: 12.3 MiB, 4.1 MiB/s
// and at the end:
//   backup: done, 45.1 MiB in 11s (4.1 MiB/s)
//   backup: stopped after 12.3 MiB in 3s
// The rate is that of the last ten seconds; the ETA divides what is left by
// it. A total is only an estimate of the sampler's: once the count passes
// it, the share stays at 99% and no ETA is shown.
//
// Ownership: the Progress owns its task (under a z::Closer), joined by
// Finish or the destructor.
// Thread safety: Start, Tick and Finish are called by the owner's thread;
// while the task runs, only the task touches the line state, and Finish
// joins the task before it writes the final line.
#ifndef VALLOW_TOOLS_VALLOW_PROGRESS_H_
#define VALLOW_TOOLS_VALLOW_PROGRESS_H_

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "vallow/stderr_line.h"
#include "z/closer.h"

namespace vallow::cmd {

class Progress {
 public:
  using Clock = std::chrono::steady_clock;

  // What the counts count.
  enum class Unit { kBytes, kEntries, kTables };

  struct Counts {
    uint64_t done = 0;
    uint64_t total = 0;     // 0: not known
    bool estimate = false;  // the total is an estimate ("~")
  };
  using Sampler = std::function<Counts()>;

  struct Config {
    std::string label;  // first word of every line, e.g. "backup"
    Unit unit = Unit::kBytes;
    bool quiet = false;     // write nothing
    bool terminal = false;  // rewrite one line in place
    Clock::duration tick = std::chrono::seconds(1);
    Clock::duration plainEvery = std::chrono::seconds(5);  // when not a terminal
    // The clock and the sink of plain lines; steady_clock::now and standard
    // error when unset (tests set both).
    std::function<Clock::time_point()> now;
    std::function<void(std::string_view)> write;
    // The in-place line on a terminal; the process's standard error when
    // null. Not owned: it must outlive the progress.
    StderrLine* line = nullptr;
  };

  Progress(Config config, Sampler sampler);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // Takes the first sample and starts the ticking task. Tests that drive
  // Tick themselves call Begin instead, which starts no task.
  void Start();
  void Begin();
  // One tick: samples and writes the line when it is due.
  void Tick();
  // Stops the task and writes the final line: "done" when `ok`, "stopped
  // after" otherwise. Later calls do nothing.
  void Finish(bool ok);

 private:
  Clock::time_point Now() const;
  void Write(const std::string& text) const;
  StderrLine& Line() const;
  // The running line for `c` at `now`.
  std::string RunningLine(const Counts& c, Clock::time_point now);
  std::string Amount(uint64_t n) const;
  std::string Rate(double perSecond) const;

  const Config config_;
  const Sampler sampler_;
  std::unique_ptr<z::Closer> task_;
  bool begun_ = false;
  bool finished_ = false;
  Clock::time_point start_;
  Clock::time_point lastPlain_;
  // Recent samples (time, done), oldest first: the window of the rate.
  std::deque<std::pair<Clock::time_point, uint64_t>> samples_;
};

// A started progress for the tool's command `label`, in place when standard
// error is a terminal. Commands pass the root's "quiet" flag.
std::unique_ptr<Progress> StartProgress(std::string label, Progress::Unit unit, bool quiet,
                                        Progress::Sampler sampler);

}  // namespace vallow::cmd

#endif  // VALLOW_TOOLS_VALLOW_PROGRESS_H_

// StderrLine: standard error as shared by the one line that a progress
// rewrites in place on a terminal and the whole lines written while it is
// shown (the engine's log lines). A whole line first erases the shown line,
// is written, and the shown line is drawn again below it, so that neither
// is torn or overwritten.
//
// The in-place line is written as "\r" + text + "\x1b[K" (back to the
// start of the line, the text, erase the rest); finishing it ends it with a
// newline and leaves nothing shown.
//
// Thread safety: every method may be called from any thread; each call
// writes its bytes with one call of the sink, under the line's lock.
#ifndef VALLOW_TOOLS_VALLOW_STDERR_LINE_H_
#define VALLOW_TOOLS_VALLOW_STDERR_LINE_H_

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/mutex.h"
#include "logger.h"

namespace vallow::cmd {

class StderrLine {
 public:
  using Sink = std::function<void(std::string_view)>;

  // Writes through `sink`; standard error (flushed after each write) when
  // empty.
  explicit StderrLine(Sink sink = nullptr);
  StderrLine(const StderrLine&) = delete;
  StderrLine& operator=(const StderrLine&) = delete;

  // The process's standard error.
  static StderrLine& Process();

  // Replaces the in-place line by `text` (one line, no newline).
  void Show(std::string_view text) EXCLUDES(mu_);
  // Replaces the in-place line by `text` and ends it: nothing is shown
  // afterwards.
  void Finish(std::string_view text) EXCLUDES(mu_);
  // Writes `line` as a whole line (a newline is added when it has none)
  // above the in-place line, if one is shown.
  void WriteLine(std::string_view line) EXCLUDES(mu_);

 private:
  void Emit(const std::string& bytes) REQUIRES(mu_);

  const Sink sink_;
  Mutex mu_;
  bool shown_ GUARDED_BY(mu_) = false;
  std::string text_ GUARDED_BY(mu_);  // the in-place line while shown_
};

// A logger that writes the engine's lines (as DefaultLog formats them) at
// `level` and above through `line`, which must outlive it.
class StderrLineLog : public Logger {
 public:
  StderrLineLog(LoggingLevel level, StderrLine* line) : level_(level), line_(line) {}
  void Log(LoggingLevel level, std::string_view msg) override;
  bool Enabled(LoggingLevel level) const override { return level >= level_; }
  std::string ToString() const override;  // "{level:INFO}", as DefaultLog's

 private:
  const LoggingLevel level_;
  StderrLine* const line_;
};

// The tool's logger at `level`: through the process's StderrLine.
std::shared_ptr<Logger> ToolLogger(LoggingLevel level = LoggingLevel::INFO);

}  // namespace vallow::cmd

#endif  // VALLOW_TOOLS_VALLOW_STDERR_LINE_H_

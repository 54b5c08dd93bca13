/*
 * Each update of standard error is assembled as one string under the lock, then passed to Emit
 * once. Show keeps its text so that WriteLine can redraw it after a whole line, and Finish drops
 * it. The logger filters by level and feeds WriteLine, so log lines and progress share that state.
 */
#include "vallow/stderr_line.h"

#include <cstdio>
#include <utility>

namespace vallow::cmd {

namespace {
constexpr std::string_view kEraseToEnd = "\x1b[K";
}  // namespace

StderrLine::StderrLine(Sink sink) : sink_(std::move(sink)) {}

StderrLine& StderrLine::Process() {
  // Never destroyed: engine threads may still log while static objects go
  // at exit.
  static StderrLine* const line = new StderrLine();
  return *line;
}

void StderrLine::Emit(const std::string& bytes) {
  if (sink_) {
    sink_(bytes);
    return;
  }
  std::fwrite(bytes.data(), 1, bytes.size(), stderr);
  std::fflush(stderr);
}

void StderrLine::Show(std::string_view text) {
  MutexLock l(&mu_);
  shown_ = true;
  text_.assign(text);
  Emit("\r" + text_ + std::string(kEraseToEnd));
}

void StderrLine::Finish(std::string_view text) {
  MutexLock l(&mu_);
  shown_ = false;
  text_.clear();
  Emit("\r" + std::string(text) + std::string(kEraseToEnd) + "\n");
}

void StderrLine::WriteLine(std::string_view line) {
  MutexLock l(&mu_);
  std::string bytes;
  // Erasing first matters when the new line is shorter than the shown text, whose tail would
  // otherwise stay visible.
  if (shown_) bytes.append("\r").append(kEraseToEnd);
  bytes.append(line);
  // The empty check guards back(): an empty line with nothing shown becomes a single newline.
  if (bytes.empty() || bytes.back() != '\n') bytes.push_back('\n');
  if (shown_) bytes.append(text_).append(kEraseToEnd);
  Emit(bytes);
}

void StderrLineLog::Log(LoggingLevel level, std::string_view msg) {
  if (!Enabled(level)) return;
  line_->WriteLine(FormatLogLine(level, msg));
}

std::string StderrLineLog::ToString() const { return "{level:" + LoggingLevelName(level_) + "}"; }

std::shared_ptr<Logger> ToolLogger(LoggingLevel level) {
  return std::make_shared<StderrLineLog>(level, &StderrLine::Process());
}

}  // namespace vallow::cmd

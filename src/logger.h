// Logger: where the engine's messages go, at four levels (debug, info,
// warning, error). The engine formats a message only when the logger wants
// its level, then hands the finished text to Log().
//
// defaultLog is the logger of DefaultOptions: one line per message on
// standard error (or another stream given at construction), each line
// "vallow YYYY/MM/DD HH:MM:SS <TAG>: <message>\n" in local time, and only
// for messages at or above its level.
//
// Thread safety: implementations must accept calls from any number of
// threads at once. defaultLog is immutable after construction and writes
// each line with one call on its stream, so lines never interleave.
#ifndef VALLOW_LOGGER_H_
#define VALLOW_LOGGER_H_

#include <fmt/format.h>

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace vallow {

// Logging levels, lowest first. A logger at level L writes messages of
// level L and above.
enum class LoggingLevel : int {
  DEBUG = 0,
  INFO = 1,
  WARNING = 2,
  ERROR = 3,
};

class Logger {
 public:
  virtual ~Logger() = default;

  // Writes one finished message of level `level`. A message without a
  // trailing newline is a whole line all the same.
  virtual void Log(LoggingLevel level, std::string_view msg) = 0;

  // Whether a message of `level` would be written. The formatting helpers
  // below skip formatting when it would not. Default: every level.
  virtual bool Enabled(LoggingLevel level) const;

  // A short description for printed option records; never secret.
  virtual std::string ToString() const;

  // fmt-style formatting helpers, one per level.
  template <typename... Args>
  void Errorf(fmt::format_string<Args...> format, Args&&... args) {
    Logf(LoggingLevel::ERROR, format, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Warningf(fmt::format_string<Args...> format, Args&&... args) {
    Logf(LoggingLevel::WARNING, format, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Infof(fmt::format_string<Args...> format, Args&&... args) {
    Logf(LoggingLevel::INFO, format, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Debugf(fmt::format_string<Args...> format, Args&&... args) {
    Logf(LoggingLevel::DEBUG, format, std::forward<Args>(args)...);
  }

 private:
  template <typename... Args>
  void Logf(LoggingLevel level, fmt::format_string<Args...> format, Args&&... args) {
    if (!Enabled(level)) return;
    Log(level, fmt::format(format, std::forward<Args>(args)...));
  }
};

// The standard line logger with the prefix "vallow " and the date and time.
class DefaultLog : public Logger {
 public:
  // Writes to `out`, which must outlive this logger (stderr by default).
  explicit DefaultLog(LoggingLevel level, std::FILE* out = stderr) : level_(level), out_(out) {}

  void Log(LoggingLevel level, std::string_view msg) override;
  bool Enabled(LoggingLevel level) const override { return level >= level_; }
  std::string ToString() const override;  // "{level:INFO}"

  LoggingLevel level() const { return level_; }

 private:
  const LoggingLevel level_;
  std::FILE* const out_;
};

// The line DefaultLog writes for a message: "vallow YYYY/MM/DD HH:MM:SS
// <TAG>: <message>\n" in local time, ending in exactly one newline. Other
// loggers that share the same look (the tool's) use it too.
std::string FormatLogLine(LoggingLevel level, std::string_view msg);

// A new default logger at `level`, writing to standard error.
std::shared_ptr<DefaultLog> defaultLogger(LoggingLevel level);

// "DEBUG", "INFO", "WARNING", "ERROR"; the number for any other value.
std::string LoggingLevelName(LoggingLevel level);

}  // namespace vallow

#endif  // VALLOW_LOGGER_H_

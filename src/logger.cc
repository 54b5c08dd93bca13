/*
 * Builds one timestamped, tagged line per message and writes it to a stdio stream, after a level
 * check that spares dropped messages the formatting.
 */
#include "logger.h"

#include <ctime>

namespace vallow {

bool Logger::Enabled(LoggingLevel) const { return true; }

std::string Logger::ToString() const { return "{custom}"; }

std::string LoggingLevelName(LoggingLevel level) {
  switch (level) {
    case LoggingLevel::DEBUG:
      return "DEBUG";
    case LoggingLevel::INFO:
      return "INFO";
    case LoggingLevel::WARNING:
      return "WARNING";
    case LoggingLevel::ERROR:
      return "ERROR";
  }
  // Reached by a value outside the enumerators: one cast from 7 gives "7".
  return std::to_string(static_cast<int>(level));
}

std::string FormatLogLine(LoggingLevel level, std::string_view msg) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  // Fills the caller's tm, so threads logging at once don't share localtime's static buffer.
  localtime_r(&now, &tm);
  char when[32];
  size_t when_len = std::strftime(when, sizeof(when), "%Y/%m/%d %H:%M:%S", &tm);
  std::string line;
  // 7 is the prefix with its space, 9 the longest tag, "WARNING", plus ": ".
  line.reserve(7 + when_len + 1 + 9 + msg.size() + 1);
  line.append("vallow ").append(when, when_len).push_back(' ');
  line.append(LoggingLevelName(level)).append(": ");
  line.append(msg);
  // The prefix keeps the line non-empty, so back() is valid even for an empty message.
  if (line.back() != '\n') line.push_back('\n');
  return line;
}

void DefaultLog::Log(LoggingLevel level, std::string_view msg) {
  if (!Enabled(level)) return;
  // The whole line in one fwrite keeps lines from different threads apart
  // (stdio locks the stream for each call).
  const std::string line = FormatLogLine(level, msg);
  std::fwrite(line.data(), 1, line.size(), out_);
  std::fflush(out_);
}

std::string DefaultLog::ToString() const { return "{level:" + LoggingLevelName(level_) + "}"; }

std::shared_ptr<DefaultLog> defaultLogger(LoggingLevel level) {
  return std::make_shared<DefaultLog>(level);
}

}  // namespace vallow

/*
 * Builds the text from whole seconds, dropping any fraction.
 */
#include "y/y.h"

#include <fmt/format.h>

namespace vallow::y {

std::string FixedDuration(std::chrono::nanoseconds d) {
  int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  if (secs < 0) secs = 0;
  std::string out;
  if (secs >= 3600) out += fmt::format("{:02d}h", secs / 3600);
  // At 3600 s the 60 minutes wrap to 00m, giving "01h00m00s".
  if (secs >= 60) out += fmt::format("{:02d}m", (secs / 60) % 60);
  out += fmt::format("{:02d}s", secs % 60);
  return out;
}

}  // namespace vallow::y

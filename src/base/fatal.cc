#include "base/fatal.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace vallow {

void Fatal(std::string_view msg) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char when[32];
  std::strftime(when, sizeof(when), "%Y/%m/%d %H:%M:%S", &tm);
  std::fprintf(stderr, "%s %.*s\n", when, static_cast<int>(msg.size()), msg.data());
  std::fflush(stderr);
  // The one exit of Fatal; callers say which invariant broke.
  std::exit(1);
}

}  // namespace vallow

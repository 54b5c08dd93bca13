// The process's last word: one line through the process logger (date, time,
// text on standard error), then exit status 1. Only for broken invariants;
// every package may use it, which is why it lives at the bottom.
#ifndef VALLOW_BASE_FATAL_H_
#define VALLOW_BASE_FATAL_H_

#include <string_view>

namespace vallow {

[[noreturn]] void Fatal(std::string_view msg);

}  // namespace vallow

#endif  // VALLOW_BASE_FATAL_H_

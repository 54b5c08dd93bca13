/*
 * Wraps one command between an allocator probe and a report of manual memory still held. The
 * optional listener serves beside the command and is stopped before the memory count is read; a
 * failed command returns ahead of that report.
 */
#include "vallow/diagnostics.h"

#include <cstdio>
#include <memory>

#include "vallow/debug_listener.h"
#include "z/calloc.h"
#include "z/histogram.h"

namespace vallow::cmd {

Status RunWithDiagnostics(const std::string& debugAddr, const std::function<Status()>& command) {
  std::unique_ptr<DebugListener> listener;
  if (!debugAddr.empty()) listener = std::make_unique<DebugListener>(debugAddr);

  {
    z::Region probe = z::Calloc(1, "Vallow.Main");
    std::fprintf(stderr, "jemalloc enabled: %s\n",
                 !probe.empty() && z::UsesJemalloc() ? "true" : "false");
    z::StatsPrint();
  }

  Status s = command();
  if (listener) listener->Stop();
  if (!s.ok()) return s;

  // The count is signed: a negative one prints as 0 and brings no leak report.
  const int64_t held = z::NumAllocBytes();
  std::fprintf(stderr, "Num Allocated Bytes at program end: %s\n",
               z::IBytes(static_cast<uint64_t>(held < 0 ? 0 : held)).c_str());
  if (held > 0) std::fprintf(stderr, "%s\n", z::Leaks().c_str());
  return s;
}

}  // namespace vallow::cmd

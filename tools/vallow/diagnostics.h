// The diagnostics that surround every command the tool runs: the debug HTTP
// listener (debug_listener.h), a check at start that manual memory works and
// comes from jemalloc, and, after a successful command, the bytes of manual
// memory still held with a report of who holds them.
//
// Everything here writes to standard error, which keeps standard output for
// the command's report or data.
//
// Thread safety: call from the main thread.
#ifndef VALLOW_TOOLS_VALLOW_DIAGNOSTICS_H_
#define VALLOW_TOOLS_VALLOW_DIAGNOSTICS_H_

#include <functional>
#include <string>

#include "base/status.h"

namespace vallow::cmd {

// Starts the debug listener on `debugAddr` (none when empty), checks the
// allocator, runs `command`, stops the listener, and on success reports the
// manual memory still allocated. Returns the command's status.
Status RunWithDiagnostics(const std::string& debugAddr, const std::function<Status()>& command);

}  // namespace vallow::cmd

#endif  // VALLOW_TOOLS_VALLOW_DIAGNOSTICS_H_

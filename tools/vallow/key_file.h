// The encryption key file of the commands that open a database with a key
// of the user's (`stream`, `flatten`, `rotate`).
//
// Thread safety: a plain function; safe from any thread.
#ifndef VALLOW_TOOLS_VALLOW_KEY_FILE_H_
#define VALLOW_TOOLS_VALLOW_KEY_FILE_H_

#include <string>

#include "base/result.h"

namespace vallow::cmd {

// The key held by the file at `path`: its whole content, byte for byte (a
// trailing line break is part of the key). An empty path gives an empty key
// (no encryption). Errors: opening or reading the file. The key's length is
// checked only where a database or key registry uses it.
Result<std::string> getKey(const std::string& path);

}  // namespace vallow::cmd

#endif  // VALLOW_TOOLS_VALLOW_KEY_FILE_H_

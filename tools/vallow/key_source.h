// Where a command finds an encryption key without the key's bytes having to
// appear on the command line: typed as a flag value (visible to other users
// in the process list), read from a file, or taken from an environment
// variable. ResolveKey picks the first that is given, in that order.
//
// The key's bytes never appear in an error text; a file's path may.
//
// Thread safety: plain functions; ResolveKey reads the environment, so it
// must not race with setenv.
#ifndef VALLOW_TOOLS_VALLOW_KEY_SOURCE_H_
#define VALLOW_TOOLS_VALLOW_KEY_SOURCE_H_

#include <string>

#include "base/result.h"

namespace vallow::cmd {

struct KeySource {
  std::string typed;  // the key's bytes as typed on the command line; empty: not given
  std::string file;   // path of a file holding the key; empty: not given
  // Environment variable holding the key's bytes, consulted when neither of
  // the above is given; null: none.
  const char* envName = nullptr;
  // When the file's length is not a valid key length (16, 24 or 32 bytes),
  // drop the line breaks at its end: a key written by an editor or `echo`
  // ends in one. A file of a valid length is never trimmed, so a binary key
  // whose last byte happens to be a line feed stays whole. Off: the file's
  // whole content, byte for byte.
  bool trimLineBreak = false;
};

// The whole content of the file at `path`, byte for byte; an empty path
// gives an empty key (no encryption). Errors: the file cannot be opened or
// read, wrapped "while reading the encryption key file <path>".
Result<std::string> ReadKeyFile(const std::string& path);

// The key of `src`: `typed` when not empty, else the content of `file` when
// given, else the value of the environment variable when set, else empty.
Result<std::string> ResolveKey(const KeySource& src);

}  // namespace vallow::cmd

#endif  // VALLOW_TOOLS_VALLOW_KEY_SOURCE_H_

// The tool's one way of reading an encryption key. A command finds its key
// without the key's bytes having to appear on the command line: typed as a
// flag value (visible to other users in the process list), read from a
// file, or taken from an environment variable. ResolveKey picks the first
// that is given, in that order; ReadKeyFile reads a key file byte for byte.
// The "enc-key" and "enc-key-file" flags that `backup` and `restore` share
// are registered and resolved here as well.
//
// The key's bytes never appear in an error text; a file's path may.
//
// Thread safety: plain functions; ResolveKey reads the environment, so it
// must not race with setenv. Flags are registered and parsed on one thread.
#ifndef VALLOW_TOOLS_VALLOW_KEY_SOURCE_H_
#define VALLOW_TOOLS_VALLOW_KEY_SOURCE_H_

#include <CLI/CLI.hpp>
#include <cstdint>
#include <string>

#include "base/result.h"

namespace vallow::cmd {

// The environment variable that may hold the master key.
inline constexpr char kEncKeyEnvVar[] = "VALLOW_ENC_KEY";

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

// The whole content of the file at `path`, byte for byte (read to its end,
// whatever size the file system reports); an empty path gives an empty key
// (no encryption). Errors: the file cannot be opened or read, wrapped
// "while reading the encryption key file <path>".
Result<std::string> ReadKeyFile(const std::string& path);

// The key of `src`: `typed` when not empty, else the content of `file` when
// given, else the value of the environment variable when set, else empty.
Result<std::string> ResolveKey(const KeySource& src);

// Index cache of a command that opens an encrypted database (which needs
// one): 200 MiB.
inline constexpr int64_t kEncryptedIndexCacheSize = 200 << 20;

// The values of "enc-key" and "enc-key-file".
struct EncKeyFlags {
  std::string key;   // the key's bytes as typed; empty: none
  std::string file;  // file holding the key; used when `key` is empty
};

// Registers "enc-key" and "enc-key-file" on `cmd`, filling `*flags`, which
// must outlive every parse of `cmd`.
void AddEncKeyFlags(CLI::App* cmd, EncKeyFlags* flags);

// The master key of `flags`, resolved as `info` and `verify` resolve theirs:
// "enc-key" as typed, else the contents of "enc-key-file" (trimmed as
// KeySource::trimLineBreak says), else $VALLOW_ENC_KEY, else empty (no
// encryption).
Result<std::string> EncryptionKeyFromFlags(const EncKeyFlags& flags);

}  // namespace vallow::cmd

#endif  // VALLOW_TOOLS_VALLOW_KEY_SOURCE_H_

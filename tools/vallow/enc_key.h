// The master encryption key of a command that opens an encrypted database:
// the flags that carry it and where its bytes come from. Typing the key on
// the command line shows it in the process list, so it may also come from a
// file or from the environment. The key's bytes are never printed.
//
// Thread safety: used on the main thread while one command runs.
#ifndef VALLOW_TOOLS_VALLOW_ENC_KEY_H_
#define VALLOW_TOOLS_VALLOW_ENC_KEY_H_

#include <CLI/CLI.hpp>
#include <cstdint>
#include <string>

#include "base/result.h"

namespace vallow::cmd {

// The environment variable that may hold the master key.
inline constexpr char kEncKeyEnvVar[] = "VALLOW_ENC_KEY";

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

// The master key: "enc-key" as typed, else the contents of "enc-key-file"
// (without a trailing line break), else $VALLOW_ENC_KEY, else empty (no
// encryption). An unreadable key file is an error that names the file, never
// the key.
Result<std::string> EncryptionKeyFromFlags(const EncKeyFlags& flags);

}  // namespace vallow::cmd

#endif  // VALLOW_TOOLS_VALLOW_ENC_KEY_H_

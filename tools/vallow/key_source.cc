/*
 * Picks the encryption key from the first source that is set: the typed value, then the file, then
 * the environment variable. EncryptionKeyFromFlags turns the values bound by AddEncKeyFlags into a
 * KeySource for ResolveKey, which reads files through ReadKeyFile. With no source set the key is
 * empty. A file that cannot be read is an error and does not fall back to the environment.
 */
#include "vallow/key_source.h"

#include <fcntl.h>

#include <cstdlib>
#include <memory>

#include "base/error.h"
#include "vallow/flags.h"
#include "z/file_system.h"

namespace vallow::cmd {

namespace {

bool ValidKeyLength(size_t n) { return n == 16 || n == 24 || n == 32; }

}  // namespace

Result<std::string> ReadKeyFile(const std::string& path) {
  if (path.empty()) return std::string();
  const std::string context = "while reading the encryption key file " + path;
  z::FileSystem* fs = z::FileSystem::Default();
  Result<z::FileSystem::Opened> f = fs->OpenFile(path, O_RDONLY);
  if (!f.ok()) return Wrap(f.status(), context);
  std::string key;
  char buf[4096];
  Status err;
  for (uint64_t off = 0;;) {
    Result<size_t> got = f->file->ReadAt(off, buf, sizeof(buf));
    if (!got.ok()) {
      err = got.status();
      break;
    }
    if (*got == 0) break;
    key.append(buf, *got);
    off += *got;
  }
  (void)f->file->Close();  // read-only: nothing to lose
  if (!err.ok()) return Wrap(err, context);
  return key;
}

Result<std::string> ResolveKey(const KeySource& src) {
  if (!src.typed.empty()) return src.typed;
  if (!src.file.empty()) {
    Result<std::string> key = ReadKeyFile(src.file);
    // A file of exactly 16, 24 or 32 bytes is returned whole, even if its last byte equals a line
    // break, since that byte may belong to a binary key. A 17-byte file ending in a line break is
    // trimmed to 16.
    if (!key.ok() || !src.trimLineBreak || ValidKeyLength(key->size())) return key;
    std::string k = std::move(*key);
    while (!k.empty() && (k.back() == '\n' || k.back() == '\r')) k.pop_back();
    return k;
  }
  if (src.envName != nullptr) {
    // A variable that is set but empty gives the same empty key as an unset one.
    if (const char* env = std::getenv(src.envName)) return std::string(env);
  }
  return std::string();
}

void AddEncKeyFlags(CLI::App* cmd, EncKeyFlags* flags) {
  StringFlag(cmd, &flags->key, "enc-key", "", "",
             "Use the provided encryption key (visible to other users in the process list: "
             "prefer --enc-key-file or $VALLOW_ENC_KEY)");
  StringFlag(cmd, &flags->file, "enc-key-file", "", "",
             "Read the encryption key from this file (used when --enc-key is empty; "
             "else $VALLOW_ENC_KEY is used)");
}

Result<std::string> EncryptionKeyFromFlags(const EncKeyFlags& flags) {
  KeySource src;
  src.typed = flags.key;
  src.file = flags.file;
  src.envName = kEncKeyEnvVar;
  src.trimLineBreak = true;
  return ResolveKey(src);
}

}  // namespace vallow::cmd

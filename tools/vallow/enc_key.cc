/*
 * Registers two string flags and later turns their parsed values into one key. The sources are
 * tried in a fixed order, and the first one given decides: a key file that cannot be read, or that
 * is empty, does not fall through to the environment.
 */
#include "vallow/enc_key.h"

#include <fcntl.h>

#include <cstdlib>
#include <memory>

#include "base/error.h"
#include "vallow/flags.h"
#include "z/file_system.h"

namespace vallow::cmd {

void AddEncKeyFlags(CLI::App* cmd, EncKeyFlags* flags) {
  StringFlag(cmd, &flags->key, "enc-key", "", "",
             "Use the provided encryption key (visible to other users in the process list: "
             "prefer --enc-key-file or $VALLOW_ENC_KEY)");
  StringFlag(cmd, &flags->file, "enc-key-file", "", "",
             "Read the encryption key from this file (used when --enc-key is empty; "
             "else $VALLOW_ENC_KEY is used)");
}

Result<std::string> EncryptionKeyFromFlags(const EncKeyFlags& flags) {
  if (!flags.key.empty()) return flags.key;
  if (!flags.file.empty()) {
    z::FileSystem* fs = z::FileSystem::Default();
    Result<z::FileSystem::Opened> f = fs->OpenFile(flags.file, O_RDONLY);
    if (!f.ok()) return Wrap(f.status(), "while reading the encryption key file");
    Result<uint64_t> size = f->file->Size();
    if (!size.ok()) return Wrap(size.status(), "while reading the encryption key file");
    std::string key(*size, '\0');
    Result<size_t> got = f->file->ReadAt(0, key.data(), key.size());
    (void)f->file->Close();  // read-only: nothing to lose
    if (!got.ok()) return Wrap(got.status(), "while reading the encryption key file");
    // The size came from an earlier call, so the buffer is cut to the bytes really read; otherwise
    // zero bytes could end the key.
    key.resize(*got);
    // A key file written by an editor or `echo` ends in a line break.
    while (!key.empty() && (key.back() == '\n' || key.back() == '\r')) key.pop_back();
    return key;
  }
  // Unlike the file's contents, the variable's text is taken as it stands, line breaks included.
  if (const char* env = std::getenv(kEncKeyEnvVar)) return std::string(env);
  return std::string();
}

}  // namespace vallow::cmd

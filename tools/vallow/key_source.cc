#include "vallow/key_source.h"

#include <fcntl.h>

#include <cstdlib>
#include <memory>

#include "base/error.h"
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
  Result<uint64_t> size = f->file->Size();
  if (!size.ok()) {
    (void)f->file->Close();  // read-only: nothing to lose
    return Wrap(size.status(), context);
  }
  std::string key(*size, '\0');
  Result<size_t> got = f->file->ReadAt(0, key.data(), key.size());
  (void)f->file->Close();  // read-only: nothing to lose
  if (!got.ok()) return Wrap(got.status(), context);
  key.resize(*got);
  return key;
}

Result<std::string> ResolveKey(const KeySource& src) {
  if (!src.typed.empty()) return src.typed;
  if (!src.file.empty()) {
    Result<std::string> key = ReadKeyFile(src.file);
    if (!key.ok() || !src.trimLineBreak || ValidKeyLength(key->size())) return key;
    std::string k = std::move(*key);
    while (!k.empty() && (k.back() == '\n' || k.back() == '\r')) k.pop_back();
    return k;
  }
  if (src.envName != nullptr) {
    if (const char* env = std::getenv(src.envName)) return std::string(env);
  }
  return std::string();
}

}  // namespace vallow::cmd

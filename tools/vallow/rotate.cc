// `vallow rotate`: re-enciphers the key registry in "dir" under a new master
// key; tables and log files are not touched.
#include <memory>
#include <string>

#include "base/error.h"
#include "key_rotation.h"
#include "vallow/flags.h"
#include "vallow/key_source.h"
#include "vallow/root.h"

namespace vallow::cmd {

namespace {

// Environment variables that may hold the old and the new master key.
constexpr char kOldKeyEnv[] = "VALLOW_OLD_KEY";
constexpr char kNewKeyEnv[] = "VALLOW_NEW_KEY";

// Flags of `rotate`. A key is read from its "-path" file, else from its
// "-file" file, else from its environment variable; empty: none.
struct RotateOptions {
  std::string oldKeyPath;  // file holding the current master key
  std::string newKeyPath;  // file holding the new master key
  std::string oldKeyFile;  // the same as oldKeyPath, under the name every command uses
  std::string newKeyFile;  // the same as newKeyPath, under the name every command uses
};

// The key named by `path` or `file` (at most one of them), else the
// environment variable `env`: the file's whole content, byte for byte.
Result<std::string> getKey(const std::string& path, const std::string& file, const char* pathFlag,
                           const char* fileFlag, const char* env) {
  if (!path.empty() && !file.empty() && path != file) {
    return Status::InvalidArgument(
        fmt::format("--{} and --{} name different files", pathFlag, fileFlag));
  }
  KeySource src;
  src.file = path.empty() ? file : path;
  src.envName = env;
  return ResolveKey(src);
}

Status doRotate(const RotateOptions& opt) {
  Result<std::string> oldKey =
      getKey(opt.oldKeyPath, opt.oldKeyFile, "old-key-path", "old-key-file", kOldKeyEnv);
  if (!oldKey.ok()) return oldKey.status();
  Result<std::string> newKey =
      getKey(opt.newKeyPath, opt.newKeyFile, "new-key-path", "new-key-file", kNewKeyEnv);
  if (!newKey.ok()) return newKey.status();
  return RotateKeyRegistry(sstDir, *oldKey, *newKey);
}

}  // namespace

void AddRotateCommand(Command* root) {
  auto opt = std::make_shared<RotateOptions>();
  Command* cmd = root->AddCommand(std::make_shared<Command>(
      "rotate", "Rotate encryption key.", "Rotate will rotate the old key with new encryption key.",
      [opt] { return doRotate(*opt); }));
  StringFlag(cmd, &opt->oldKeyPath, "old-key-path", "o", "", "Path of the old key");
  StringFlag(cmd, &opt->newKeyPath, "new-key-path", "n", "", "Path of the new key");
  StringFlag(cmd, &opt->oldKeyFile, "old-key-file", "", "",
             "Path of the old key (as --old-key-path; when neither is given, $VALLOW_OLD_KEY "
             "holds the key)");
  StringFlag(cmd, &opt->newKeyFile, "new-key-file", "", "",
             "Path of the new key (as --new-key-path; when neither is given, $VALLOW_NEW_KEY "
             "holds the key)");
}

}  // namespace vallow::cmd

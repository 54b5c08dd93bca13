// `vallow rotate`: re-enciphers the key registry in "dir" under a new master
// key; tables and log files are not touched.
#include <memory>
#include <string>

#include "vallow/flags.h"
#include "vallow/root.h"

namespace vallow::cmd {

namespace {

// Flags of `rotate`.
struct RotateOptions {
  std::string oldKeyPath;  // file holding the current master key; empty: none
  std::string newKeyPath;  // file holding the new master key; empty: none
};

Status doRotate(const RotateOptions& opt) {
  (void)opt;
  return NotAvailableYet("rotate");
}

}  // namespace

void AddRotateCommand(Command* root) {
  auto opt = std::make_shared<RotateOptions>();
  Command* cmd = root->AddCommand(std::make_shared<Command>(
      "rotate", "Rotate encryption key.", "Rotate will rotate the old key with new encryption key.",
      [opt] { return doRotate(*opt); }));
  StringFlag(cmd, &opt->oldKeyPath, "old-key-path", "o", "", "Path of the old key");
  StringFlag(cmd, &opt->newKeyPath, "new-key-path", "n", "", "Path of the new key");
}

}  // namespace vallow::cmd

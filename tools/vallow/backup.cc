// `vallow backup`: writes a full, version-agnostic backup of the database at
// "dir" and "vlog-dir" to a file that `restore` can load.
#include <cstdint>
#include <memory>
#include <string>

#include "vallow/flags.h"
#include "vallow/root.h"

namespace vallow::cmd {

namespace {

// Flags of `backup`.
struct BackupOptions {
  std::string backupFile;  // file to write; created or truncated
  int64_t numVersions;     // versions kept when opening the database; <= 0 keeps all
};

Status doBackup(const BackupOptions& bo) {
  (void)bo;
  return NotAvailableYet("backup");
}

}  // namespace

void AddBackupCommand(Command* root) {
  auto bo = std::make_shared<BackupOptions>();
  Command* cmd = root->AddCommand(std::make_shared<Command>(
      "backup", "Backup Vallow database.",
      "Backup Vallow database to a file in a version-agnostic manner.\n\n"
      "Iterates over each key-value pair, encodes it along with its metadata and\n"
      "version in protocol buffers and writes them to a file. This file can later be\n"
      "used by the restore command to create an identical copy of the\n"
      "database.",
      [bo] { return doBackup(*bo); }));
  StringFlag(cmd, &bo->backupFile, "backup-file", "f", "vallow.bak", "File to backup to");
  IntFlag(cmd, &bo->numVersions, "num-versions", "n", 0,
          "Number of versions to keep. A value <= 0 means keep all versions.");
}

}  // namespace vallow::cmd

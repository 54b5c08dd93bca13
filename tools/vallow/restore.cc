// `vallow restore`: loads a backup file into a database that does not exist
// yet at "dir" and "vlog-dir".
#include <cstdint>
#include <memory>
#include <string>

#include "vallow/flags.h"
#include "vallow/root.h"

namespace vallow::cmd {

namespace {

// Flags of `restore`.
struct RestoreOptions {
  std::string restoreFile;   // backup file to read
  int64_t maxPendingWrites;  // write batches in flight during the load
};

Status doRestore(const RestoreOptions& ro) {
  (void)ro;
  return NotAvailableYet("restore");
}

}  // namespace

void AddRestoreCommand(Command* root) {
  auto ro = std::make_shared<RestoreOptions>();
  Command* cmd = root->AddCommand(std::make_shared<Command>(
      "restore", "Restore Vallow database.",
      "Restore Vallow database from a file.\n\n"
      "It reads a file generated using the backup command (or by calling the\n"
      "DB.Backup() API method) and writes each key-value pair found in the file to\n"
      "the Vallow database.\n\n"
      "Restore creates a new database, and currently does not work on an already\n"
      "existing database.",
      [ro] { return doRestore(*ro); }));
  StringFlag(cmd, &ro->restoreFile, "backup-file", "f", "vallow.bak", "File to restore from");
  IntFlag(cmd, &ro->maxPendingWrites, "max-pending-writes", "w", 256,
          "Max number of pending writes at any time while restore");
}

}  // namespace vallow::cmd

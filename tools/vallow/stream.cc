// `vallow stream`: copies the database at "dir" into a new database with
// other options (compression, versions kept, encryption key), or dumps it
// into a backup file.
#include <cstdint>
#include <memory>
#include <string>

#include "vallow/flags.h"
#include "vallow/root.h"

namespace vallow::cmd {

namespace {

// Flags of `stream`.
struct StreamOptions {
  std::string outDir;        // output database directory; must be empty or absent
  std::string outFile;       // backup file to write instead of a database
  uint32_t compressionType;  // of the output: 0 none, 1 Snappy, 2 ZSTD
  int64_t numVersions;       // versions per key; <= 0 keeps all
  bool readOnly;             // open the input database read-only
  std::string keyPath;       // file holding the encryption key; empty: none
};

Status doStream(const StreamOptions& so) {
  (void)so;
  return NotAvailableYet("stream");
}

}  // namespace

void AddStreamCommand(Command* root) {
  auto so = std::make_shared<StreamOptions>();
  Command* cmd = root->AddCommand(std::make_shared<Command>(
      "stream", "Stream DB into another DB with different options",
      "\nThis command streams the contents of this DB into another DB with the given options.\n",
      [so] { return doStream(*so); }));
  StringFlag(cmd, &so->outDir, "out", "o", "", "Path to output DB. The directory should be empty.");
  StringFlag(cmd, &so->outFile, "", "f", "", "Run a backup to this file.");
  BoolFlag(cmd, &so->readOnly, "read_only", "", true, "Option to open input DB in read-only mode");
  IntFlag(cmd, &so->numVersions, "num_versions", "", 0,
          "Option to configure the maximum number of versions per key. Values <= 0 will be "
          "considered to have the max number of versions.");
  Uint32Flag(cmd, &so->compressionType, "compression", "", 1,
             "Option to configure the compression type in output DB. 0 to disable, 1 for "
             "Snappy, and 2 for ZSTD.");
  StringFlag(cmd, &so->keyPath, "encryption-key-file", "e", "", "Path of the encryption key file.");
}

}  // namespace vallow::cmd

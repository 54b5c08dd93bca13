// `vallow info`: a health report of a database directory (manifest, levels,
// tables, value-log files, missing and extra files) and, on request, table
// details, a key and value size histogram, keys, one key's versions, or the
// discard statistics.
#include <cstdint>
#include <memory>
#include <string>

#include "vallow/flags.h"
#include "vallow/root.h"

namespace vallow::cmd {

namespace {

// Flags of `info`.
struct InfoOptions {
  bool showTables;                       // list every table with its details
  bool withHistogram;                    // print the key and value size histogram
  bool showKeys;                         // list the keys
  std::string withPrefix;                // hex; only keys with this prefix
  std::string keyLookup;                 // hex; the key to look up
  bool itemMeta;                         // print each item's meta data
  bool keyHistory;                       // every version of a key, not only the newest
  bool showInternal;                     // internal keys too (with showKeys)
  bool readOnly;                         // open the database read-only
  bool truncate;                         // accepted; has no effect
  std::string encryptionKey;             // the key's bytes as typed; empty: none
  std::string checksumVerificationMode;  // none, table, block or tableAndBlock
  bool discard;                          // print only the discard statistics
  uint16_t externalMagicVersion;         // expected external magic number of the manifest
};

Status handleInfo(const InfoOptions& opt) {
  (void)opt;
  return NotAvailableYet("info");
}

}  // namespace

void AddInfoCommand(Command* root) {
  auto opt = std::make_shared<InfoOptions>();
  Command* cmd = root->AddCommand(std::make_shared<Command>(
      "info", "Health info about Vallow database.",
      "\nThis command prints information about the vallow key-value store.  It reads MANIFEST and "
      "prints its\ninfo. It also prints info about missing/extra files, and general information "
      "about the value log\nfiles (which are not referenced by the manifest).  Use this tool to "
      "report any issues about Vallow\nto the Orvane team.\n",
      [opt] { return handleInfo(*opt); }));
  BoolFlag(cmd, &opt->showTables, "show-tables", "s", false,
           "If set to true, show tables as well.");
  BoolFlag(cmd, &opt->withHistogram, "histogram", "", false,
           "Show a histogram of the key and value sizes.");
  BoolFlag(cmd, &opt->showKeys, "show-keys", "", false, "Show keys stored in Vallow");
  StringFlag(cmd, &opt->withPrefix, "with-prefix", "", "",
             "Consider only the keys with specified prefix");
  StringFlag(cmd, &opt->keyLookup, "lookup", "l", "", "Hex of the key to lookup");
  BoolFlag(cmd, &opt->itemMeta, "show-meta", "", true, "Output item meta data as well");
  BoolFlag(cmd, &opt->keyHistory, "history", "", false, "Show all versions of a key");
  BoolFlag(cmd, &opt->showInternal, "show-internal", "", false,
           "Show internal keys along with other keys. This option should be used along with "
           "--show-key option");
  BoolFlag(cmd, &opt->readOnly, "read-only", "", true,
           "If set to true, DB will be opened in read only mode. If DB has not been closed "
           "properly, this option can be set to false to open DB.");
  BoolFlag(cmd, &opt->truncate, "truncate", "", false,
           "If set to true, it allows truncation of value log files if they have corrupt data.");
  StringFlag(cmd, &opt->encryptionKey, "enc-key", "", "", "Use the provided encryption key");
  StringFlag(cmd, &opt->checksumVerificationMode, "cv-mode", "", "none",
             "[none, table, block, tableAndBlock] Specifies when the db should verify checksum "
             "for SST.");
  BoolFlag(cmd, &opt->discard, "discard", "", false,
           "Parse and print DISCARD file from value logs.");
  Uint16Flag(cmd, &opt->externalMagicVersion, "external-magic", "", 0, "External magic number");
}

}  // namespace vallow::cmd

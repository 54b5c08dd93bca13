// `vallow flatten`: compacts all tables of the database into one level, in
// place.
#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>
#include <string>

#include "db.h"
#include "options.h"
#include "vallow/flags.h"
#include "vallow/key_source.h"
#include "vallow/root.h"

namespace vallow::cmd {

namespace {

// Flags of `flatten`.
struct FlattenOptions {
  std::string keyPath;       // file holding the encryption key; empty: none
  int64_t numWorkers;        // concurrent compactors
  int64_t numVersions;       // versions per key; <= 0 keeps all
  uint32_t compressionType;  // 0 none, 1 Snappy, 2 ZSTD
};

// The key file and the compression value are checked before the database is opened, so bad input
// fails without touching its files.
Status doFlatten(const FlattenOptions& fo) {
  // The range is tested before the cast, which would otherwise cut off high bits: 4294967297 would
  // become 1. Here 0 and 4294967297 both give the largest int, and 3 stays 3.
  const int numVersions = fo.numVersions <= 0 || fo.numVersions > std::numeric_limits<int>::max()
                              ? std::numeric_limits<int>::max()
                              : static_cast<int>(fo.numVersions);
  Result<std::string> key = ReadKeyFile(fo.keyPath);
  if (!key.ok()) return key.status();
  // This must come before the cast to the enum below, which would accept any number.
  if (fo.compressionType > 2) {
    return Status::InvalidArgument(
        "compression value must be one of 0 (disabled), 1 (Snappy), or 2 (ZSTD)");
  }
  const Options opt =
      DBOptionsFromRootFlags()
          .WithNumVersionsToKeep(numVersions)
          .WithNumCompactors(0)
          .WithBlockCacheSize(100 << 20)
          .WithIndexCacheSize(200 << 20)
          .WithCompression(static_cast<options::CompressionType>(fo.compressionType))
          .WithEncryptionKey(*key);
  // ToString never prints the key's bytes.
  std::printf("Opening vallow with options = %s\n", opt.ToString().c_str());
  // Standard output is buffered when it is not a terminal; flushing puts this line out before the
  // open, which may take long or fail.
  std::fflush(stdout);
  Result<std::unique_ptr<DB>> db = DB::Open(opt);
  if (!db.ok()) return db.status();
  // Counts above the int range are lowered to its maximum, so 5000000000 becomes 2147483647. The
  // status of Flatten is kept while the database is closed, so closing happens after a failure
  // too.
  const int64_t workers = fo.numWorkers;
  Status s =
      (*db)->Flatten(workers > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max()
                                                               : static_cast<int>(workers));
  (void)(*db)->Close();  // a failure to close is not reported
  return s;
}

}  // namespace

// The command's callback holds a shared pointer to the options, while the flags hold plain
// pointers into them. The capture keeps the record alive for parsing and for the run, after this
// function has returned.
void AddFlattenCommand(Command* root) {
  auto fo = std::make_shared<FlattenOptions>();
  Command* cmd = root->AddCommand(
      std::make_shared<Command>("flatten", "Flatten the LSM tree.",
                                "\nThis command would compact all the LSM tables into one level.\n",
                                [fo] { return doFlatten(*fo); }));
  IntFlag(cmd, &fo->numWorkers, "num-workers", "w", 1,
          "Number of concurrent compactors to run. More compactors would use more server "
          "resources to potentially achieve faster compactions.");
  IntFlag(cmd, &fo->numVersions, "num_versions", "", 0,
          "Option to configure the maximum number of versions per key. Values <= 0 will be "
          "considered to have the max number of versions.");
  StringFlag(cmd, &fo->keyPath, "encryption-key-file", "", "", "Path of the encryption key file.");
  // Parsing refuses text that is no uint32_t, such as "-1"; a value like 3 passes here and is
  // refused by doFlatten.
  Uint32Flag(cmd, &fo->compressionType, "compression", "", 1,
             "Option to configure the compression type in output DB. 0 to disable, 1 for "
             "Snappy, and 2 for ZSTD.");
}

}  // namespace vallow::cmd

// `vallow verify`: checks every checksum and the structure of every file of
// a database without writing anything, and says what is wrong where.
#include "verify.h"

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>

#include "fmt/format.h"
#include "nlohmann/json.hpp"
#include "vallow/flags.h"
#include "vallow/key_source.h"
#include "vallow/progress.h"
#include "vallow/progress_counters.h"
#include "vallow/root.h"

namespace vallow::cmd {

namespace {

struct VerifyOptions {
  std::string encryptionKeyFile;  // file holding the master key; else $VALLOW_ENC_KEY
  bool json = false;              // one JSON document on standard output
  uint16_t externalMagicVersion = 0;
};

// The master key: the contents of "enc-key-file", else $VALLOW_ENC_KEY,
// else none; read as `info` reads it. Never printed.
Result<std::string> masterKey(const VerifyOptions& vo) {
  return EncryptionKeyFromFlags({"", vo.encryptionKeyFile});
}

std::string summary(const VerifyReport& r) {
  return fmt::format(
      "{} manifest, {} tables ({} blocks), {} memtable logs and {} value-log files ({} records), "
      "{} bytes read",
      r.manifests, r.tables, r.blocks, r.logs, r.vlogs, r.records, r.bytes);
}

Status doVerify(const VerifyOptions& vo) {
  VALLOW_ASSIGN_OR_RETURN(std::string key, masterKey(vo));
  Options opt = DBOptionsFromRootFlags();
  opt.EncryptionKey = key;
  opt.ExternalMagicVersion = vo.externalMagicVersion;
  opt.ReadOnly = true;
  // Verify reads about every file of the directories.
  const uint64_t total = DirBytes(opt.Dir) + (opt.ValueDir != opt.Dir ? DirBytes(opt.ValueDir) : 0);
  std::atomic<int64_t> read{0};
  std::unique_ptr<Progress> progress = StartProgress("verify", Progress::Unit::kBytes, quiet, [&] {
    return Progress::Counts{static_cast<uint64_t>(read.load(std::memory_order_relaxed)), total,
                            true};
  });
  // Relaxed: a progress count, ordering nothing else.
  Result<VerifyReport> verified =
      Verify(opt, [&read](int64_t n) { read.store(n, std::memory_order_relaxed); });
  // The check ran to its end even when it found problems.
  progress->Finish(verified.ok());
  VALLOW_ASSIGN_OR_RETURN(VerifyReport r, std::move(verified));

  if (vo.json) {
    nlohmann::json j;
    j["ok"] = r.ok();
    j["dir"] = opt.Dir;
    j["value_dir"] = opt.ValueDir;
    j["problems"] = nlohmann::json::array();
    for (const VerifyProblem& p : r.problems) {
      nlohmann::json e{{"file", p.file}, {"what", p.what}};
      if (p.offset >= 0) e["offset"] = p.offset;
      j["problems"].push_back(std::move(e));
    }
    j["manifests"] = r.manifests;
    j["tables"] = r.tables;
    j["blocks"] = r.blocks;
    j["memtable_logs"] = r.logs;
    j["value_logs"] = r.vlogs;
    j["records"] = r.records;
    j["bytes"] = r.bytes;
    // Invalid UTF-8 in a message (a key in an error, say) is replaced, not
    // a reason to fail.
    std::puts(j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
    return r.ok() ? Status() : ErrReported;
  }
  for (const VerifyProblem& p : r.problems) {
    if (p.offset >= 0) {
      std::printf("%s: offset %lld: %s\n", p.file.c_str(), static_cast<long long>(p.offset),
                  p.what.c_str());
    } else {
      std::printf("%s: %s\n", p.file.c_str(), p.what.c_str());
    }
  }
  if (r.ok()) {
    std::printf("All sound: %s.\n", summary(r).c_str());
    return Status();
  }
  return Status::Corruption(fmt::format("{} problem{} found: {}.", r.problems.size(),
                                        r.problems.size() == 1 ? "" : "s", summary(r)));
}

}  // namespace

void AddVerifyCommand(Command* root) {
  auto vo = std::make_shared<VerifyOptions>();
  Command* cmd = root->AddCommand(std::make_shared<Command>(
      "verify", "Verify every file of a Vallow database.",
      "Reads every file of the database at --dir (and --vlog-dir) and checks it: the\n"
      "manifest, the key registry, every table's index and block checksums, every\n"
      "record of the memtable logs and value-log files, and the discard file. It\n"
      "never writes, so it is safe on a copy, a read-only mount or a database in use\n"
      "(whose newest writes may then look torn). Prints one line per problem (file,\n"
      "offset, what is wrong) and a summary; exits 0 when all is sound, 1 otherwise.",
      [vo] { return doVerify(*vo); }));
  StringFlag(cmd, &vo->encryptionKeyFile, "enc-key-file", "", "",
             "Read the encryption key from this file (else $VALLOW_ENC_KEY is used)");
  BoolFlag(cmd, &vo->json, "json", "", false,
           "Print the report as one JSON document on standard output");
  Uint16Flag(cmd, &vo->externalMagicVersion, "external-magic", "", 0, "External magic number");
}

}  // namespace vallow::cmd

// Verify: an offline check of every file of a database directory, for
// operators who want to know whether a database is sound before they open,
// back up or copy it.
//
// It reads only: no file is created, written, truncated or locked, so it may
// run on a copy, on a read-only mount, or beside a process that has the
// database open (whose latest writes it may then see torn). It checks
//   - the manifest: every change set's checksum, and that it replays;
//   - the key registry: its checksums and that the master key opens it;
//   - every table the manifest lists: that it exists and is not empty, its
//     index checksum, and the checksum of every block;
//   - every memtable log and value-log file: its header, every record's
//     checksum up to the end of its data, and that nothing but zeros
//     follows that end;
//   - the discard file: its length and that its slots are ordered.
// Each problem names its file, the byte offset where it was found (-1 when
// the check covers the whole file) and what is wrong.
//
// Thread safety: a free function; runs on the caller's thread.
#ifndef VALLOW_VERIFY_H_
#define VALLOW_VERIFY_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/result.h"
#include "options.h"

namespace vallow {

struct VerifyProblem {
  std::string file;     // path of the file
  int64_t offset = -1;  // byte offset in it; -1: the file as a whole
  std::string what;     // the failed check, in words
};

struct VerifyReport {
  std::vector<VerifyProblem> problems;
  int manifests = 0;    // manifest files read (0 or 1)
  int tables = 0;       // table files checked
  int64_t blocks = 0;   // table blocks whose checksum was checked
  int logs = 0;         // memtable logs checked
  int vlogs = 0;        // value-log files checked
  int64_t records = 0;  // log records whose checksum was checked
  int64_t bytes = 0;    // bytes of all files read

  bool ok() const { return problems.empty(); }
};

// Checks the database of opt.Dir and opt.ValueDir with its master key
// opt.EncryptionKey and external magic opt.ExternalMagicVersion. Problems
// found in files are in the report; the result is an error only when the
// directory itself cannot be listed. `onRead`, when set, is called on the
// caller's thread after each file (or part of one) is read, with the bytes
// read so far: a progress counter.
Result<VerifyReport> Verify(const Options& opt,
                            std::function<void(int64_t bytesRead)> onRead = nullptr);

}  // namespace vallow

#endif  // VALLOW_VERIFY_H_

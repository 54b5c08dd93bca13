// The counts that the long commands feed their progress line with, where
// the engine does not already keep them: the size a backup or stream is
// expected to write, the bytes of a directory, and a backup reader that
// counts what it hands on.
//
// Thread safety: the estimates are plain functions; a CountingReader is read
// by one task (the load) while any thread reads its count.
#ifndef VALLOW_TOOLS_VALLOW_PROGRESS_COUNTERS_H_
#define VALLOW_TOOLS_VALLOW_PROGRESS_COUNTERS_H_

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "backup_load.h"
#include "db.h"

namespace vallow::cmd {

// What a full backup or stream of `db` is expected to write: the tables'
// uncompressed bytes and the bytes of the value-log files in `valueDir`. An
// estimate only: old versions and garbage in the value log are not copied,
// and each record carries a little framing.
uint64_t StreamSizeEstimate(DB* db, const std::string& valueDir);

// The bytes of the regular files directly in `dir` whose name ends in
// `suffix` (every file for an empty suffix); 0 for what cannot be listed.
uint64_t DirBytes(const std::string& dir, std::string_view suffix = "");

// A backup reader over another that adds the bytes read through it to a
// counter (shared by the readers of a chain). `inner` and `count` must
// outlive it.
class CountingReader : public BackupReader {
 public:
  CountingReader(BackupReader* inner, std::atomic<uint64_t>* count)
      : inner_(inner), count_(count) {}
  Result<size_t> Read(char* buf, size_t n) override {
    Result<size_t> got = inner_->Read(buf, n);
    // Relaxed: a progress count, ordering nothing else.
    if (got.ok()) count_->fetch_add(*got, std::memory_order_relaxed);
    return got;
  }
  size_t BufferSize() const override { return inner_->BufferSize(); }

 private:
  BackupReader* const inner_;
  std::atomic<uint64_t>* const count_;
};

}  // namespace vallow::cmd

#endif  // VALLOW_TOOLS_VALLOW_PROGRESS_COUNTERS_H_

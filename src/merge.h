// MergeOperator: keeps a value under one key as a series of merge operands,
// each written as a new version, and combines them with an application
// function, on read (Get) and periodically in the background, writing the
// merged result back so that compaction can drop the older operands.
//
// The merge function takes the existing (older) value and the newer value
// and returns their merge. Merging starts from the newest operand and folds
// each older one into it: f(older, accumulated). It stops at a deleted or
// expired version and at an earlier merge result (stored with
// bitDiscardEarlierVersions, at the version of the newest operand it
// covers), since nothing older matters then.
//
// Ownership: the caller owns the operator; the database must outlive it.
// The destructor stops the background task (Stop), which merges once more.
//
// Thread safety: Add, Get and Stop may be called from any thread. Get takes
// the read lock and the background merge the write lock, so a read never
// observes a half-written merge; Add takes no lock. The merge function is
// called under the lock from the reading or the background task; it must
// not call back into this operator.
#ifndef VALLOW_MERGE_H_
#define VALLOW_MERGE_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/mutex.h"
#include "base/result.h"
#include "base/status.h"
#include "z/closer.h"

namespace vallow {

class DB;
class Txn;

// The merge of `existing` (older) and `newVal` (newer).
using MergeFunc = std::function<std::string(std::string_view existing, std::string_view newVal)>;

class MergeOperator {
 public:
  ~MergeOperator();  // Stop()
  MergeOperator(const MergeOperator&) = delete;
  MergeOperator& operator=(const MergeOperator&) = delete;

  // Writes `val` as a new operand. Errors: those of the transaction.
  Status Add(std::string_view val);

  // The merge of every operand: a single version as it is. Errors:
  // ErrKeyNotFound when there is none; read errors.
  Result<std::string> Get() EXCLUDES(mu_);

  // Stops the background task after one last merge. Idempotent.
  void Stop();

 private:
  friend class DB;

  struct Merged {
    std::string value;
    uint64_t latest = 0;  // version of the newest operand
    int versions = 0;     // how many versions went into value
  };

  MergeOperator(DB* db, std::string key, MergeFunc f);
  void start(std::chrono::nanoseconds dur);
  // The merge of the versions that `txn` sees, newest first.
  // ErrKeyNotFound when there is none.
  Result<Merged> iterateAndMerge(Txn* txn);
  // Merges and writes the result back, unless there is at most one version.
  Status compact() EXCLUDES(mu_);
  void runCompactions(std::chrono::nanoseconds dur);

  DB* const db_;
  const std::string key_;
  const MergeFunc f_;
  SharedMutex mu_;
  std::unique_ptr<z::Closer> closer_;  // of the background task
};

}  // namespace vallow

#endif  // VALLOW_MERGE_H_

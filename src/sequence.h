// Sequence: hands out increasing 64-bit numbers under one key while writing
// to the database only once per lease of `bandwidth` numbers.
//
// Stored form: under the key, 8 bytes big-endian, the end of the current
// lease (the first number no holder may hand out without renewing). A
// renewal reads that value as the next number to hand out and stores it
// plus `bandwidth`. Release stores the first number not handed out, so the
// next holder goes on from there instead of skipping the rest of the lease;
// numbers are never handed out twice, also across Release and reopening
// (a crash wastes at most one lease).
//
// Ownership: the caller owns the sequence; the database must outlive it.
//
// Thread safety: Next and Release are safe from any thread (one lock).
// Numbers are unique within one process; two processes sharing a key lease
// disjoint ranges as long as their renewals do not conflict (a conflicting
// renewal fails with ErrConflict).
#ifndef VALLOW_SEQUENCE_H_
#define VALLOW_SEQUENCE_H_

#include <cstdint>
#include <string>

#include "base/mutex.h"
#include "base/result.h"
#include "base/status.h"

namespace vallow {

class DB;

// "Bandwidth must be greater than zero"
extern const Status ErrZeroBandwidth;

class Sequence {
 public:
  Sequence(const Sequence&) = delete;
  Sequence& operator=(const Sequence&) = delete;

  // The next number; renews the lease when it is used up. Errors: those of
  // the renewal (ErrDBClosed, ErrConflict, a stored value that is not 8
  // bytes, a lease that would pass 2^64 - 1).
  Result<uint64_t> Next() EXCLUDES(mu_);

  // Gives the numbers of the lease not handed out back to the next holder,
  // unless someone else has renewed the lease since. The sequence may still
  // be used: its next Next renews. Errors: those of the transaction.
  Status Release() EXCLUDES(mu_);

 private:
  friend class DB;

  Sequence(DB* db, std::string key, uint64_t bandwidth);
  // Reads the stored lease end as the next number and stores a lease of
  // `bandwidth_` numbers from there.
  Status updateLease() REQUIRES(mu_);

  DB* const db_;
  const std::string key_;
  const uint64_t bandwidth_;
  Mutex mu_;
  uint64_t next_ GUARDED_BY(mu_) = 0;    // the next number to hand out
  uint64_t leased_ GUARDED_BY(mu_) = 0;  // first number not covered by the stored lease
};

}  // namespace vallow

#endif  // VALLOW_SEQUENCE_H_

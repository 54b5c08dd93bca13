/*
 * Serves numbers from memory and goes to the database only to move the lease. GetSequence takes
 * the first lease before it returns the object; Next counts up to the lease end and then calls
 * updateLease, and Release writes the unused rest back. Each read and write of the stored value
 * share one transaction, and the sequence's lock is held across it.
 */
#include "sequence.h"

#include <fmt/format.h>

#include <limits>
#include <memory>
#include <string_view>

#include "db.h"
#include "item.h"
#include "txn.h"
#include "y/error.h"

namespace vallow {

const Status ErrZeroBandwidth =
    Status::Sentinel(Code::kInvalidArgument, "Bandwidth must be greater than zero");

namespace {

std::string encodeU64(uint64_t v) {
  std::string b(8, '\0');
  // Fills from the last byte backwards, so 258 ends in the bytes 1, 2.
  for (int i = 7; i >= 0; i--) {
    b[static_cast<size_t>(i)] = static_cast<char>(v & 0xff);
    v >>= 8;
  }
  return b;
}

// The stored lease end under `key`: 0 when the key is absent.
Result<uint64_t> readLease(Txn* txn, std::string_view key) {
  Result<Item> item = txn->Get(key);
  if (!item.ok()) {
    if (item.status().Is(ErrKeyNotFound)) return uint64_t{0};
    return item.status();
  }
  Result<std::string> val = item->ValueCopy();
  if (!val.ok()) return val.status();
  // Something else was written under the key: refuse rather than guess.
  if (val->size() != 8) {
    return Status::Corruption(
        fmt::format("the value under a sequence key must be 8 bytes, found {} bytes", val->size()));
  }
  uint64_t v = 0;
  // Without the cast, a byte of 0x80 or above could sign-extend and overwrite the higher bits.
  for (char c : *val) v = (v << 8) | static_cast<uint8_t>(c);
  return v;
}

}  // namespace

Result<std::unique_ptr<Sequence>> DB::GetSequence(std::string_view key, uint64_t bandwidth) {
  // Invariant of the embedding program: a managed database has no oracle
  // timestamps for the lease transactions.
  if (opt_.managedTxns) y::Fatal("Cannot use GetSequence with managedDB=true.");
  if (key.empty()) return ErrEmptyKey;
  if (bandwidth == 0) return ErrZeroBandwidth;
  std::unique_ptr<Sequence> seq(new Sequence(this, std::string(key), bandwidth));
  Status s;
  {
    MutexLock l(&seq->mu_);
    s = seq->updateLease();
  }
  if (!s.ok()) return s;
  return seq;
}

Sequence::Sequence(DB* db, std::string key, uint64_t bandwidth)
    : db_(db), key_(std::move(key)), bandwidth_(bandwidth) {}

Status Sequence::updateLease() {
  // Results stay in locals until the transaction succeeds, so a failed renewal leaves next_ and
  // leased_ as they were.
  uint64_t next = 0;
  uint64_t lease = 0;
  Status s = db_->Update([&](Txn* txn) -> Status {
    Result<uint64_t> stored = readLease(txn, key_);
    if (!stored.ok()) return stored.status();
    next = *stored;
    // Subtracting avoids the overflow that next + bandwidth_ could hit: with a bandwidth of 2, the
    // largest accepted next is 2^64 - 3.
    if (next > std::numeric_limits<uint64_t>::max() - bandwidth_) {
      return Status::FailedPrecondition("the sequence would pass the largest 64-bit number");
    }
    lease = next + bandwidth_;
    return txn->Set(key_, encodeU64(lease));
  });
  if (!s.ok()) return s;
  next_ = next;
  leased_ = lease;
  return Status();
}

Result<uint64_t> Sequence::Next() {
  MutexLock l(&mu_);
  if (next_ >= leased_) {
    if (Status s = updateLease(); !s.ok()) return s;
  }
  return next_++;
}

Status Sequence::Release() {
  MutexLock l(&mu_);
  Status s = db_->Update([&](Txn* txn) -> Status {
    mu_.AssertHeld();  // run by Update on this thread, under the lock
    Result<uint64_t> stored = readLease(txn, key_);
    if (!stored.ok()) return stored.status();
    if (*stored != leased_) return Status();  // renewed by someone else since
    return txn->Set(key_, encodeU64(next_));
  });
  if (!s.ok()) return s;
  // Marks the lease as used up even when the stored value was left alone, so the following Next
  // must renew.
  leased_ = next_;
  return Status();
}

}  // namespace vallow

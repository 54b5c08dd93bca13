// The public interface of the vallow engine: open a database, run
// transactions in it, close it.
//
// An application includes only headers under include/vallow/ and links the
// one library target vallow::vallow. The classes here forward to the engine
// through a pointer to a private representation, so that no engine header is
// needed to use them and new calls can be added without changing the layout
// of these classes.
//
//   auto db = vallow::Database::Open(vallow::DatabaseOptions{.dir = "/tmp/db"});
//   if (!db.ok()) ...;
//   Status s = (*db)->Update([](vallow::Transaction& txn) {
//     return txn.Set("answer", "42");
//   });
//   s = (*db)->View([](vallow::Transaction& txn) -> vallow::Status {
//     auto v = txn.Get("answer");         // vallow::ErrKeyNotFound when absent
//     ...
//   });
//   s = (*db)->Close();
//
// Ownership: Open returns the only owner of a Database; destroying it closes
// the database. A Transaction borrows its Database, which must outlive it.
//
// Thread safety: every call of a Database may be made from any thread. A
// Transaction is used by one thread at a time.
#ifndef VALLOW_DATABASE_H_
#define VALLOW_DATABASE_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "vallow/result.h"
#include "vallow/status.h"

namespace vallow {

// Fixed errors a caller may compare against with Status::Is.
extern const Status ErrKeyNotFound;   // "Key not found"
extern const Status ErrConflict;      // "Transaction Conflict. Please retry"
extern const Status ErrDBClosed;      // "DB Closed"
extern const Status ErrReadOnlyTxn;   // "No sets or deletes are allowed in a read-only transaction"
extern const Status ErrDiscardedTxn;  // "This transaction has been discarded. Create a new one"
extern const Status ErrEmptyKey;      // "Key cannot be empty"
extern const Status ErrTxnTooBig;     // "Txn is too big to fit into one request"
extern const Status ErrBlockedWrites;  // "Writes are blocked, possibly due to DropAll or Close"

// How to open a database. Zero values mean the engine's defaults.
struct DatabaseOptions {
  std::string dir;                 // the database directory (created when missing)
  std::string value_dir;           // the value-log directory; empty: `dir`
  bool in_memory = false;          // no file at all; `dir` must then be empty
  bool read_only = false;          // shares the directory with other readers; writes nothing
  bool sync_writes = false;        // every commit is synced to disk before it returns
  bool bypass_lock_guard = false;  // takes no directory lock (the caller keeps writers apart)
  std::string encryption_key;      // 16, 24 or 32 bytes; empty: no encryption
  int64_t memtable_size = 0;       // bytes
  int64_t value_threshold = -1;    // values of this size and more go to the value log; -1: default
  bool quiet = false;              // no log messages (else they go to standard error)
  // Any other option, as "key=value; key=value" with the engine's option
  // names (for example "numcompactors=2; blockcachesize=0"), applied last.
  std::string extra;
};

class Database;

// What an iterator visits. The defaults: every live key once, at its newest
// version, in ascending key order.
struct IterationOptions {
  std::string prefix;         // only keys that begin with it
  bool reverse = false;       // from the largest key down
  bool all_versions = false;  // every version, deleted and expired ones included
  bool keys_only = false;     // do not read values ahead (Value still reads one)
  int prefetch_size = 100;    // values read ahead when keys_only is off
  uint64_t since_ts = 0;      // above 0: only versions above it
};

// A position in the keys a transaction sees. Close it (or destroy it)
// before the transaction ends: a transaction ended with an open iterator is
// a misuse the engine does not survive.
class TransactionIterator {
 public:
  ~TransactionIterator();  // Close()
  TransactionIterator(const TransactionIterator&) = delete;
  TransactionIterator& operator=(const TransactionIterator&) = delete;

  // To the first key (reverse: the last) within the prefix.
  void Rewind();
  // To the first key at or after `key` (reverse: at or before).
  void Seek(std::string_view key);
  // To the next key (or version). REQUIRES: Valid().
  void Next();
  // There is a current key, within the prefix.
  bool Valid() const;
  // The current key; valid until the next move. REQUIRES: Valid().
  std::string_view Key() const;
  // The current version's commit timestamp. REQUIRES: Valid().
  uint64_t Version() const;
  // The current version's user meta byte. REQUIRES: Valid().
  uint8_t UserMeta() const;
  // The current version's expiry in Unix seconds, 0 for never. REQUIRES: Valid().
  uint64_t ExpiresAt() const;
  // A copy of the current value. REQUIRES: Valid().
  Result<std::string> Value() const;
  // Ok, or the error that stopped the iteration.
  Status status() const;
  // Releases the iterator; the iteration's error, if any. Later calls return ok.
  Status Close();

 private:
  friend class Transaction;
  struct Rep;
  explicit TransactionIterator(std::unique_ptr<Rep> rep);
  std::unique_ptr<Rep> rep_;
};

// One transaction: a consistent snapshot for reads and, for an update
// transaction, a buffer of writes applied atomically by Commit. Destroying
// it discards what was not committed.
class Transaction {
 public:
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  // Buffers a write; ErrReadOnlyTxn in a read-only transaction, ErrEmptyKey,
  // size errors, ErrTxnTooBig.
  Status Set(std::string_view key, std::string_view value);
  // As Set, with one byte of user meta (returned by iterators) and a time
  // to live in seconds (0: never expires; after it the key reads as absent).
  Status SetEntry(std::string_view key, std::string_view value, uint8_t user_meta,
                  uint64_t ttl_seconds);
  // Buffers a deletion of `key`; errors as Set.
  Status Delete(std::string_view key);
  // The value this transaction sees for `key` (its own pending write first),
  // copied. ErrKeyNotFound when there is none (or it is deleted or expired).
  Result<std::string> Get(std::string_view key);
  // Applies the buffered writes and waits until they are written.
  // ErrConflict when another commit since this snapshot wrote a key that
  // this transaction read.
  Status Commit();
  // Ends the transaction without committing. Safe to call more than once.
  void Discard();
  // The snapshot's timestamp.
  uint64_t ReadTs() const;
  // An iterator over what this transaction sees (its own pending writes
  // included). It must be closed before the transaction ends.
  // ErrDiscardedTxn after Commit or Discard.
  Result<std::unique_ptr<TransactionIterator>> NewIterator(const IterationOptions& opt = {});

 private:
  friend class Database;
  struct Rep;
  explicit Transaction(std::unique_ptr<Rep> rep);
  std::unique_ptr<Rep> rep_;
};

// Many writes committed in large transactions for throughput: entries are
// applied as each transaction fills, not atomically as a whole. Made by
// Database::NewBatch; it borrows the Database, which must outlive it.
// Used by one thread at a time.
class Batch {
 public:
  ~Batch();  // cancels what was not flushed
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;

  // Adds a write. Errors: ErrEmptyKey, size errors, ErrDBClosed, or the
  // stored error of an earlier commit of this batch.
  Status Set(std::string_view key, std::string_view value);
  Status Delete(std::string_view key);
  // Commits what is pending and waits for every commit; the first error.
  // The batch is finished afterwards.
  Status Flush();

 private:
  friend class Database;
  struct Rep;
  explicit Batch(std::unique_ptr<Rep> rep);
  std::unique_ptr<Rep> rep_;
};

class Database {
 public:
  // Opens (creating when needed) the database of `opt`. Errors: a bad
  // option; "Cannot acquire directory lock on ..." when another process
  // uses it; a damaged or foreign directory; a wrong encryption key.
  static Result<std::unique_ptr<Database>> Open(const DatabaseOptions& opt);

  // Close(); its error is dropped.
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Finishes every queued write, flushes memory to disk and releases the
  // files and the directory lock. Only the first call does the work and
  // returns its error; every other call on a closed database fails.
  Status Close();
  bool IsClosed() const;
  // Makes every committed write durable.
  Status Sync();
  // The highest commit timestamp in the database.
  uint64_t MaxVersion();
  // The last computed sizes, in bytes, of the table files and the value-log
  // files (recomputed every minute; (0, 0) when metrics are off).
  std::pair<int64_t, int64_t> Size() const;

  // A new transaction; `update` false for a read-only one.
  std::unique_ptr<Transaction> NewTransaction(bool update);
  // Runs `fn` in a read-only transaction and returns its status.
  Status View(const std::function<Status(Transaction&)>& fn);
  // Runs `fn` in an update transaction and commits it when `fn` returns ok.
  Status Update(const std::function<Status(Transaction&)>& fn);

  // A write batch. Errors: ErrDBClosed.
  Result<std::unique_ptr<Batch>> NewBatch();

  // Writes a backup of every version above `since` (0: everything) to the
  // open file descriptor `fd` (not closed) and returns the `since` of the
  // next, incremental backup: the highest version written, or `since` when
  // nothing was. The file format is the one `vallow backup` writes and
  // `vallow restore` reads (a chain of them included).
  Result<uint64_t> Backup(int fd, uint64_t since);
  // Loads a backup from the open file descriptor `fd` (not closed) with at
  // most `max_pending_writes` batches in flight. No other writer may use
  // the database meanwhile. Errors name the byte offset of a damaged record.
  Status Load(int fd, int max_pending_writes = 256);

 private:
  struct Rep;
  explicit Database(std::unique_ptr<Rep> rep);
  std::unique_ptr<Rep> rep_;
};

}  // namespace vallow

#endif  // VALLOW_DATABASE_H_

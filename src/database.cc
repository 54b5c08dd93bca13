// The public Database and Transaction: thin forwarders to DB and Txn.

#include "vallow/database.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include "backup.h"
#include "backup_load.h"
#include "batch.h"
#include "db.h"
#include "entry.h"
#include "item.h"
#include "iterator.h"
#include "txn.h"

namespace vallow {

// Each public class owns its engine object through a Rep like this one. The Reps are completed
// here, where the engine headers are included, so a user of the public header needs none of them.
struct Transaction::Rep {
  std::unique_ptr<Txn> txn;
};

struct TransactionIterator::Rep {
  std::unique_ptr<Iterator> it;
};

struct Batch::Rep {
  std::unique_ptr<WriteBatch> wb;
};

struct Database::Rep {
  std::unique_ptr<DB> db;
};

namespace {

// The index cache of an encrypted database unless the caller sizes it.
constexpr int64_t kEncryptedIndexCache = 16 << 20;

// The engine's options for `in`: the defaults of its directory, then each
// field that is set, then the extra option string.
Result<Options> toOptions(const DatabaseOptions& in) {
  // Order matters: later steps are applied on top of earlier ones, and the extra string comes
  // last, so what it sets lands over the typed fields.
  Options o = DefaultOptions(in.dir);
  if (!in.value_dir.empty()) o = o.WithValueDir(in.value_dir);
  o = o.WithInMemory(in.in_memory)
          .WithReadOnly(in.read_only)
          .WithSyncWrites(in.sync_writes)
          .WithBypassLockGuard(in.bypass_lock_guard);
  if (!in.encryption_key.empty()) {
    // The default of 16 << 20, or 16777216, is used only while the size is still 0. It is set
    // before extra is parsed, so a size given there is applied over it.
    o = o.WithEncryptionKey(in.encryption_key);
    // Encrypted tables need the index cache; a caller may size it in extra.
    if (o.IndexCacheSize == 0) o = o.WithIndexCacheSize(kEncryptedIndexCache);
  }
  if (in.memtable_size > 0) o = o.WithMemTableSize(in.memtable_size);
  // Zero is a real threshold, so only a negative value keeps the directory's default. For
  // memtable_size above, zero also means unset.
  if (in.value_threshold >= 0) o = o.WithValueThreshold(in.value_threshold);
  if (in.quiet) o = o.WithLogger(nullptr);
  // Parsing this string is the one step here that hands back a Result of its own; a failure
  // reaches the caller of Open.
  if (!in.extra.empty()) return o.FromSuperFlag(in.extra);
  return o;
}

}  // namespace

// ---- Transaction ----

Transaction::Transaction(std::unique_ptr<Rep> rep) : rep_(std::move(rep)) {}
// Defaulted here and not in the header because destroying a unique_ptr<Rep> needs the complete Rep
// type.
Transaction::~Transaction() = default;  // the Txn discards itself

Status Transaction::Set(std::string_view key, std::string_view value) {
  return rep_->txn->Set(key, value);
}

Status Transaction::SetEntry(std::string_view key, std::string_view value, uint8_t user_meta,
                             uint64_t ttl_seconds) {
  Entry e = NewEntry(key, value);
  e.WithMeta(user_meta);
  // A ttl of 0 leaves the entry without a TTL, while 3600 gives it one hour.
  if (ttl_seconds > 0) e.WithTTL(std::chrono::seconds(ttl_seconds));
  return rep_->txn->SetEntry(std::move(e));
}

Status Transaction::Delete(std::string_view key) { return rep_->txn->Delete(key); }

Result<std::string> Transaction::Get(std::string_view key) {
  Result<Item> item = rep_->txn->Get(key);
  if (!item.ok()) return item.status();
  // Copies the value into a string the caller owns, since the Item is a local that ends with this
  // call.
  return item->ValueCopy();
}

Status Transaction::Commit() { return rep_->txn->Commit(); }
void Transaction::Discard() { rep_->txn->Discard(); }
uint64_t Transaction::ReadTs() const { return rep_->txn->ReadTs(); }

Result<std::unique_ptr<TransactionIterator>> Transaction::NewIterator(const IterationOptions& opt) {
  // The engine treats an iterator on an ended transaction as its own
  // misuse; here it is the caller's, and an error.
  if (rep_->txn->discarded()) return ErrDiscardedTxn;
  IteratorOptions o;
  o.Prefix = opt.prefix;
  o.Reverse = opt.reverse;
  o.AllVersions = opt.all_versions;
  // The flag is inverted: keys_only = true turns value prefetching off.
  o.PrefetchValues = !opt.keys_only;
  o.PrefetchSize = opt.prefetch_size;
  o.SinceTs = opt.since_ts;
  auto rep = std::make_unique<TransactionIterator::Rep>();
  rep->it = rep_->txn->NewIterator(std::move(o));
  return std::unique_ptr<TransactionIterator>(new TransactionIterator(std::move(rep)));
}

// ---- TransactionIterator ----

TransactionIterator::TransactionIterator(std::unique_ptr<Rep> rep) : rep_(std::move(rep)) {}
// A destructor can't return the status, so a caller who cares about it calls Close first. That
// makes this a second Close, which the engine's iterator has to accept.
TransactionIterator::~TransactionIterator() { (void)Close(); }

void TransactionIterator::Rewind() { rep_->it->Rewind(); }
void TransactionIterator::Seek(std::string_view key) { rep_->it->Seek(key); }
void TransactionIterator::Next() { rep_->it->Next(); }
bool TransactionIterator::Valid() const { return rep_->it->Valid(); }
// Key and the accessors below read the current item without checking the position, so call them
// only while Valid() is true. Key returns a view, whereas Value returns an owned string.
std::string_view TransactionIterator::Key() const { return rep_->it->Item()->Key(); }
uint64_t TransactionIterator::Version() const { return rep_->it->Item()->Version(); }
uint8_t TransactionIterator::UserMeta() const { return rep_->it->Item()->UserMeta(); }
uint64_t TransactionIterator::ExpiresAt() const { return rep_->it->Item()->ExpiresAt(); }
Result<std::string> TransactionIterator::Value() const { return rep_->it->Item()->ValueCopy(); }
Status TransactionIterator::status() const { return rep_->it->status(); }
Status TransactionIterator::Close() { return rep_->it->Close(); }

// ---- Batch ----

Batch::Batch(std::unique_ptr<Rep> rep) : rep_(std::move(rep)) {}
Batch::~Batch() = default;  // the engine's batch cancels itself

Status Batch::Set(std::string_view key, std::string_view value) {
  return rep_->wb->Set(key, value);
}
Status Batch::Delete(std::string_view key) { return rep_->wb->Delete(key); }
// Finish a batch with this call and check its status; a batch destroyed without it is cancelled.
Status Batch::Flush() { return rep_->wb->Flush(); }

// ---- Database ----

Database::Database(std::unique_ptr<Rep> rep) : rep_(std::move(rep)) {}
Database::~Database() = default;  // the DB closes itself

Result<std::unique_ptr<Database>> Database::Open(const DatabaseOptions& opt) {
  Result<Options> o = toOptions(opt);
  // Bad options return here, before DB::Open is called.
  if (!o.ok()) return o.status();
  Result<std::unique_ptr<DB>> db = DB::Open(*o);
  if (!db.ok()) return db.status();
  auto rep = std::make_unique<Rep>();
  rep->db = std::move(db).value();
  return std::unique_ptr<Database>(new Database(std::move(rep)));
}

Status Database::Close() {
  // A repeated Close reports ErrDBClosed and doesn't reach the engine again.
  if (rep_->db->IsClosed()) return ErrDBClosed;
  return rep_->db->Close();
}

bool Database::IsClosed() const { return rep_->db->IsClosed(); }
Status Database::Sync() { return rep_->db->Sync(); }
uint64_t Database::MaxVersion() { return rep_->db->MaxVersion(); }
std::pair<int64_t, int64_t> Database::Size() const { return rep_->db->Size(); }

// The return type has no room for a status, so the closed check sits in View and Update. A direct
// caller has to make sure the database is open.
std::unique_ptr<Transaction> Database::NewTransaction(bool update) {
  auto rep = std::make_unique<Transaction::Rep>();
  rep->txn = rep_->db->NewTransaction(update);
  return std::unique_ptr<Transaction>(new Transaction(std::move(rep)));
}

// The transaction lives only for this call, so fn must not keep the reference. It is discarded on
// return, whatever fn reports.
Status Database::View(const std::function<Status(Transaction&)>& fn) {
  if (IsClosed()) return ErrDBClosed;
  std::unique_ptr<Transaction> txn = NewTransaction(false);
  return fn(*txn);
}

Status Database::Update(const std::function<Status(Transaction&)>& fn) {
  if (IsClosed()) return ErrDBClosed;
  std::unique_ptr<Transaction> txn = NewTransaction(true);
  Status s = fn(*txn);
  // Returning without Commit drops the writes, as the destructor discards the transaction. An ok
  // from fn isn't the final word: the caller gets the status of Commit, and fn is run once, with
  // no retry.
  if (!s.ok()) return s;
  return txn->Commit();
}

Result<std::unique_ptr<Batch>> Database::NewBatch() {
  if (IsClosed()) return ErrDBClosed;
  auto rep = std::make_unique<Batch::Rep>();
  rep->wb = rep_->db->NewWriteBatch();
  return std::unique_ptr<Batch>(new Batch(std::move(rep)));
}

Result<uint64_t> Database::Backup(int fd, uint64_t since) {
  if (IsClosed()) return ErrDBClosed;
  // write may take fewer bytes than asked, so the loop drops what was taken and goes on: with 10
  // bytes pending and 4 written, 6 remain. An interrupted call is repeated; another error ends the
  // backup as an IOError, and bytes already written stay in the descriptor's file.
  BackupWriter w = [fd](std::string_view bytes) -> Status {
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Status::IOError(std::string("backup write: ") + std::strerror(errno));
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return Status();
  };
  return rep_->db->Backup(w, since);
}

Status Database::Load(int fd, int max_pending_writes) {
  if (IsClosed()) return ErrDBClosed;
  // The reader is a local passed by pointer, so the engine's Load must be done with it by the time
  // it returns.
  FdReader r(fd);
  return rep_->db->Load(&r, max_pending_writes);
}

}  // namespace vallow

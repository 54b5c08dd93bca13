// The C interface: handles around the public C++ classes.
//
// Lifetimes: a vallow_db handle holds a shared DbState; each transaction
// handle holds the DbState too, and each iterator handle its TxnState, so
// that a handle freed "too early" only drops a reference. The engine's own
// rule (iterators closed before their transaction ends, transactions ended
// before the database goes) then follows from destruction order: an
// iterator's C++ object dies before the TxnState it references, a
// transaction before the DbState.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "vallow/c.h"
#include "vallow/database.h"

namespace {

using vallow::Code;
using vallow::Status;

// The one owner of the C++ database, reached through shared_ptr by every kind of handle except the
// options. vallow_close leaves the Database object in place, so a handle that outlives the close
// can still ask IsClosed().
struct DbState {
  std::unique_ptr<vallow::Database> db;
};

// State common to a transaction handle and its iterators. `ended` and `openIterators` live here
// and not in vallow_txn, because an iterator may outlive the handle and still has to lower the
// count.
struct TxnState {
  std::shared_ptr<DbState> db;
  std::unique_ptr<vallow::Transaction> txn;
  bool ended = false;  // committed or discarded through the C interface
  // Raised in vallow_iter_create, lowered in ~vallow_iter; endTxn refuses to run while it is above
  // zero. It is a plain int, so calls that create or free iterators of one transaction must not
  // race each other.
  int openIterators = 0;
  ~TxnState() { txn.reset(); }  // before `db`: the transaction needs its database
};

// The copy comes from malloc because the C caller releases it with vallow_free, which is
// std::free. The added NUL is not part of any reported length: "v" takes two bytes and is reported
// as one. NUL bytes inside the data survive, as the copy goes by size.
char* copyString(std::string_view s) {
  char* p = static_cast<char*>(std::malloc(s.size() + 1));
  if (p == nullptr) return nullptr;
  // An empty view may carry a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!s.empty()) std::memcpy(p, s.data(), s.size());
  p[s.size()] = '\0';
  return p;
}

// There is no default label, so a compiler that checks enum switches can point at an enumerator
// added to Code but not mapped here.
vallow_code toCode(Code c) {
  switch (c) {
    case Code::kOk:
      return VALLOW_OK;
    case Code::kNotFound:
      return VALLOW_NOT_FOUND;
    case Code::kCorruption:
      return VALLOW_CORRUPTION;
    case Code::kIOError:
      return VALLOW_IO_ERROR;
    case Code::kInvalidArgument:
      return VALLOW_INVALID_ARGUMENT;
    case Code::kAborted:
      return VALLOW_ABORTED;
    case Code::kNotSupported:
      return VALLOW_NOT_SUPPORTED;
    case Code::kFailedPrecondition:
      return VALLOW_FAILED_PRECONDITION;
    case Code::kCancelled:
      return VALLOW_CANCELLED;
    case Code::kInternal:
      return VALLOW_INTERNAL;
  }
  // Reached only by a value that matches none of the enumerators above.
  return VALLOW_INTERNAL;
}

// Overwrites *errmsg without freeing what it held, so a caller who reuses the variable frees the
// earlier message first. With a null errmsg only the code comes back, and if the copy cannot be
// allocated the code is still right.
vallow_code fail(vallow_code code, std::string_view msg, char** errmsg) {
  if (errmsg != nullptr) *errmsg = copyString(msg);
  return code;
}

// Success leaves *errmsg untouched, so callers set it to null beforehand if they want to test it
// afterwards.
vallow_code report(const Status& s, char** errmsg) {
  if (s.ok()) return VALLOW_OK;
  vallow_code c = toCode(s.code());
  // Fixed errors a C caller tests by code.
  if (s.Is(vallow::ErrKeyNotFound)) c = VALLOW_NOT_FOUND;
  // These two checks come after toCode so that they win over whatever general code the Status
  // carries.
  if (s.Is(vallow::ErrConflict)) c = VALLOW_ABORTED;
  return fail(c, s.message(), errmsg);
}

// Also the answer for a null output pointer, not just for a null handle.
vallow_code nullHandle(char** errmsg) {
  return fail(VALLOW_INVALID_ARGUMENT, "vallow: NULL handle", errmsg);
}

vallow_code closedDb(char** errmsg) {
  return fail(VALLOW_FAILED_PRECONDITION, vallow::ErrDBClosed.message(), errmsg);
}

// Makes a view, not a copy: it is good only while the caller's buffer is. A null pointer gives an
// empty view whatever n says, so (NULL, 5) reads no memory and acts as an empty key or value.
std::string_view bytes(const char* p, size_t n) {
  return p == nullptr ? std::string_view() : std::string_view(p, n);
}

}  // namespace

struct vallow_options {
  vallow::DatabaseOptions o;
};

struct vallow_db {
  std::shared_ptr<DbState> state;
};

struct vallow_txn {
  std::shared_ptr<TxnState> state;
};

// Built by brace initialization in vallow_iter_create, so the order of the two members matters
// there as well.
struct vallow_iter {
  std::shared_ptr<TxnState> txn;
  std::unique_ptr<vallow::TransactionIterator> it;
  // A closed database leaves nothing to iterate: every move is ignored.
  bool usable() const { return !txn->db->db->IsClosed(); }
  ~vallow_iter() {
    it.reset();  // before the transaction it belongs to can go
    // Lowered after the C++ iterator is gone, so a count of zero means that no C++ iterator of
    // this transaction is left.
    if (txn) txn->openIterators--;
  }
};

struct vallow_batch {
  std::shared_ptr<DbState> db;
  std::unique_ptr<vallow::Batch> batch;
  bool flushed = false;
  ~vallow_batch() { batch.reset(); }  // before `db`
};

extern "C" {

void vallow_free(void* ptr) { std::free(ptr); }

vallow_options* vallow_options_create(void) { return new vallow_options(); }
void vallow_options_destroy(vallow_options* opt) { delete opt; }
// Like the other setters, it ignores a null handle. A null string becomes an empty one, since
// std::string cannot be assigned from a null pointer.
void vallow_options_set_dir(vallow_options* opt, const char* dir) {
  if (opt) opt->o.dir = dir ? dir : "";
}
void vallow_options_set_value_dir(vallow_options* opt, const char* dir) {
  if (opt) opt->o.value_dir = dir ? dir : "";
}
void vallow_options_set_in_memory(vallow_options* opt, int on) {
  if (opt) opt->o.in_memory = on != 0;
}
void vallow_options_set_read_only(vallow_options* opt, int on) {
  if (opt) opt->o.read_only = on != 0;
}
void vallow_options_set_sync_writes(vallow_options* opt, int on) {
  if (opt) opt->o.sync_writes = on != 0;
}
// Taken by length, unlike the NUL-terminated directory strings, so zero bytes inside the key are
// kept.
void vallow_options_set_encryption_key(vallow_options* opt, const char* key, size_t len) {
  if (opt) opt->o.encryption_key = std::string(bytes(key, len));
}
void vallow_options_set_memtable_size(vallow_options* opt, int64_t n) {
  if (opt) opt->o.memtable_size = n;
}
void vallow_options_set_value_threshold(vallow_options* opt, int64_t n) {
  if (opt) opt->o.value_threshold = n;
}
void vallow_options_set_quiet(vallow_options* opt, int on) {
  if (opt) opt->o.quiet = on != 0;
}
// Replaces the earlier string; repeated calls do not add up.
void vallow_options_set_extra(vallow_options* opt, const char* options) {
  if (opt) opt->o.extra = options ? options : "";
}

// *db is written only on success, so on failure the caller's variable keeps its old value. The
// options stay with the caller, who destroys them.
vallow_code vallow_open(const vallow_options* opt, vallow_db** db, char** errmsg) {
  if (opt == nullptr || db == nullptr) return nullHandle(errmsg);
  auto r = vallow::Database::Open(opt->o);
  if (!r.ok()) return report(r.status(), errmsg);
  auto state = std::make_shared<DbState>();
  state->db = std::move(r).value();
  *db = new vallow_db{std::move(state)};
  return VALLOW_OK;
}

// Closes the database but not the handle, which still needs vallow_db_free. The IsClosed test
// gives a second close its own error instead of calling Close() again.
vallow_code vallow_close(vallow_db* db, char** errmsg) {
  if (db == nullptr) return nullHandle(errmsg);
  if (db->state->db->IsClosed()) return closedDb(errmsg);
  return report(db->state->db->Close(), errmsg);
}

// Drops one reference. The database itself is destroyed here only if no transaction, iterator or
// batch handle still holds the state.
void vallow_db_free(vallow_db* db) { delete db; }

vallow_code vallow_sync(vallow_db* db, char** errmsg) {
  if (db == nullptr) return nullHandle(errmsg);
  if (db->state->db->IsClosed()) return closedDb(errmsg);
  return report(db->state->db->Sync(), errmsg);
}

// There is no error channel: 0 stands for a null handle and a closed database alike.
uint64_t vallow_max_version(vallow_db* db) {
  if (db == nullptr || db->state->db->IsClosed()) return 0;
  return db->state->db->MaxVersion();
}

vallow_code vallow_txn_begin(vallow_db* db, int update, vallow_txn** txn, char** errmsg) {
  if (db == nullptr || txn == nullptr) return nullHandle(errmsg);
  if (db->state->db->IsClosed()) return closedDb(errmsg);
  auto state = std::make_shared<TxnState>();
  state->db = db->state;
  state->txn = db->state->db->NewTransaction(update != 0);
  *txn = new vallow_txn{std::move(state)};
  return VALLOW_OK;
}

namespace {

// The common checks of a transaction call: a handle, not ended, its
// database open.
vallow_code checkTxn(const vallow_txn* txn, char** errmsg) {
  // The order decides which error is seen: a committed transaction whose database was closed later
  // reports the discarded-transaction error, not the closed database.
  if (txn == nullptr) return nullHandle(errmsg);
  if (txn->state->ended) {
    return fail(VALLOW_FAILED_PRECONDITION, vallow::ErrDiscardedTxn.message(), errmsg);
  }
  if (txn->state->db->db->IsClosed()) return closedDb(errmsg);
  return VALLOW_OK;
}

// Shared by commit and discard, so both obey the same rules: a live transaction, an open database,
// no open iterators.
vallow_code endTxn(vallow_txn* txn, bool commit, char** errmsg) {
  if (vallow_code c = checkTxn(txn, errmsg); c != VALLOW_OK) return c;
  // Tested before `ended` is set, so a refused call changes nothing and can be repeated once the
  // iterators are freed.
  if (txn->state->openIterators > 0) {
    return fail(VALLOW_FAILED_PRECONDITION,
                "vallow: the transaction has open iterators; free them first", errmsg);
  }
  // Set before Commit() runs, so the outcome does not matter: after a failed commit, such as a
  // conflict reported as VALLOW_ABORTED, the handle accepts no further calls and the work needs a
  // new transaction.
  txn->state->ended = true;
  if (!commit) {
    txn->state->txn->Discard();
    return VALLOW_OK;
  }
  return report(txn->state->txn->Commit(), errmsg);
}

}  // namespace

vallow_code vallow_txn_get(vallow_txn* txn, const char* key, size_t key_len, char** value,
                           size_t* value_len, char** errmsg) {
  if (vallow_code c = checkTxn(txn, errmsg); c != VALLOW_OK) return c;
  if (value == nullptr || value_len == nullptr) return nullHandle(errmsg);
  auto r = txn->state->txn->Get(bytes(key, key_len));
  // On any failure, a missing key included, *value and *value_len stay as they were, so the caller
  // looks at the code first. On success the caller owns the copy and frees it with vallow_free.
  if (!r.ok()) return report(r.status(), errmsg);
  *value = copyString(*r);
  *value_len = r->size();
  return VALLOW_OK;
}

vallow_code vallow_txn_set(vallow_txn* txn, const char* key, size_t key_len, const char* value,
                           size_t value_len, char** errmsg) {
  if (vallow_code c = checkTxn(txn, errmsg); c != VALLOW_OK) return c;
  // An empty key is not caught in this layer; the engine refuses it and report() passes the error
  // on.
  return report(txn->state->txn->Set(bytes(key, key_len), bytes(value, value_len)), errmsg);
}

vallow_code vallow_txn_set_entry(vallow_txn* txn, const char* key, size_t key_len,
                                 const char* value, size_t value_len, uint8_t user_meta,
                                 uint64_t ttl_seconds, char** errmsg) {
  if (vallow_code c = checkTxn(txn, errmsg); c != VALLOW_OK) return c;
  return report(txn->state->txn->SetEntry(bytes(key, key_len), bytes(value, value_len), user_meta,
                                          ttl_seconds),
                errmsg);
}

vallow_code vallow_txn_delete(vallow_txn* txn, const char* key, size_t key_len, char** errmsg) {
  if (vallow_code c = checkTxn(txn, errmsg); c != VALLOW_OK) return c;
  return report(txn->state->txn->Delete(bytes(key, key_len)), errmsg);
}

vallow_code vallow_txn_commit(vallow_txn* txn, char** errmsg) { return endTxn(txn, true, errmsg); }

vallow_code vallow_txn_discard(vallow_txn* txn, char** errmsg) {
  return endTxn(txn, false, errmsg);
}

// Unlike commit and discard, this works with iterators open: they hold the TxnState, and the C++
// transaction lives until the last of them is freed.
void vallow_txn_free(vallow_txn* txn) { delete txn; }

// A null prefix becomes an empty one. *iter is written last, so it is set only when the iterator
// is ready for use.
vallow_code vallow_iter_create(vallow_txn* txn, const char* prefix, size_t prefix_len, int reverse,
                               int all_versions, vallow_iter** iter, char** errmsg) {
  if (vallow_code c = checkTxn(txn, errmsg); c != VALLOW_OK) return c;
  if (iter == nullptr) return nullHandle(errmsg);
  vallow::IterationOptions o;
  o.prefix = std::string(bytes(prefix, prefix_len));
  o.reverse = reverse != 0;
  o.all_versions = all_versions != 0;
  auto r = txn->state->txn->NewIterator(o);
  if (!r.ok()) return report(r.status(), errmsg);
  auto* it = new vallow_iter{txn->state, std::move(r).value()};
  // Pairs with the decrement in ~vallow_iter. Counting only after the handle exists means that a
  // NewIterator failure leaves the count alone.
  txn->state->openIterators++;
  // Positions the iterator at its start, so a caller can go straight to vallow_iter_valid without
  // a rewind or seek.
  it->it->Rewind();
  *iter = it;
  return VALLOW_OK;
}

void vallow_iter_rewind(vallow_iter* iter) {
  if (iter && iter->usable()) iter->it->Rewind();
}

void vallow_iter_seek(vallow_iter* iter, const char* key, size_t key_len) {
  if (iter && iter->usable()) iter->it->Seek(bytes(key, key_len));
}

// Goes through vallow_iter_valid, so moving past the end, on a null handle or after a close does
// nothing.
void vallow_iter_next(vallow_iter* iter) {
  if (vallow_iter_valid(iter)) iter->it->Next();
}

int vallow_iter_valid(const vallow_iter* iter) {
  return iter && iter->usable() && iter->it->Valid() ? 1 : 0;
}

// The pointer is borrowed from the iterator: it must not go to vallow_free. A NUL after the key is
// not promised, so the length has to come from key_len.
const char* vallow_iter_key(const vallow_iter* iter, size_t* key_len) {
  if (!vallow_iter_valid(iter)) {
    if (key_len) *key_len = 0;
    return nullptr;
  }
  std::string_view k = iter->it->Key();
  if (key_len) *key_len = k.size();
  return k.data();
}

uint64_t vallow_iter_version(const vallow_iter* iter) {
  return vallow_iter_valid(iter) ? iter->it->Version() : 0;
}

uint8_t vallow_iter_user_meta(const vallow_iter* iter) {
  return vallow_iter_valid(iter) ? iter->it->UserMeta() : 0;
}

uint64_t vallow_iter_expires_at(const vallow_iter* iter) {
  return vallow_iter_valid(iter) ? iter->it->ExpiresAt() : 0;
}

vallow_code vallow_iter_value(const vallow_iter* iter, char** value, size_t* value_len,
                              char** errmsg) {
  if (iter == nullptr || value == nullptr || value_len == nullptr) return nullHandle(errmsg);
  // A closed database ends up here too, because vallow_iter_valid is 0 for it.
  if (!vallow_iter_valid(iter)) {
    return fail(VALLOW_FAILED_PRECONDITION, "vallow: the iterator has no current key", errmsg);
  }
  auto r = iter->it->Value();
  if (!r.ok()) return report(r.status(), errmsg);
  *value = copyString(*r);
  *value_len = r->size();
  return VALLOW_OK;
}

// vallow_iter_valid answers 0 for several reasons. Calling this after a loop tells a closed
// database or an iteration error from a plain end of the keys.
vallow_code vallow_iter_status(const vallow_iter* iter, char** errmsg) {
  if (iter == nullptr) return nullHandle(errmsg);
  if (!iter->usable()) return closedDb(errmsg);
  return report(iter->it->status(), errmsg);
}

void vallow_iter_free(vallow_iter* iter) { delete iter; }

namespace {

// The batch counterpart of checkTxn, with the same order: null, used up, database closed.
vallow_code checkBatch(const vallow_batch* b, char** errmsg) {
  if (b == nullptr) return nullHandle(errmsg);
  if (b->flushed) return fail(VALLOW_FAILED_PRECONDITION, "vallow: the batch was flushed", errmsg);
  if (b->db->db->IsClosed()) return closedDb(errmsg);
  return VALLOW_OK;
}

}  // namespace

vallow_code vallow_batch_create(vallow_db* db, vallow_batch** batch, char** errmsg) {
  if (db == nullptr || batch == nullptr) return nullHandle(errmsg);
  if (db->state->db->IsClosed()) return closedDb(errmsg);
  auto r = db->state->db->NewBatch();
  if (!r.ok()) return report(r.status(), errmsg);
  *batch = new vallow_batch{db->state, std::move(r).value()};
  return VALLOW_OK;
}

vallow_code vallow_batch_set(vallow_batch* batch, const char* key, size_t key_len,
                             const char* value, size_t value_len, char** errmsg) {
  if (vallow_code c = checkBatch(batch, errmsg); c != VALLOW_OK) return c;
  return report(batch->batch->Set(bytes(key, key_len), bytes(value, value_len)), errmsg);
}

vallow_code vallow_batch_delete(vallow_batch* batch, const char* key, size_t key_len,
                                char** errmsg) {
  if (vallow_code c = checkBatch(batch, errmsg); c != VALLOW_OK) return c;
  return report(batch->batch->Delete(bytes(key, key_len)), errmsg);
}

vallow_code vallow_batch_flush(vallow_batch* batch, char** errmsg) {
  if (vallow_code c = checkBatch(batch, errmsg); c != VALLOW_OK) return c;
  // Set before Flush() runs, so a batch whose flush failed is used up as well and takes no more
  // writes.
  batch->flushed = true;
  return report(batch->batch->Flush(), errmsg);
}

void vallow_batch_free(vallow_batch* batch) { delete batch; }

vallow_code vallow_backup(vallow_db* db, const char* path, uint64_t since, uint64_t* version,
                          char** errmsg) {
  if (db == nullptr || path == nullptr) return nullHandle(errmsg);
  if (db->state->db->IsClosed()) return closedDb(errmsg);
  // An existing file at this path is emptied at once, before any backup data is written. The
  // process umask narrows mode 0666.
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    return fail(VALLOW_IO_ERROR, std::string("open ") + path + ": " + std::strerror(errno), errmsg);
  }
  auto r = db->state->db->Backup(fd, since);
  // Written data must reach the disk before the backup counts as made.
  Status done = r.ok() && ::fsync(fd) != 0
                    ? Status::IOError(std::string("fsync ") + path + ": " + std::strerror(errno))
                    : Status();
  // close() stands first in the condition so that it runs on every path. Its own error is kept
  // only if nothing failed before: after a failed fsync, `done` still holds the fsync error.
  if (::close(fd) != 0 && done.ok() && r.ok()) {
    done = Status::IOError(std::string("close ") + path + ": " + std::strerror(errno));
  }
  // The engine's error goes first, then fsync or close. *version is set only when all three steps
  // succeeded, and may be null if the caller does not need it.
  if (!r.ok()) return report(r.status(), errmsg);
  if (!done.ok()) return report(done, errmsg);
  if (version != nullptr) *version = *r;
  return VALLOW_OK;
}

vallow_code vallow_load(vallow_db* db, const char* path, int max_pending_writes, char** errmsg) {
  if (db == nullptr || path == nullptr) return nullHandle(errmsg);
  if (db->state->db->IsClosed()) return closedDb(errmsg);
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return fail(VALLOW_IO_ERROR, std::string("open ") + path + ": " + std::strerror(errno), errmsg);
  }
  // Zero or a negative number selects 256: 0 and -1 both become 256, while 16 stays 16.
  Status s = db->state->db->Load(fd, max_pending_writes > 0 ? max_pending_writes : 256);
  ::close(fd);  // read-only: nothing to lose
  return report(s, errmsg);
}

}  // extern "C"

/* The C interface of the vallow engine, for programs in C and for other
 * languages' foreign-function layers.
 *
 *   vallow_options* o = vallow_options_create();
 *   vallow_options_set_dir(o, "/tmp/db");
 *   vallow_db* db;
 *   char* err = NULL;
 *   if (vallow_open(o, &db, &err) != VALLOW_OK) { puts(err); vallow_free(err); }
 *   vallow_options_destroy(o);
 *   vallow_txn* txn;
 *   vallow_txn_begin(db, 1, &txn, &err);
 *   vallow_txn_set(txn, "k", 1, "v", 1, &err);
 *   vallow_txn_commit(txn, &err);
 *   vallow_txn_free(txn);
 *   vallow_close(db, &err);
 *   vallow_db_free(db);
 *
 * Errors: every call that can fail returns a vallow_code; VALLOW_OK (0) is
 * success. When `errmsg` is not NULL and the call fails, *errmsg receives a
 * NUL-terminated message that the caller frees with vallow_free; on success
 * *errmsg is left untouched. A NULL handle, a closed database, an ended
 * transaction or a transaction with open iterators is reported as an error
 * code, never a crash; using a handle after its free function is undefined.
 *
 * Ownership: each *_create / vallow_open / vallow_txn_begin /
 * vallow_iter_create result is owned by the caller and released by the
 * matching free (or destroy) function, in any order: a transaction keeps
 * its database's state alive and an iterator its transaction's, so freeing
 * the database before its transactions is safe (the database closes when
 * the last of them goes). Every buffer the library returns through a
 * `char**` (values, messages) is the caller's, freed with vallow_free.
 * Pointers returned through `const char**` are borrowed: valid until the
 * next call on the same handle.
 *
 * Thread safety: a vallow_db may be used from any thread. A transaction,
 * and the iterators made from it, are used by one thread at a time.
 */
#ifndef VALLOW_C_H_
#define VALLOW_C_H_

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum vallow_code {
  VALLOW_OK = 0,
  VALLOW_NOT_FOUND = 1,            /* the key (or file, record) does not exist */
  VALLOW_CORRUPTION = 2,           /* stored bytes fail a check */
  VALLOW_IO_ERROR = 3,             /* the operating system refused a call */
  VALLOW_INVALID_ARGUMENT = 4,     /* a NULL handle, an empty key, a bad option */
  VALLOW_ABORTED = 5,              /* a transaction conflict: retry */
  VALLOW_NOT_SUPPORTED = 6,        /* not available in this build or mode */
  VALLOW_FAILED_PRECONDITION = 7,  /* wrong state: closed, ended, read-only */
  VALLOW_CANCELLED = 8,
  VALLOW_INTERNAL = 9
} vallow_code;

typedef struct vallow_options vallow_options;
typedef struct vallow_db vallow_db;
typedef struct vallow_txn vallow_txn;
typedef struct vallow_iter vallow_iter;
typedef struct vallow_batch vallow_batch;

/* Frees a buffer returned by this library (NULL is ignored). */
void vallow_free(void* ptr);

/* ---- Options: zero values mean the engine's defaults. ---- */
vallow_options* vallow_options_create(void);
void vallow_options_destroy(vallow_options* opt);
void vallow_options_set_dir(vallow_options* opt, const char* dir);
void vallow_options_set_value_dir(vallow_options* opt, const char* dir);
void vallow_options_set_in_memory(vallow_options* opt, int on);
void vallow_options_set_read_only(vallow_options* opt, int on);
void vallow_options_set_sync_writes(vallow_options* opt, int on);
/* 16, 24 or 32 bytes; copied. */
void vallow_options_set_encryption_key(vallow_options* opt, const char* key, size_t len);
void vallow_options_set_memtable_size(vallow_options* opt, int64_t bytes);
void vallow_options_set_value_threshold(vallow_options* opt, int64_t bytes);
/* No log messages (else they go to standard error). */
void vallow_options_set_quiet(vallow_options* opt, int on);
/* Any other option as "key=value; key=value", applied last. */
void vallow_options_set_extra(vallow_options* opt, const char* options);

/* ---- Database ---- */

/* Opens (creating when needed) the database of `opt`; *db receives the
 * handle. `opt` may be destroyed right after. */
vallow_code vallow_open(const vallow_options* opt, vallow_db** db, char** errmsg);
/* Finishes queued writes, flushes and releases the files. A second close,
 * or any later call on the handle, fails with VALLOW_FAILED_PRECONDITION.
 * The handle stays valid until vallow_db_free. */
vallow_code vallow_close(vallow_db* db, char** errmsg);
/* Releases the handle; the database closes when no transaction of it is
 * left (any close error is dropped: call vallow_close to see it). */
void vallow_db_free(vallow_db* db);
/* Makes every committed write durable. */
vallow_code vallow_sync(vallow_db* db, char** errmsg);
/* The highest commit timestamp; 0 for a NULL or closed handle. */
uint64_t vallow_max_version(vallow_db* db);

/* ---- Transactions ---- */

/* A new transaction: `update` 0 for read-only. */
vallow_code vallow_txn_begin(vallow_db* db, int update, vallow_txn** txn, char** errmsg);
/* The value `txn` sees for the key, copied into *value (freed with
 * vallow_free; NUL-terminated after *value_len bytes for convenience).
 * VALLOW_NOT_FOUND when the key has no live value. */
vallow_code vallow_txn_get(vallow_txn* txn, const char* key, size_t key_len, char** value,
                           size_t* value_len, char** errmsg);
vallow_code vallow_txn_set(vallow_txn* txn, const char* key, size_t key_len, const char* value,
                           size_t value_len, char** errmsg);
/* As vallow_txn_set with one byte of user meta and a time to live in
 * seconds (0: never expires). */
vallow_code vallow_txn_set_entry(vallow_txn* txn, const char* key, size_t key_len,
                                 const char* value, size_t value_len, uint8_t user_meta,
                                 uint64_t ttl_seconds, char** errmsg);
vallow_code vallow_txn_delete(vallow_txn* txn, const char* key, size_t key_len, char** errmsg);
/* Applies the writes; VALLOW_ABORTED on a conflict. The transaction ends
 * (later calls fail) unless it has open iterators, which is an error. */
vallow_code vallow_txn_commit(vallow_txn* txn, char** errmsg);
/* Ends the transaction without committing; an error with open iterators. */
vallow_code vallow_txn_discard(vallow_txn* txn, char** errmsg);
/* Releases the handle (discarding what was not committed once its last
 * iterator is freed). */
void vallow_txn_free(vallow_txn* txn);

/* ---- Iterators over what a transaction sees ---- */

/* Keys beginning with `prefix` (prefix_len 0: all), descending when
 * `reverse`, every version when `all_versions`. Positioned at the first
 * key. */
vallow_code vallow_iter_create(vallow_txn* txn, const char* prefix, size_t prefix_len,
                               int reverse, int all_versions, vallow_iter** iter,
                               char** errmsg);
void vallow_iter_rewind(vallow_iter* iter);
void vallow_iter_seek(vallow_iter* iter, const char* key, size_t key_len);
/* Ignored unless valid. */
void vallow_iter_next(vallow_iter* iter);
/* 1 when there is a current key. */
int vallow_iter_valid(const vallow_iter* iter);
/* The current key, borrowed until the next move. REQUIRES: valid. */
const char* vallow_iter_key(const vallow_iter* iter, size_t* key_len);
uint64_t vallow_iter_version(const vallow_iter* iter);
uint8_t vallow_iter_user_meta(const vallow_iter* iter);
/* Unix seconds; 0 never expires. */
uint64_t vallow_iter_expires_at(const vallow_iter* iter);
/* A copy of the current value, freed with vallow_free. */
vallow_code vallow_iter_value(const vallow_iter* iter, char** value, size_t* value_len,
                              char** errmsg);
/* The error that stopped the iteration, or VALLOW_OK. */
vallow_code vallow_iter_status(const vallow_iter* iter, char** errmsg);
void vallow_iter_free(vallow_iter* iter);

/* ---- Write batches: many writes in large transactions, for throughput
 * (applied as each transaction fills, not atomically as a whole) ---- */
vallow_code vallow_batch_create(vallow_db* db, vallow_batch** batch, char** errmsg);
vallow_code vallow_batch_set(vallow_batch* batch, const char* key, size_t key_len,
                             const char* value, size_t value_len, char** errmsg);
vallow_code vallow_batch_delete(vallow_batch* batch, const char* key, size_t key_len,
                                char** errmsg);
/* Commits what is pending and waits; the batch is finished afterwards
 * (later calls fail with VALLOW_FAILED_PRECONDITION). */
vallow_code vallow_batch_flush(vallow_batch* batch, char** errmsg);
/* Releases the handle, cancelling what was not flushed. */
void vallow_batch_free(vallow_batch* batch);

/* ---- Backup and restore, in the format of `vallow backup` ---- */

/* Writes every version above `since` (0: all) to the file `path`, created
 * or truncated; *version (may be NULL) receives the `since` of the next,
 * incremental backup: the highest version written, or `since` when nothing
 * was. */
vallow_code vallow_backup(vallow_db* db, const char* path, uint64_t since, uint64_t* version,
                          char** errmsg);
/* Loads the backup file `path` into the database (no other writer may use
 * it meanwhile); `max_pending_writes` <= 0 takes 256. */
vallow_code vallow_load(vallow_db* db, const char* path, int max_pending_writes, char** errmsg);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* VALLOW_C_H_ */

/* The C interface end to end: open, write in a transaction (a value with
 * user meta and a time to live among them), read back, iterate, close.
 *
 *   build/examples/c_hello [directory]     (default: a fresh temporary one)
 */
#define _DEFAULT_SOURCE
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vallow/c.h"

/* Prints the failed call and its message, frees the message, exits. */
static void check(vallow_code code, char* err, const char* what) {
  if (code == VALLOW_OK) return;
  fprintf(stderr, "%s: code %d: %s\n", what, (int)code, err ? err : "");
  vallow_free(err);
  exit(1);
}

int main(int argc, char** argv) {
  char tmpl[] = "/tmp/vallow-c-hello-XXXXXX";
  const char* dir = argc > 1 ? argv[1] : mkdtemp(tmpl);
  if (dir == NULL) return 1;

  char* err = NULL;
  vallow_options* opt = vallow_options_create();
  vallow_options_set_dir(opt, dir);
  vallow_options_set_quiet(opt, 1);
  vallow_db* db = NULL;
  check(vallow_open(opt, &db, &err), err, "open");
  vallow_options_destroy(opt);

  vallow_txn* txn = NULL;
  check(vallow_txn_begin(db, 1, &txn, &err), err, "begin");
  check(vallow_txn_set(txn, "greeting", 8, "hello, world", 12, &err), err, "set");
  check(vallow_txn_set_entry(txn, "session", 7, "abc", 3, 0x2a, 3600, &err), err, "set_entry");
  check(vallow_txn_commit(txn, &err), err, "commit");
  vallow_txn_free(txn);

  check(vallow_txn_begin(db, 0, &txn, &err), err, "begin");
  char* value = NULL;
  size_t len = 0;
  check(vallow_txn_get(txn, "greeting", 8, &value, &len, &err), err, "get");
  printf("greeting = %.*s\n", (int)len, value);
  vallow_free(value);
  if (vallow_txn_get(txn, "absent", 6, &value, &len, &err) != VALLOW_NOT_FOUND) return 1;
  printf("absent: %s\n", err);
  vallow_free(err);
  err = NULL;

  vallow_iter* it = NULL;
  check(vallow_iter_create(txn, NULL, 0, 0, 0, &it, &err), err, "iter");
  for (; vallow_iter_valid(it); vallow_iter_next(it)) {
    size_t klen = 0;
    const char* key = vallow_iter_key(it, &klen);
    printf("key %.*s version %llu meta 0x%02x expires %s\n", (int)klen, key,
           (unsigned long long)vallow_iter_version(it), vallow_iter_user_meta(it),
           vallow_iter_expires_at(it) ? "later" : "never");
  }
  check(vallow_iter_status(it, &err), err, "iter status");
  vallow_iter_free(it);
  vallow_txn_free(txn);

  check(vallow_close(db, &err), err, "close");
  vallow_db_free(db);
  return 0;
}

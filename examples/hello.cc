// The smallest vallow program: open a database, write in a transaction, read
// the value back, close.
//
//   build/examples/hello [directory]     (default: a fresh temporary one)

#include <cstdio>
#include <cstdlib>
#include <string>

#include "vallow/vallow.h"

// Runs open, write, read and close in order, stopping at the first failure with its message on
// standard error and exit code 1; exit code 0 also requires the value read back to match the one
// written.
int main(int argc, char** argv) {
  std::string dir;
  if (argc > 1) {
    dir = argv[1];
  } else {
    char tmpl[] = "/tmp/vallow-hello-XXXXXX";
    // mkdtemp replaces the XXXXXX in place, so the template must be a writable array.
    if (mkdtemp(tmpl) == nullptr) return 1;
    dir = tmpl;
  }

  vallow::DatabaseOptions opt;
  opt.dir = dir;
  opt.quiet = true;
  auto db = vallow::Database::Open(opt);
  if (!db.ok()) {
    std::fprintf(stderr, "open: %s\n", db.status().message().c_str());
    return 1;
  }

  // Update commits only if the lambda returns ok, so s reports a failed Set or a failed commit.
  vallow::Status s =
      (*db)->Update([](vallow::Transaction& txn) { return txn.Set("greeting", "hello, world"); });
  if (!s.ok()) {
    std::fprintf(stderr, "update: %s\n", s.message().c_str());
    return 1;
  }

  std::string value;
  s = (*db)->View([&value](vallow::Transaction& txn) -> vallow::Status {
    auto v = txn.Get("greeting");
    if (!v.ok()) return v.status();
    value = *v;
    return vallow::Status();
  });
  if (!s.ok()) {
    std::fprintf(stderr, "view: %s\n", s.message().c_str());
    return 1;
  }
  std::printf("greeting = %s\n", value.c_str());

  // Closed explicitly because the destructor would drop the error.
  s = (*db)->Close();
  if (!s.ok()) {
    std::fprintf(stderr, "close: %s\n", s.message().c_str());
    return 1;
  }
  return value == "hello, world" ? 0 : 1;
}

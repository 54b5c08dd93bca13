// Fuzzes the log-file reader: arbitrary bytes as a log file must iterate to
// a plausible valid end, delivering entries in ascending, non-overlapping
// records inside the file, each of which re-encodes to a record that reads
// back to the same fields (log_record_testutil.h says why not the same
// bytes).
//
// Input: byte 0 bit 0 selects an encrypted file (data key 1 of a fixed
// registry); the rest is the file from offset 0, with its key id forced.
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "log_record_testutil.h"

namespace {

struct Env {
  std::string dir;
  std::unique_ptr<vallow::KeyRegistry> registry;
};

Env& TheEnv() {
  static Env env = [] {
    char tmpl[] = "/tmp/vallow_fuzz_log_XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    Env e{tmpl, vallow::logtest::FixedRegistry(tmpl)};
    if (e.registry == nullptr) std::abort();
    return e;
  }();
  return env;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  Env& env = TheEnv();
  const std::string file =
      vallow::logtest::FileOfInput(std::string_view(reinterpret_cast<const char*>(data), size));
  std::string problem = vallow::logtest::CheckLogRecords(
      env.registry.get(), file, env.dir + "/00001.mem", env.dir + "/00002.mem");
  if (!problem.empty()) {
    std::fprintf(stderr, "log record property broken: %s\n", problem.c_str());
    std::abort();
  }
  return 0;
}

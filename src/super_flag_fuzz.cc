// Fuzzes option strings: arbitrary text as a super-flag string, read through
// every typed getter and applied to default options, gives values or clean
// errors, never a crash. A string that parses prints a text that parses back
// to the same flag, and options that accept a string accept their own
// generated string and come back unchanged.
//
// Input: the option string.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "options.h"
#include "z/flags.h"

namespace {

void Require(bool b) {
  if (!b) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto f = vallow::z::SuperFlag::NewSuperFlag(text);
  if (f.ok()) {
    auto again = vallow::z::SuperFlag::NewSuperFlag(f->String());
    Require(again.ok() && again->String() == f->String());
    // Every getter on every key; the results only need to be clean.
    for (std::string_view key : {"a", "numversionstokeep", "compression", "dir", "x-y"}) {
      (void)f->GetBool(key).ok();
      (void)f->GetInt64(key).ok();
      (void)f->GetUint64(key).ok();
      (void)f->GetUint32(key).ok();
      (void)f->GetFloat64(key).ok();
      (void)f->GetDuration(key).ok();
      (void)f->GetPath(key).ok();
    }
  }

  static const vallow::Options defaults = vallow::DefaultOptions("/tmp/fuzz_super_flag");
  auto opt = defaults.FromSuperFlag(text);
  if (!opt.ok()) return 0;
  auto round = opt->FromSuperFlag(vallow::generateSuperFlag(*opt));
  Require(round.ok() && vallow::generateSuperFlag(*round) == vallow::generateSuperFlag(*opt));
  (void)vallow::parseCompression(text).ok();
  return 0;
}

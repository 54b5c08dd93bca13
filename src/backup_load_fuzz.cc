// Fuzzes loading a backup: arbitrary bytes fed to DB::Load give a clean
// error that says at which byte offset reading failed, or a load after which
// every version the input holds is below the next transaction timestamp.
// Never a crash, never an allocation the input does not pay for.
//
// Input: the backup's bytes, loaded into a fresh in-memory database.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "backup_load.h"
#include "db.h"
#include "oracle.h"
#include "pb/vallowpb4.pb.h"
#include "y/coding.h"

namespace {

// Ends the run with the broken property and, when there is one, the status.
void Require(bool b, const char* what, const vallow::Status& s = vallow::Status()) {
  if (b) return;
  std::fprintf(stderr, "broken: %s (%s)\n", what, s.message().c_str());
  std::abort();
}

// The highest version of a well-formed backup, read independently of Load;
// false when the framing is broken.
bool MaxVersion(std::string_view in, uint64_t* max) {
  *max = 0;
  while (!in.empty()) {
    if (in.size() < 8) return false;
    uint64_t len = vallow::y::GetLittleEndian64(in.data());
    in.remove_prefix(8);
    if (len > in.size()) return false;
    vallowpb4::KVList list;
    if (!list.ParseFromArray(in.data(), static_cast<int>(len))) return false;
    for (const vallowpb4::KV& kv : list.kv()) *max = std::max(*max, kv.version());
    in.remove_prefix(len);
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto opened = vallow::DB::Open(vallow::DefaultOptions("")
                                     .WithInMemory(true)
                                     .WithMemTableSize(1 << 20)
                                     .WithValueThreshold(1 << 10)
                                     .WithLogger(nullptr));
  Require(opened.ok(), "open", opened.status());
  std::unique_ptr<vallow::DB> db = std::move(*opened);
  vallow::StringReader r(in);
  vallow::Status s = db->Load(&r, 4);
  uint64_t max = 0;
  const bool framed = MaxVersion(in, &max);
  if (s.ok()) {
    Require(framed, "a load succeeded on broken framing");
    Require(db->orc()->nextTs() > max, "the next timestamp passes every version");
  } else {
    Require(s.message().find("offset") != std::string::npos, "the error gives an offset", s);
  }
  vallow::Status closed = db->Close();
  Require(closed.ok(), "close", closed);
  return 0;
}

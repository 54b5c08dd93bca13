// Fuzzes the log-file reader: arbitrary bytes as a log file must iterate to
// a plausible valid end, and every entry delivered must be exactly the
// record stored at its pointer (never a wrong entry taken as good).
//
// Input: byte 0 bit 0 selects an encrypted file (data key 1 of a fixed
// registry); the rest is the file from offset 0, with its key id forced.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "key_registry.h"
#include "log_file.h"
#include "meta.h"
#include "y/checksum.h"
#include "y/coding.h"

namespace {

using vallow::Entry;
using vallow::KeyRegistry;
using vallow::Status;

// A registry holding data key 1 with fixed bytes, and no master key.
KeyRegistry* FixedRegistry(const std::string& dir) {
  vallow::KeyRegistryOptions o;
  o.Dir = dir;
  KeyRegistry empty(o);
  if (!vallow::WriteKeyRegistry(empty, o).ok()) std::abort();
  std::string path = dir + "/KEYREGISTRY";
  FILE* f = std::fopen(path.c_str(), "rb");
  char head[28];
  if (f == nullptr || std::fread(head, 1, sizeof(head), f) != sizeof(head)) std::abort();
  std::fclose(f);
  vallowpb4::DataKey dk;
  dk.set_key_id(1);
  dk.set_data(std::string(32, '\x2a'));
  dk.set_iv(std::string(16, '\0'));
  dk.set_created_at(1);
  std::string payload = dk.SerializeAsString();
  std::string contents(head, sizeof(head));
  char rec[8];
  vallow::y::PutBigEndian32(rec, static_cast<uint32_t>(payload.size()));
  vallow::y::PutBigEndian32(rec + 4, vallow::y::Crc32c(payload));
  contents.append(rec, 8).append(payload);
  o.InMemory = true;
  auto* reg = new KeyRegistry(o);
  if (!reg->readKeyRegistry(contents).ok()) std::abort();
  return reg;
}

struct Env {
  std::string dir;
  KeyRegistry* registry;
};

Env& TheEnv() {
  static Env env = [] {
    char tmpl[] = "/tmp/vallow_fuzz_log_XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    Env e{tmpl, nullptr};
    e.registry = FixedRegistry(e.dir);
    return e;
  }();
  return env;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  Env& env = TheEnv();
  const bool encrypted = data[0] & 1;
  std::string file(reinterpret_cast<const char*>(data + 1), size - 1);
  if (file.size() < vallow::vlogHeaderSize) file.resize(vallow::vlogHeaderSize, '\0');
  vallow::y::PutBigEndian64(file.data(), encrypted ? 1 : 0);

  const std::string path = env.dir + "/00001.mem";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  if (fd < 0 || ::write(fd, file.data(), file.size()) != static_cast<ssize_t>(file.size())) {
    std::abort();
  }
  ::close(fd);

  vallow::LogFile lf(1, env.registry, false);
  Status s = lf.open(path, O_RDWR, 0).status();
  if (!s.ok()) std::abort();  // a file of at least 20 bytes with a known key opens
  uint32_t last_end = vallow::vlogHeaderSize;
  std::string buf;
  auto end = lf.iterate(false, 0, [&](const Entry& e, const vallow::ValuePointer& vp) {
    if (e.Key.empty() || (e.meta & vallow::bitFinTxn)) std::abort();
    if (vp.Offset < last_end || vp.Offset + vp.Len > file.size()) std::abort();
    last_end = vp.Offset + vp.Len;
    // Re-encoding the delivered entry at its offset gives the stored bytes.
    buf.clear();
    auto n = lf.encodeEntry(&buf, e, vp.Offset);
    if (!n.ok() || *n != vp.Len || buf != file.substr(vp.Offset, vp.Len)) std::abort();
    return Status();
  });
  if (!end.ok()) std::abort();
  if (*end < vallow::vlogHeaderSize || *end > file.size() || *end < last_end) std::abort();
  lf.Close(-1);
  return 0;
}

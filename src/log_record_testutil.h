// The property that log-file reading must keep for any bytes on disk, shared
// by the log-record fuzz target and the test that replays its seeds.
//
// For arbitrary file bytes, iterate() ends at a plausible valid end and
// delivers entries whose pointers ascend without overlap and lie inside the
// file. Every delivered entry re-encodes (encodeEntry at its offset) to a
// record no longer than the stored one that reads back to the same fields.
// The stored bytes themselves need not be the canonical encoding: a varint
// with redundant continuation bytes is read as its value, and the checksum
// covers the bytes as stored.
//
// Header-only so that the fuzz target, which links only the engine, can use
// it. Not thread-safe: one check at a time per scratch path.
#ifndef VALLOW_LOG_RECORD_TESTUTIL_H_
#define VALLOW_LOG_RECORD_TESTUTIL_H_

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "key_registry.h"
#include "log_file.h"
#include "meta.h"
#include "y/checksum.h"
#include "y/coding.h"

namespace vallow::logtest {

// A registry (in memory) holding data key 1, 32 bytes of 0x2a, and no master
// key; `dir` receives a KEYREGISTRY file used to build it. Null on failure.
inline std::unique_ptr<KeyRegistry> FixedRegistry(const std::string& dir) {
  KeyRegistryOptions o;
  o.Dir = dir;
  KeyRegistry empty(o);
  if (!WriteKeyRegistry(empty, o).ok()) return nullptr;
  std::FILE* f = std::fopen((dir + "/KEYREGISTRY").c_str(), "rb");
  char head[28];  // IV and sanity text
  bool read = f != nullptr && std::fread(head, 1, sizeof(head), f) == sizeof(head);
  if (f != nullptr) std::fclose(f);
  if (!read) return nullptr;
  vallowpb4::DataKey dk;
  dk.set_key_id(1);
  dk.set_data(std::string(32, '\x2a'));
  dk.set_iv(std::string(16, '\0'));
  dk.set_created_at(1);
  std::string payload = dk.SerializeAsString();
  std::string contents(head, sizeof(head));
  char rec[8];
  y::PutBigEndian32(rec, static_cast<uint32_t>(payload.size()));
  y::PutBigEndian32(rec + 4, y::Crc32c(payload));
  contents.append(rec, 8).append(payload);
  o.InMemory = true;
  auto reg = std::make_unique<KeyRegistry>(o);
  if (!reg->readKeyRegistry(contents).ok()) return nullptr;
  return reg;
}

// The log file a fuzz input stands for: byte 0 bit 0 selects encryption
// under data key 1; the rest is the file from offset 0, at least a header
// long, with its key id forced.
inline std::string FileOfInput(std::string_view input) {
  std::string file(input.empty() ? std::string_view() : input.substr(1));
  if (file.size() < vlogHeaderSize) file.resize(vlogHeaderSize, '\0');
  y::PutBigEndian64(file.data(), !input.empty() && (input[0] & 1) ? 1 : 0);
  return file;
}

inline bool WriteWhole(const std::string& path, const std::string& bytes) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  return ::close(fd) == 0 && ok;
}

// Checks the property for the log file `file` (as made by FileOfInput),
// using `path` and `scratch` as file names. Returns "" when it holds, else
// what failed. `delivered` (may be null) receives the number of entries.
inline std::string CheckLogRecords(KeyRegistry* registry, const std::string& file,
                                   const std::string& path, const std::string& scratch,
                                   int* delivered = nullptr) {
  if (!WriteWhole(path, file)) return "cannot write " + path;
  LogFile lf(1, registry, false);
  // A file of at least a header with a known key always opens.
  if (Status s = lf.open(path, O_RDWR, 0).status(); !s.ok()) return "open: " + s.ToString();

  struct Got {
    Entry e;
    uint32_t offset, len;
  };
  std::vector<Got> got;
  std::string problem;
  // The canonical re-encodings, each at its entry's offset, behind the
  // same file header (key id and base IV).
  std::string canon(file.size(), '\0');
  std::copy_n(file.data(), vlogHeaderSize, canon.data());
  uint32_t last_end = vlogHeaderSize;
  std::string buf;
  auto end = lf.iterate(false, 0, [&](const Entry& e, const ValuePointer& vp) {
    if (!problem.empty()) return Status();
    if (e.Key.empty() || (e.meta & bitFinTxn)) {
      problem = "delivered an empty key or a transaction marker";
    } else if (vp.Offset < last_end) {
      problem = fmt::format("offset {} before the previous end {}", vp.Offset, last_end);
    } else if (uint64_t{vp.Offset} + vp.Len > file.size()) {
      problem = fmt::format("record [{}, +{}) past the file's {} bytes", vp.Offset, vp.Len,
                            file.size());
    }
    if (!problem.empty()) return Status();
    last_end = vp.Offset + vp.Len;
    buf.clear();
    auto n = lf.encodeEntry(&buf, e, vp.Offset);
    if (!n.ok()) {
      problem = "re-encoding failed: " + n.status().ToString();
    } else if (*n > vp.Len) {
      problem = fmt::format("re-encoding of {} bytes is longer than the stored {}", *n, vp.Len);
    } else {
      std::copy(buf.begin(), buf.end(), canon.begin() + vp.Offset);
      got.push_back({e, vp.Offset, *n});
    }
    return Status();
  });
  if (!end.ok()) problem = "iterate failed: " + end.status().ToString();
  if (problem.empty() && (*end < vlogHeaderSize || *end > file.size() || *end < last_end)) {
    problem = fmt::format("implausible valid end {} (file {}, last record end {})", *end,
                          file.size(), last_end);
  }
  if (!lf.Close(-1).ok() && problem.empty()) problem = "close failed";
  if (!problem.empty()) return problem;
  if (delivered != nullptr) *delivered = static_cast<int>(got.size());
  if (got.empty()) return "";

  // The re-encoded records read back to the same fields.
  if (!WriteWhole(scratch, canon)) return "cannot write " + scratch;
  LogFile again(1, registry, false);
  if (Status s = again.open(scratch, O_RDWR, 0).status(); !s.ok()) return "reopen: " + s.ToString();
  for (const Got& g : got) {
    Entry e;
    uint32_t len = 0;
    Status s = again.readEntry(g.offset, &e, &len);
    if (!s.ok()) {
      problem = fmt::format("re-encoded record at {} does not read: {}", g.offset, s.ToString());
    } else if (len != g.len || e.Key != g.e.Key || e.Value != g.e.Value || e.meta != g.e.meta ||
               e.UserMeta != g.e.UserMeta || e.ExpiresAt != g.e.ExpiresAt) {
      problem = fmt::format("re-encoded record at {} reads back different fields", g.offset);
    }
    if (!problem.empty()) break;
  }
  if (!again.Close(-1).ok() && problem.empty()) problem = "close failed";
  return problem;
}

}  // namespace vallow::logtest

#endif  // VALLOW_LOG_RECORD_TESTUTIL_H_

// Fuzzes manifest replay: arbitrary bytes as a "MANIFEST" give a clean error
// or a manifest that is consistent, that replays the same from its valid
// prefix alone (what a writable open keeps after cutting a torn tail), and
// that survives a rewrite into one snapshot record. Never a crash.
//
// Input: the file's bytes, replayed with external magic 0.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "manifest.h"
#include "y/checksum.h"
#include "y/coding.h"

namespace {

void Require(bool b) {
  if (!b) std::abort();
}

// Tables with their levels, key ids and compression.
bool SameTables(const vallow::Manifest& a, const vallow::Manifest& b) {
  if (a.Tables.size() != b.Tables.size()) return false;
  for (const auto& [id, tm] : a.Tables) {
    auto it = b.Tables.find(id);
    if (it == b.Tables.end() || it->second.Level != tm.Level || it->second.KeyID != tm.KeyID ||
        it->second.Compression != tm.Compression) {
      return false;
    }
  }
  return true;
}

void CheckConsistent(const vallow::Manifest& m) {
  size_t n = 0;
  for (size_t l = 0; l < m.Levels.size(); l++) {
    for (uint64_t id : m.Levels[l].Tables) {
      auto it = m.Tables.find(id);
      Require(it != m.Tables.end() && it->second.Level == l && id < vallow::kMaxTableID);
      n++;
    }
  }
  Require(n == m.Tables.size());
  Require(m.Creations - m.Deletions == static_cast<int64_t>(m.Tables.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view contents(reinterpret_cast<const char*>(data), size);
  auto r = vallow::ReplayManifest(contents, 0);
  if (!r.ok()) return 0;
  const vallow::Manifest& m = r->manifest;
  CheckConsistent(m);
  Require(r->truncOffset >= 8 && static_cast<size_t>(r->truncOffset) <= size);

  auto prefix = vallow::ReplayManifest(contents.substr(0, r->truncOffset), 0);
  Require(prefix.ok() && prefix->truncOffset == r->truncOffset && SameTables(prefix->manifest, m));

  // The snapshot a rewrite writes: header and one record of asChanges().
  vallowpb4::ManifestChangeSet cs;
  for (const auto& c : m.asChanges()) *cs.add_changes() = c;
  std::string payload = cs.SerializeAsString();
  std::string snap(contents.substr(0, 8));
  char h[8];
  vallow::y::PutBigEndian32(h, static_cast<uint32_t>(payload.size()));
  vallow::y::PutBigEndian32(h + 4, vallow::y::Crc32c(payload));
  snap.append(h, 8).append(payload);
  auto again = vallow::ReplayManifest(snap, 0);
  Require(again.ok() && SameTables(again->manifest, m) && again->manifest.Deletions == 0);
  Require(SameTables(m.clone(), m));
  return 0;
}

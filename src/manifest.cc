#include "manifest.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <utility>

#include "options.h"
#include "y/checksum.h"
#include "y/coding.h"
#include "y/error.h"

namespace vallow {

const Status errBadMagic = Status::Sentinel(Code::kCorruption, "manifest has bad magic");
const Status errBadChecksum = Status::Sentinel(Code::kCorruption, "manifest has checksum mismatch");

namespace {

constexpr size_t kHeaderSize = 8;        // magic, external magic, version
constexpr size_t kRecordHeaderSize = 8;  // length, crc

std::string JoinPath(const std::string& dir, std::string_view name) {
  std::string p = dir;
  if (!p.empty() && p.back() != '/') p.push_back('/');
  p.append(name);
  return p;
}

std::string Header(uint16_t extMagic) {
  char h[kHeaderSize];
  std::memcpy(h, magicText.data(), 4);
  y::PutBigEndian16(h + 4, extMagic);
  y::PutBigEndian16(h + 6, vallowMagicVersion);
  return std::string(h, sizeof(h));
}

// Appends one record (length, CRC-32C, payload) to `buf`.
void AppendRecord(std::string* buf, std::string_view payload) {
  char h[kRecordHeaderSize];
  y::PutBigEndian32(h, static_cast<uint32_t>(payload.size()));
  y::PutBigEndian32(h + 4, y::Crc32c(payload));
  buf->append(h, sizeof(h));
  buf->append(payload);
}

Status Marshal(const std::vector<vallowpb4::ManifestChange>& changes, std::string* out) {
  vallowpb4::ManifestChangeSet cs;
  cs.mutable_changes()->Reserve(static_cast<int>(changes.size()));
  for (const auto& c : changes) *cs.add_changes() = c;
  if (!cs.SerializeToString(out)) return Status::Internal("proto: marshal of a change set failed");
  return Status();
}

// Writes all of `data` at the file's current offset, retrying short writes.
Status WriteAll(const y::File& f, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(f.fd(), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("write", f.name(), errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Status();
}

Status Sync(const y::File& f) {
  if (::fdatasync(f.fd()) != 0) return ErrnoError("fdatasync", f.name(), errno);
  return Status();
}

// Makes the entries of `dir` durable (here: the rename of the rewrite).
Status syncManifestDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    return y::Wrapf(ErrnoError("open", dir, errno), "While opening directory: {}.", dir);
  if (::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    return y::Wrapf(ErrnoError("fsync", dir, err), "While syncing directory: {}.", dir);
  }
  if (::close(fd) != 0) {
    return y::Wrapf(ErrnoError("close", dir, errno), "While closing directory: {}.", dir);
  }
  return Status();
}

// helpRewrite, telling the caller whether the rename happened: after it,
// dir/"MANIFEST" is the new file even when a later step failed.
Result<RewriteResult> RewriteTracked(const std::string& dir, const Manifest& m, uint16_t extMagic,
                                     bool* renamed) {
  *renamed = false;
  const std::string rewritePath = JoinPath(dir, ManifestRewriteFilename);
  auto f = y::OpenTruncFile(rewritePath, /*sync=*/false);
  if (!f.ok()) return f.status();
  y::File fp = std::move(f).value();

  std::string payload;
  VALLOW_RETURN_IF_ERROR(Marshal(m.asChanges(), &payload));
  std::string buf = Header(extMagic);
  AppendRecord(&buf, payload);
  // The descriptor closes itself on every error return.
  VALLOW_RETURN_IF_ERROR(WriteAll(fp, buf));
  VALLOW_RETURN_IF_ERROR(Sync(fp));

  const std::string path = JoinPath(dir, ManifestFilename);
  if (::rename(rewritePath.c_str(), path.c_str()) != 0) {
    return ErrnoError("rename", rewritePath, errno);
  }
  *renamed = true;
  // The descriptor now names dir/"MANIFEST" and sits at its end: it is the
  // file to append to, with no reopen that could fail.
  fp = y::File(fp.Release(), path);
  VALLOW_RETURN_IF_ERROR(syncManifestDir(dir));
  RewriteResult r;
  r.file = std::move(fp);
  r.netCreations = static_cast<int64_t>(m.Tables.size());
  return r;
}

// Undoes applyManifestChange() of `change` on `m` (which succeeded), with
// `before` the table's record before a DELETE.
void Revert(Manifest* m, const vallowpb4::ManifestChange& change, const TableManifest& before) {
  if (change.op() == vallowpb4::ManifestChange::CREATE) {
    auto it = m->Tables.find(change.id());
    m->Levels[it->second.Level].Tables.erase(change.id());
    m->Tables.erase(it);
    m->Creations--;
  } else {
    m->Tables[change.id()] = before;
    m->Levels[before.Level].Tables.insert(change.id());
    m->Deletions--;
  }
}

}  // namespace

// ---- Manifest ----

Manifest createManifest() { return Manifest(); }

std::vector<vallowpb4::ManifestChange> Manifest::asChanges() const {
  std::vector<vallowpb4::ManifestChange> changes;
  changes.reserve(Tables.size());
  for (const auto& [id, tm] : Tables) {
    changes.push_back(newCreateChange(id, tm.Level, tm.KeyID, tm.Compression));
  }
  return changes;
}

Manifest Manifest::clone() const {
  Manifest m;
  for (const auto& c : asChanges()) {
    // The changes come from a consistent manifest: each id once, each level
    // in range.
    y::Check(applyManifestChange(&m, c));
  }
  return m;
}

std::string Manifest::ToString() const {
  std::string s = "{Levels:[";
  for (size_t i = 0; i < Levels.size(); i++) {
    if (i > 0) s += ' ';
    s += '[';
    bool first = true;
    for (uint64_t id : Levels[i].Tables) {
      if (!first) s += ' ';
      first = false;
      s += std::to_string(id);
    }
    s += ']';
  }
  s += fmt::format("] Tables:{} Creations:{} Deletions:{}}}", Tables.size(), Creations, Deletions);
  return s;
}

vallowpb4::ManifestChange newCreateChange(uint64_t id, int level, uint64_t keyID,
                                          options::CompressionType compression) {
  vallowpb4::ManifestChange c;
  c.set_id(id);
  c.set_op(vallowpb4::ManifestChange::CREATE);
  c.set_level(static_cast<uint32_t>(level));
  c.set_key_id(keyID);
  c.set_encryption_algo(vallowpb4::aes);
  c.set_compression(static_cast<uint32_t>(compression));
  return c;
}

vallowpb4::ManifestChange newDeleteChange(uint64_t id) {
  vallowpb4::ManifestChange c;
  c.set_id(id);
  c.set_op(vallowpb4::ManifestChange::DELETE);
  return c;
}

Status applyManifestChange(Manifest* m, const vallowpb4::ManifestChange& change) {
  switch (change.op()) {
    case vallowpb4::ManifestChange::CREATE: {
      const uint64_t id = change.id();
      if (m->Tables.count(id) != 0) {
        return Status::Corruption(fmt::format("MANIFEST invalid, table {} exists", id));
      }
      if (id >= kMaxTableID) {
        return Status::Corruption(
            fmt::format("MANIFEST invalid, table id {} does not fit in 32 bits", id));
      }
      if (change.level() > kMaxManifestLevel) {
        return Status::Corruption(
            fmt::format("MANIFEST invalid, table {} at level {}: levels go up to {}", id,
                        change.level(), kMaxManifestLevel));
      }
      TableManifest tm;
      tm.Level = static_cast<uint8_t>(change.level());
      tm.KeyID = change.key_id();
      tm.Compression = static_cast<options::CompressionType>(change.compression());
      m->Tables.emplace(id, tm);
      if (m->Levels.size() <= tm.Level) m->Levels.resize(tm.Level + 1);
      m->Levels[tm.Level].Tables.insert(id);
      m->Creations++;
      return Status();
    }
    case vallowpb4::ManifestChange::DELETE: {
      auto it = m->Tables.find(change.id());
      if (it == m->Tables.end()) {
        return Status::Corruption(
            fmt::format("MANIFEST removes non-existing table {}", change.id()));
      }
      m->Levels[it->second.Level].Tables.erase(change.id());
      m->Tables.erase(it);
      m->Deletions++;
      return Status();
    }
    default:
      return Status::Corruption("MANIFEST file has invalid manifestChange op");
  }
}

Status applyChangeSet(Manifest* m, const vallowpb4::ManifestChangeSet& cs) {
  for (const auto& c : cs.changes()) VALLOW_RETURN_IF_ERROR(applyManifestChange(m, c));
  return Status();
}

// ---- Replay ----

Result<ReplayResult> ReplayManifest(std::string_view contents, uint16_t extMagic) {
  if (contents.size() < kHeaderSize || contents.substr(0, 4) != magicText) return errBadMagic;
  const uint16_t fileExtMagic = y::GetBigEndian16(contents.data() + 4);
  const uint16_t version = y::GetBigEndian16(contents.data() + 6);
  if (version != vallowMagicVersion) {
    return Status::NotSupported(fmt::format(
        "manifest has unsupported version: {} (we support {}).\n"
        "Please see the vallow README, section \"Upgrading a database\", for how to move the "
        "data to this version.",
        version, vallowMagicVersion));
  }
  if (fileExtMagic != extMagic) {
    return Status::InvalidArgument(
        fmt::format("Cannot open DB because the external magic number doesn't match. Expected: "
                    "{}, version present in manifest: {}\n",
                    extMagic, fileExtMagic));
  }

  const size_t fileSize = contents.size();
  ReplayResult r;
  size_t pos = kHeaderSize;
  for (;;) {
    const size_t offset = pos;
    r.truncOffset = static_cast<int64_t>(offset);
    if (fileSize - pos < kRecordHeaderSize) break;  // the end, or a torn length
    const uint32_t len = y::GetBigEndian32(contents.data() + pos);
    const uint32_t crc = y::GetBigEndian32(contents.data() + pos + 4);
    if (len > fileSize) {
      return Status::Corruption(fmt::format(
          "Buffer length: {} greater than file size: {}. Manifest file might be corrupted", len,
          fileSize));
    }
    pos += kRecordHeaderSize;
    if (fileSize - pos < len) break;  // a torn record
    std::string_view payload = contents.substr(pos, len);
    pos += len;
    if (y::Crc32c(payload) != crc) return errBadChecksum;
    vallowpb4::ManifestChangeSet cs;
    // len <= fileSize, and a manifest past 2 GiB would have failed earlier
    // checks long before; still, never hand a wrapped size to the parser.
    if (len > static_cast<uint32_t>(INT_MAX) ||
        !cs.ParseFromArray(payload.data(), static_cast<int>(len))) {
      return Status::Corruption(
          fmt::format("manifest record at offset {} does not parse as a change set", offset));
    }
    VALLOW_RETURN_IF_ERROR(applyChangeSet(&r.manifest, cs));
  }
  return r;
}

Result<ReplayResult> ReplayManifestFile(const y::File& fp, uint16_t extMagic) {
  std::string contents;
  char buf[4096];
  off_t off = 0;
  for (;;) {
    ssize_t n = ::pread(fp.fd(), buf, sizeof(buf), off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return y::Wrapf(ErrnoError("read", fp.name(), errno), "while replaying manifest {}",
                      fp.name());
    }
    if (n == 0) break;
    contents.append(buf, static_cast<size_t>(n));
    off += n;
  }
  auto r = ReplayManifest(contents, extMagic);
  if (!r.ok()) return y::Wrapf(r.status(), "while replaying manifest {}", fp.name());
  return r;
}

// ---- Opening and rewriting ----

Result<RewriteResult> helpRewrite(const std::string& dir, const Manifest& m, uint16_t extMagic) {
  bool renamed = false;
  return RewriteTracked(dir, m, extMagic, &renamed);
}

Result<OpenedManifest> openOrCreateManifestFile(const Options& opt) {
  if (opt.InMemory) {
    OpenedManifest o;
    o.file = ManifestFile::InMemory();
    return o;
  }
  return helpOpenOrCreateManifestFile(opt.Dir, opt.ReadOnly, opt.ExternalMagicVersion,
                                      manifestDeletionsRewriteThreshold);
}

Result<OpenedManifest> helpOpenOrCreateManifestFile(const std::string& dir, bool readOnly,
                                                    uint16_t extMagic, int64_t deletionsThreshold) {
  const std::string path = JoinPath(dir, ManifestFilename);
  int fd = ::open(path.c_str(), (readOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT) return ErrnoError("open", path, errno);
    if (readOnly) return Status::NotFound("no manifest found, required for read-only db");
    Manifest m = createManifest();
    auto rw = helpRewrite(dir, m, extMagic);
    if (!rw.ok()) return rw.status();
    y::AssertTrue(rw->netCreations == 0);  // an empty manifest was written
    const int64_t size = static_cast<int64_t>(kHeaderSize + kRecordHeaderSize);
    OpenedManifest o;
    o.file.reset(new ManifestFile(std::move(rw->file), dir, extMagic, deletionsThreshold, m, size));
    o.manifest = std::move(m);
    return o;
  }
  y::File fp(fd, path);
  auto r = ReplayManifestFile(fp, extMagic);
  if (!r.ok()) return r.status();  // fp closes itself
  if (!readOnly) {
    if (::ftruncate(fp.fd(), r->truncOffset) != 0) {
      return y::Wrapf(ErrnoError("truncate", path, errno),
                      "while cutting the torn tail off manifest {}", path);
    }
  }
  if (::lseek(fp.fd(), r->truncOffset, SEEK_SET) < 0) {
    return ErrnoError("seek", path, errno);
  }
  OpenedManifest o;
  o.file.reset(new ManifestFile(readOnly ? y::File() : std::move(fp), dir, extMagic,
                                deletionsThreshold, r->manifest.clone(), r->truncOffset));
  o.manifest = std::move(r->manifest);
  return o;
}

// ---- ManifestFile ----

std::unique_ptr<ManifestFile> ManifestFile::InMemory() {
  auto f = std::unique_ptr<ManifestFile>(
      new ManifestFile(y::File(), "", 0, manifestDeletionsRewriteThreshold, createManifest(), 0));
  f->inMemory_ = true;
  return f;
}

ManifestFile::ManifestFile(y::File fp, std::string directory, uint16_t externalMagic,
                           int64_t deletionsRewriteThreshold, Manifest manifest, int64_t size)
    : directory_(std::move(directory)),
      externalMagic_(externalMagic),
      deletionsRewriteThreshold_(deletionsRewriteThreshold),
      fp_(std::move(fp)),
      size_(size),
      manifest_(std::move(manifest)) {}

ManifestFile::~ManifestFile() = default;

Manifest ManifestFile::manifest() const {
  MutexLock l(&appendLock_);
  return manifest_;
}

Status ManifestFile::close() {
  if (inMemory_) return Status();
  MutexLock l(&appendLock_);
  return fp_.Close();
}

Status ManifestFile::addChanges(const std::vector<vallowpb4::ManifestChange>& changes) {
  if (inMemory_) return Status();
  std::string payload;
  VALLOW_RETURN_IF_ERROR(Marshal(changes, &payload));

  MutexLock l(&appendLock_);
  if (!broken_.ok()) {
    return Status::FailedPrecondition(fmt::format(
        "manifest {} refuses changes after an earlier failure: {}", fp_.name(), broken_.message()));
  }
  if (!fp_.is_open()) {
    return Status::FailedPrecondition(
        fmt::format("manifest in {} is closed or read-only", directory_));
  }

  // Apply to the recorded state, keeping what is needed to take it back if
  // a change fails or the record does not reach the disk: the state must
  // never hold a change the file lacks, or a later rewrite would make it
  // durable behind the caller's back.
  std::vector<TableManifest> before;
  before.reserve(changes.size());
  const size_t levelsBefore = manifest_.Levels.size();
  for (size_t i = 0; i < changes.size(); i++) {
    auto it = manifest_.Tables.find(changes[i].id());
    before.push_back(it == manifest_.Tables.end() ? TableManifest() : it->second);
    Status s = applyManifestChange(&manifest_, changes[i]);
    if (!s.ok()) {
      undoChanges(changes, before, i, levelsBefore);
      return y::Wrapf(s, "while adding changes to manifest {}", fp_.name());
    }
  }

  const int64_t live = manifest_.Creations - manifest_.Deletions;
  if (manifest_.Deletions > deletionsRewriteThreshold_ &&
      manifest_.Deletions > manifestDeletionsRatio * live) {
    Status s = rewrite();
    if (!s.ok() && broken_.ok()) undoChanges(changes, before, changes.size(), levelsBefore);
    return s;
  }
  Status s = appendRecord(payload);
  if (!s.ok()) undoChanges(changes, before, changes.size(), levelsBefore);
  return s;
}

void ManifestFile::undoChanges(const std::vector<vallowpb4::ManifestChange>& changes,
                               const std::vector<TableManifest>& before, size_t applied,
                               size_t levels) {
  for (size_t i = applied; i-- > 0;) Revert(&manifest_, changes[i], before[i]);
  manifest_.Levels.resize(levels);
}

Status ManifestFile::appendRecord(std::string_view payload) {
  std::string buf;
  buf.reserve(kRecordHeaderSize + payload.size());
  AppendRecord(&buf, payload);
  Status s = WriteAll(fp_, buf);
  if (!s.ok()) {
    // A torn record in the middle of the file would hide every record after
    // it at the next replay: cut it off. If even that fails, stop writing.
    if (::ftruncate(fp_.fd(), size_) != 0 || ::lseek(fp_.fd(), size_, SEEK_SET) < 0) {
      broken_ = ErrnoError("truncate", fp_.name(), errno);
    }
    return y::Wrapf(s, "while appending to manifest {}", fp_.name());
  }
  s = Sync(fp_);
  if (!s.ok()) {
    // After a failed sync the kernel may have dropped the pages: whether the
    // record is on disk is unknown, so nothing more may be built on it.
    broken_ = s;
    return y::Wrapf(s, "while syncing manifest {}", fp_.name());
  }
  size_ += static_cast<int64_t>(buf.size());
  return Status();
}

Status ManifestFile::rewrite() {
  bool renamed = false;
  auto r = RewriteTracked(directory_, manifest_, externalMagic_, &renamed);
  if (!r.ok()) {
    // Before the rename the old file is intact and stays in use. After it,
    // the old descriptor names a removed file and the new file's
    // durability is unknown.
    if (renamed) broken_ = r.status();
    return y::Wrapf(r.status(), "while rewriting manifest in {}", directory_);
  }
  fp_ = std::move(r->file);  // closes the old descriptor
  size_ = ::lseek(fp_.fd(), 0, SEEK_CUR);
  manifest_.Creations = r->netCreations;
  manifest_.Deletions = 0;
  return Status();
}

}  // namespace vallow

#include "manifest.h"

#include <climits>
#include <cstring>
#include <utility>

#include "options.h"
#include "y/checksum.h"
#include "y/coding.h"
#include "y/error.h"
#include "y/file.h"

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

// Whether `name` has the form of a table file: digits, then ".sst".
bool IsTableFileName(std::string_view name) {
  constexpr std::string_view kSuffix = ".sst";
  if (name.size() <= kSuffix.size() || !name.ends_with(kSuffix)) return false;
  name.remove_suffix(kSuffix.size());
  for (char c : name) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Makes the entries of `dir` durable (here: the rename of the rewrite).
Status syncManifestDir(z::FileSystem* fs, const std::string& dir) {
  return y::Wrapf(fs->SyncDir(dir), "While syncing directory: {}.", dir);
}

// helpRewrite, telling the caller whether the rename happened: after it,
// dir/"MANIFEST" is the new file even when a later step failed.
Result<RewriteResult> RewriteTracked(z::FileSystem* fs, const std::string& dir, const Manifest& m,
                                     uint16_t extMagic, bool* renamed) {
  *renamed = false;
  const std::string rewritePath = JoinPath(dir, ManifestRewriteFilename);
  VALLOW_ASSIGN_OR_RETURN(std::unique_ptr<z::File> fp,
                          y::OpenTruncFile(fs, rewritePath, /*sync=*/false));

  std::string payload;
  VALLOW_RETURN_IF_ERROR(Marshal(m.asChanges(), &payload));
  std::string buf = Header(extMagic);
  AppendRecord(&buf, payload);
  // The file closes itself on every error return.
  VALLOW_RETURN_IF_ERROR(fp->WriteAt(0, buf));
  VALLOW_RETURN_IF_ERROR(fp->Sync());

  VALLOW_RETURN_IF_ERROR(fs->Rename(rewritePath, JoinPath(dir, ManifestFilename)));
  *renamed = true;
  // The open file is now dir/"MANIFEST": it is the one to append to, with
  // no reopen that could fail.
  VALLOW_RETURN_IF_ERROR(syncManifestDir(fs, dir));
  RewriteResult r;
  r.file = std::move(fp);
  r.size = static_cast<int64_t>(buf.size());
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

Result<ReplayResult> ReplayManifestFile(z::File* fp, uint16_t extMagic) {
  std::string contents;
  auto size = fp->Size();
  Status s = size.status();
  if (s.ok()) {
    contents.resize(*size);
    auto got = fp->ReadAt(0, contents.data(), contents.size());
    s = got.status();
    if (s.ok()) contents.resize(*got);  // a file that shrank meanwhile: what is there
  }
  if (!s.ok()) return y::Wrapf(s, "while replaying manifest {}", fp->name());
  auto r = ReplayManifest(contents, extMagic);
  if (!r.ok()) return y::Wrapf(r.status(), "while replaying manifest {}", fp->name());
  return r;
}

// ---- Opening and rewriting ----

Result<RewriteResult> helpRewrite(const std::string& dir, const Manifest& m, uint16_t extMagic,
                                  z::FileSystem* fs) {
  bool renamed = false;
  return RewriteTracked(z::FileSystem::Or(fs), dir, m, extMagic, &renamed);
}

Result<OpenedManifest> openOrCreateManifestFile(const Options& opt) {
  if (opt.InMemory) {
    OpenedManifest o;
    o.file = ManifestFile::InMemory();
    return o;
  }
  return helpOpenOrCreateManifestFile(opt.Dir, opt.ReadOnly, opt.ExternalMagicVersion,
                                      opt.manifestRewriteDeletions, opt.FS,
                                      opt.manifestRewriteRatio);
}

Result<OpenedManifest> helpOpenOrCreateManifestFile(const std::string& dir, bool readOnly,
                                                    uint16_t extMagic, int64_t deletionsThreshold,
                                                    z::FileSystem* fs, int64_t deletionsRatio) {
  fs = z::FileSystem::Or(fs);
  const std::string path = JoinPath(dir, ManifestFilename);
  auto opened = y::OpenExistingFile(fs, path, readOnly ? y::kReadOnly : 0);
  if (!opened.ok()) {
    if (!opened.status().IsNotFound()) return opened.status();
    if (readOnly) return Status::NotFound("no manifest found, required for read-only db");
    // Table files without a manifest mean the manifest was lost, not that
    // the database is new: an empty manifest would make every one of them
    // an unreferenced file, which the levels controller removes.
    auto names = fs->ListDir(dir);
    if (!names.ok()) return y::Wrapf(names.status(), "while looking for tables in {}", dir);
    for (const std::string& n : *names) {
      if (IsTableFileName(n)) {
        return Status::FailedPrecondition(fmt::format(
            "no manifest found in {}, but it holds table files such as {}: refusing to start "
            "an empty manifest that would drop them",
            dir, n));
      }
    }
    Manifest m = createManifest();
    auto rw = helpRewrite(dir, m, extMagic, fs);
    if (!rw.ok()) return rw.status();
    // Invariant: an empty manifest was just written.
    y::AssertTrue(rw->netCreations == 0);
    OpenedManifest o;
    o.file.reset(new ManifestFile(fs, std::move(rw->file), dir, extMagic, deletionsThreshold,
                                  deletionsRatio, m, rw->size));
    o.manifest = std::move(m);
    return o;
  }
  std::unique_ptr<z::File> fp = std::move(opened).value();
  auto r = ReplayManifestFile(fp.get(), extMagic);
  if (!r.ok()) return r.status();  // fp closes itself
  if (readOnly) {
    // Nothing is written; the replayed state is all that is needed.
    VALLOW_RETURN_IF_ERROR(fp->Close());
    fp.reset();
  } else {
    Status s = fp->Truncate(static_cast<uint64_t>(r->truncOffset));
    if (!s.ok()) return y::Wrapf(s, "while cutting the torn tail off manifest {}", path);
  }
  OpenedManifest o;
  o.file.reset(new ManifestFile(fs, std::move(fp), dir, extMagic, deletionsThreshold,
                                deletionsRatio, r->manifest.clone(), r->truncOffset));
  o.manifest = std::move(r->manifest);
  return o;
}

// ---- ManifestFile ----

std::unique_ptr<ManifestFile> ManifestFile::InMemory() {
  auto f = std::unique_ptr<ManifestFile>(
      new ManifestFile(nullptr, nullptr, "", 0, manifestDeletionsRewriteThreshold,
                       manifestDeletionsRatio, createManifest(), 0));
  f->inMemory_ = true;
  return f;
}

ManifestFile::ManifestFile(z::FileSystem* fs, std::unique_ptr<z::File> fp, std::string directory,
                           uint16_t externalMagic, int64_t deletionsRewriteThreshold,
                           int64_t deletionsRewriteRatio, Manifest manifest, int64_t size)
    : fs_(fs),
      directory_(std::move(directory)),
      path_(directory_.empty() ? std::string() : JoinPath(directory_, ManifestFilename)),
      externalMagic_(externalMagic),
      deletionsRewriteThreshold_(deletionsRewriteThreshold),
      deletionsRewriteRatio_(deletionsRewriteRatio),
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
  if (fp_ == nullptr) return Status();
  Status s = fp_->Close();
  fp_.reset();
  return s;
}

Status ManifestFile::addChanges(const std::vector<vallowpb4::ManifestChange>& changes) {
  if (inMemory_) return Status();
  std::string payload;
  VALLOW_RETURN_IF_ERROR(Marshal(changes, &payload));

  MutexLock l(&appendLock_);
  if (!broken_.ok()) {
    return Status::FailedPrecondition(fmt::format(
        "manifest {} refuses changes after an earlier failure: {}", path_, broken_.message()));
  }
  if (fp_ == nullptr) {
    return Status::FailedPrecondition(fmt::format("manifest {} is closed or read-only", path_));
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
      return y::Wrapf(s, "while adding changes to manifest {}", path_);
    }
  }

  const int64_t live = manifest_.Creations - manifest_.Deletions;
  if (manifest_.Deletions > deletionsRewriteThreshold_ &&
      manifest_.Deletions > deletionsRewriteRatio_ * live) {
    Status s = rewrite();
    if (!s.ok()) undoChanges(changes, before, changes.size(), levelsBefore);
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
  Status s = fp_->WriteAt(static_cast<uint64_t>(size_), buf);
  if (!s.ok()) {
    // A torn record in the middle of the file would hide every record after
    // it at the next replay: cut it off. If even that fails, stop writing.
    Status t = fp_->Truncate(static_cast<uint64_t>(size_));
    if (!t.ok()) broken_ = t;
    return y::Wrapf(s, "while appending to manifest {}", path_);
  }
  s = fp_->Sync();
  if (!s.ok()) {
    // After a failed sync the kernel may have dropped the pages: whether the
    // record is on disk is unknown, so nothing more may be built on it.
    broken_ = s;
    return y::Wrapf(s, "while syncing manifest {}", path_);
  }
  size_ += static_cast<int64_t>(buf.size());
  return Status();
}

Status ManifestFile::rewrite() {
  bool renamed = false;
  auto r = RewriteTracked(fs_, directory_, manifest_, externalMagic_, &renamed);
  if (!r.ok()) {
    // Before the rename the old file is intact and stays in use. After it,
    // the old file is no longer "MANIFEST" and whether the new one's name
    // is durable is unknown.
    if (renamed) broken_ = r.status();
    return y::Wrapf(r.status(), "while rewriting manifest {}", path_);
  }
  // The old file's close cannot lose anything: every record of it was
  // synced, and it is no longer "MANIFEST".
  (void)fp_->Close();
  fp_ = std::move(r->file);
  size_ = r->size;
  manifest_.Creations = r->netCreations;
  manifest_.Deletions = 0;
  return Status();
}

}  // namespace vallow

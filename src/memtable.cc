#include "memtable.h"

#include <fcntl.h>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "meta.h"
#include "y/error.h"
#include "y/key.h"
#include "y/metrics.h"
#include "z/mmap_file.h"

namespace vallow {

const Status ErrTruncateNeeded = Status::Sentinel(
    Code::kCorruption, "Log truncate required to run DB. This might result in data loss");

namespace {
constexpr std::string_view kMemFileExt = ".mem";
}  // namespace

// Frees a memtable whose open failed without deleting its log: the file may
// hold the only copy of acknowledged writes.
void ReleaseKeepingLog(MemTable* mt) {
  mt->keepLog_ = true;
  mt->DecrRef();
}

MemTable::MemTable(skl::Skiplist* list, Options o) : sl_(list), opt_(std::move(o)) {
  // REQUIRES of SetOnClose: the list is not shared yet.
  sl_->SetOnClose([this] { OnLastRelease(); });
}

void MemTable::OnLastRelease() {
  if (wal_) {
    // A read-only database writes nothing, and so deletes nothing.
    Status s = (keepLog_ || opt_.ReadOnly) ? wal_->Close(-1) : wal_->Delete();
    if (!s.ok()) opt_.Errorf("while deleting file: {}, err: {}", wal_->path(), s.message());
  }
  delete this;
}

int64_t arenaSize(const Options& opt) {
  return opt.MemTableSize + opt.maxBatchSize + opt.maxBatchCount * int64_t{skl::kMaxNodeSize};
}

std::string mtFilePath(const std::string& dir, uint32_t fid) {
  std::string p = dir;
  if (!p.empty() && p.back() != '/') p.push_back('/');
  return p + fmt::format("{:05d}.mem", fid);
}

Status MemTable::Put(std::string_view key, const y::ValueStruct& value) {
  if (wal_) {
    Status s = wal_->writeRecord(key, value.Value, value.ExpiresAt, value.Meta, value.UserMeta);
    if (!s.ok()) return y::Wrapf(s, "cannot write entry to WAL file");
  }
  if (value.Meta & bitFinTxn) return Status();  // markers live only in the log
  sl_->Put(key, value, &splice_);
  maxVersion_ = std::max(maxVersion_, y::ParseTs(key));
  if (opt_.MetricsEnabled) {
    // The size the entry takes in a batch (Entry::estimateSizeAndSetThreshold):
    // key + 2 + the value when it stays inline, else a 12-byte pointer.
    const int64_t v = static_cast<int64_t>(value.Value.size());
    y::NumBytesWrittenToL0Add(
        true, static_cast<int64_t>(key.size()) + 2 + (v < opt_.ValueThreshold ? v : 12));
  }
  return Status();
}

Status MemTable::PutBatch(const skl::Skiplist::KeyValue* entries, size_t n) {
  Status err;
  if (wal_) {
    for (size_t i = 0; i < n; i++) {
      const y::ValueStruct& v = entries[i].value;
      Status s = wal_->writeRecord(entries[i].key, v.Value, v.ExpiresAt, v.Meta, v.UserMeta);
      if (!s.ok()) {
        err = y::Wrapf(s, "cannot write entry to WAL file");
        n = i;  // what the log holds goes into the skiplist too
        break;
      }
    }
  }
  // Runs between end-of-transaction markers, which live only in the log.
  for (size_t start = 0; start < n;) {
    size_t end = start;
    while (end < n && (entries[end].value.Meta & bitFinTxn) == 0) end++;
    sl_->PutBatch(entries + start, end - start, &splice_);
    start = end + 1;
  }
  int64_t written = 0;
  for (size_t i = 0; i < n; i++) {
    const skl::Skiplist::KeyValue& e = entries[i];
    if (e.value.Meta & bitFinTxn) continue;
    maxVersion_ = std::max(maxVersion_, y::ParseTs(e.key));
    const int64_t v = static_cast<int64_t>(e.value.Value.size());
    written += static_cast<int64_t>(e.key.size()) + 2 + (v < opt_.ValueThreshold ? v : 12);
  }
  // As Put counts each entry.
  y::NumBytesWrittenToL0Add(opt_.MetricsEnabled, written);
  return err;
}

Status MemTable::RemoveLog() {
  if (!wal_ || keepLog_ || opt_.ReadOnly) return Status();
  VALLOW_RETURN_IF_ERROR(z::FileSystem::Or(opt_.FS)->Remove(wal_->path()));
  // Read by OnLastRelease, which the last DecrRef orders after this.
  keepLog_ = true;
  return Status();
}

Status MemTable::SyncWAL() {
  if (!wal_) return Status();
  return wal_->Sync();
}

bool MemTable::isFull() const {
  if (sl_->MemSize() >= opt_.MemTableSize) return true;
  return wal_ && int64_t{wal_->writeAt()} >= opt_.MemTableSize;
}

Status MemTable::UpdateSkipList() {
  if (!wal_ || sl_ == nullptr) return Status();
  bool first = true;
  auto replay = [&](const Entry& e, const ValuePointer&) -> Status {
    if (first) {
      opt_.Debugf("First key={:?}\n", e.Key);
      first = false;
    }
    // A checksummed record can still hold a key no skiplist takes (written by
    // a broken writer, or crafted): refuse it instead of ending the process.
    if (e.Key.size() < y::kTsSize || e.Key.size() > skl::Skiplist::kMaxKeySize) {
      return Status::Corruption(
          fmt::format("invalid key of {} bytes at offset {}", e.Key.size(), e.offset));
    }
    y::ValueStruct vs;
    vs.Meta = e.meta;
    vs.UserMeta = e.UserMeta;
    vs.ExpiresAt = e.ExpiresAt;
    vs.Value = e.Value;
    // The log may be longer than this arena holds (written with a larger
    // MemTableSize): an error, not an arena overflow.
    if (sl_->MemSize() + skl::Skiplist::MaxArenaUse(e.Key, vs) > sl_->ArenaSize()) {
      return Status::FailedPrecondition(
          fmt::format("memtable arena of {} bytes too small to replay the log", sl_->ArenaSize()));
    }
    maxVersion_ = std::max(maxVersion_, y::ParseTs(e.Key));
    sl_->Put(e.Key, vs, &splice_);
    return Status();
  };
  auto end = wal_->iterate(true, 0, replay);
  if (!end.ok()) return y::Wrapf(end.status(), "while iterating wal: {}", wal_->path());
  Status c = wal_->checkValidEnd(*end);
  if (!c.ok()) {
    // Damage followed by sound records. A read-only open may not cut it; a
    // writer keeps the sound prefix and first puts the rest aside.
    if (opt_.ReadOnly) return y::Wrapf(c, "while iterating wal: {}", wal_->path());
    Result<std::string> saved = wal_->saveCutTail(*end);
    if (!saved.ok()) return y::Wrapf(saved.status(), "while iterating wal: {}", wal_->path());
    opt_.Warningf("{}: {}; cutting {} at offset {}, the bytes cut off are kept in {}", wal_->path(),
                  c.message(), wal_->path(), *end, *saved);
  }
  // The mapping's own length: a damaged file may be longer than the 32-bit
  // `size` can say.
  const uint64_t size = wal_->mmap().size();
  if (*end < size && opt_.ReadOnly) {
    return y::Wrapf(ErrTruncateNeeded, "end offset: {} < size: {}", *end, size);
  }
  VALLOW_RETURN_IF_ERROR(wal_->Truncate(*end));
  wal_->set_writeAt(*end);
  return Status();
}

Status openMemTable(const Options& opt, KeyRegistry* registry, uint32_t fid, int flags,
                    MemTable** out, bool* created) {
  *out = nullptr;
  if (created != nullptr) *created = false;
  auto* mt = new MemTable(skl::NewSkiplist(arenaSize(opt)), opt);
  if (opt.InMemory) {
    *out = mt;
    if (created != nullptr) *created = true;
    return Status();
  }
  auto wal = std::make_unique<LogFile>(fid, registry, opt.SyncWrites, opt.FS);
  const std::string path = mtFilePath(opt.Dir, fid);
  Result<bool> fresh = wal->open(path, flags, 2 * opt.MemTableSize);
  if (!fresh.ok()) {
    mt->DecrRef();  // no log attached yet: nothing on disk is touched
    return y::Wrapf(fresh.status(), "While opening memtable: {}", path);
  }
  mt->wal_ = std::move(wal);
  if (*fresh) {
    *out = mt;
    if (created != nullptr) *created = true;
    return Status();
  }
  Status s = mt->UpdateSkipList();
  if (!s.ok()) {
    ReleaseKeepingLog(mt);
    return y::Wrapf(s, "while updating skiplist");
  }
  *out = mt;
  return Status();
}

Status newMemTable(const Options& opt, KeyRegistry* registry, uint32_t* nextMemFid,
                   MemTable** out) {
  *out = nullptr;
  MemTable* mt = nullptr;
  bool created = false;
  Status s = openMemTable(opt, registry, *nextMemFid, O_CREAT | O_RDWR, &mt, &created);
  if (!s.ok()) {
    opt.Errorf("Got error: {} for id: {}\n", s.message(), *nextMemFid);
    return y::Wrapf(s, "newMemTable");
  }
  if (created) {
    // The new log's directory entry is made durable before the log takes
    // writes: a write synced into the log (SyncWrites) must not vanish with
    // the log's name in a crash. On failure the empty log goes again.
    if (!opt.InMemory) {
      Status d = z::FileSystem::Or(opt.FS)->SyncDir(opt.Dir);
      if (!d.ok()) {
        mt->DecrRef();
        return y::Wrapf(d, "newMemTable");
      }
    }
    ++*nextMemFid;
    *out = mt;
    return Status();
  }
  std::string name = mt->wal() ? mt->wal()->path() : mtFilePath(opt.Dir, *nextMemFid);
  ReleaseKeepingLog(mt);
  return Status::FailedPrecondition(fmt::format("File {} already exists", name));
}

Status openMemTables(const Options& opt, KeyRegistry* registry, std::vector<MemTable*>* imm,
                     uint32_t* nextMemFid) {
  if (opt.InMemory) return Status();
  z::FileSystem* fs = z::FileSystem::Or(opt.FS);
  Result<std::vector<std::string>> names = fs->ListDir(opt.Dir);
  if (!names.ok()) return y::WrapPath(names.status(), "Unable to open mem dir.", opt.Dir);
  std::vector<uint32_t> fids;
  for (const std::string& name : *names) {
    if (name.size() <= kMemFileExt.size() || !name.ends_with(kMemFileExt)) continue;
    std::string_view num(name.data(), name.size() - kMemFileExt.size());
    uint64_t fid = 0;
    auto [p, perr] = std::from_chars(num.data(), num.data() + num.size(), fid);
    if (perr != std::errc() || p != num.data() + num.size() || fid > UINT32_MAX) {
      return y::WrapPath(Status::Corruption(fmt::format("parsing {:?}: invalid syntax", num)),
                         "Unable to parse log id.", name);
    }
    fids.push_back(static_cast<uint32_t>(fid));
  }
  std::sort(fids.begin(), fids.end());
  const int flags = opt.ReadOnly ? O_RDONLY : O_RDWR;
  for (uint32_t fid : fids) {
    // An empty file (a crash between creating and sizing it) holds nothing.
    // Read-only: leave it alone; read-write: it is sized, found empty and
    // deleted below like any log without records.
    if (opt.ReadOnly) {
      Result<uint64_t> size = fs->FileSize(mtFilePath(opt.Dir, fid));
      if (size.ok() && *size == 0) continue;
    }
    MemTable* mt = nullptr;
    Status s = openMemTable(opt, registry, fid, flags, &mt);
    if (!s.ok()) return y::Wrapf(s, "while opening fid: {}", fid);
    if (mt->sl()->Empty()) {
      mt->DecrRef();  // deletes the empty log (writable database)
      continue;
    }
    imm->push_back(mt);
  }
  *nextMemFid = fids.empty() ? 1 : fids.back() + 1;
  return Status();
}

}  // namespace vallow

#include "value_log.h"

#include <fcntl.h>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "meta.h"
#include "y/checksum.h"
#include "y/coding.h"
#include "y/error.h"
#include "y/metrics.h"
#include "z/closer.h"
#include "z/file.h"

namespace vallow {

namespace {

constexpr uint64_t kMaxVlogOffset = UINT32_MAX;  // largest offset a pointer holds
constexpr uint32_t kCrcSize = 4;
// Bytes of the newest file after which write() starts their writeback.
constexpr uint64_t kWritebackBytes = 8 << 20;

std::string VpString(const ValuePointer& vp) {
  return fmt::format("{{Fid:{} Len:{} Offset:{}}}", vp.Fid, vp.Len, vp.Offset);
}

}  // namespace

std::string vlogFilePath(const std::string& dir, uint32_t fid) {
  return fmt::format("{}/{:06d}.vlog", dir, fid);
}

// A destructor has no caller to report to: owners that care call Close()
// first and check its status.
ValueLog::~ValueLog() { (void)Close(); }

int64_t ValueLog::threshold() const {
  return threshold_ != nullptr ? threshold_->valueThreshold() : opt_.ValueThreshold;
}

Status ValueLog::init(const Options& opt, KeyRegistry* registry, VlogThreshold* threshold) {
  opt_ = opt;
  inMemory_ = opt.InMemory;
  registry_ = registry;
  threshold_ = threshold;
  if (inMemory_) return Status();
  dirPath = opt.ValueDir;
  garbageCh = std::make_unique<Chan<bool>>(1);
  // A read-only database writes nothing, and it neither compacts nor
  // collects garbage: it has no use for the DISCARD file, which opening
  // would create (or sort in place).
  if (opt.ReadOnly) return Status();
  // A damaged DISCARD file is reported to the opener instead of ending the
  // process: nothing in it is lost, and the operator can act on it.
  VALLOW_ASSIGN_OR_RETURN(discardStats_, InitDiscardStats(opt));
  return Status();
}

Status ValueLog::populateFilesMap() {
  Result<std::vector<std::string>> listed = z::FileSystem::Or(opt_.FS)->ListDir(dirPath);
  if (!listed.ok()) return y::WrapPath(listed.status(), "Unable to open log dir.", dirPath);
  std::vector<std::string> names = std::move(listed).value();
  std::sort(names.begin(), names.end());

  WriterLock l(&filesLock);
  for (const std::string& name : names) {
    constexpr std::string_view kSuffix = ".vlog";
    if (name.size() < kSuffix.size() ||
        name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0) {
      continue;
    }
    std::string_view digits(name.data(), name.size() - kSuffix.size());
    uint32_t fid = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), fid);
    if (digits.empty() || ec != std::errc() || p != digits.data() + digits.size()) {
      Status cause = Status::Corruption(fmt::format(
          "parsing \"{}\": {}", digits,
          ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax"));
      return y::WrapPath(cause, "Unable to parse log id.", name);
    }
    if (filesMap.count(fid) != 0) {
      return y::WrapPath(Status(), "Duplicate file found. Please delete one.", name,
                         Code::kCorruption);
    }
    auto lf = std::make_shared<LogFile>(fid, registry_, opt_.SyncWrites, opt_.FS);
    lf->set_path(vlogFilePath(dirPath, fid));
    filesMap[fid] = std::move(lf);
    maxFid = std::max(maxFid, fid);
  }
  return Status();
}

Status ValueLog::open() {
  if (inMemory_) return Status();
  VALLOW_RETURN_IF_ERROR(populateFilesMap());

  std::vector<std::pair<uint32_t, std::shared_ptr<LogFile>>> files;
  uint32_t max_fid;  // only open() changes the set of files here
  {
    ReaderLock l(&filesLock);
    files.assign(filesMap.begin(), filesMap.end());
    max_fid = maxFid;
  }
  const int flags = opt_.ReadOnly ? O_RDONLY : O_RDWR;
  const int64_t map_size = 2 * opt_.ValueLogFileSize;
  std::shared_ptr<LogFile> newest;
  for (auto& [fid, lf] : files) {
    // An empty file (a crash between creating and sizing it) holds nothing.
    // Read-only: it cannot be sized, so leave it alone; read-write: it gets
    // its header below like any new file.
    if (opt_.ReadOnly) {
      Result<uint64_t> size = z::FileSystem::Or(opt_.FS)->FileSize(lf->path());
      if (size.ok() && *size == 0) {
        WriterLock l(&filesLock);
        filesMap.erase(fid);
        continue;
      }
    }
    Result<bool> opened = lf->open(lf->path(), flags, map_size);
    if (!opened.ok()) {
      return y::Wrapf(opened.status(), "Open existing file: \"{}\"", lf->path());
    }
    // A read-only open changes nothing on disk, not even empty files.
    // The mapping's length, not the 32-bit `size`: a damaged file may be
    // longer than that can say, and is not empty.
    if (!opt_.ReadOnly && fid != max_fid && lf->mmap().size() == vlogHeaderSize) {
      opt_.Infof("Deleting empty file: {}", lf->path());
      Status d = lf->Delete();
      if (!d.ok()) return y::Wrapf(d, "while trying to delete empty file: {}", lf->path());
      WriterLock l(&filesLock);
      filesMap.erase(fid);
      continue;
    }
    if (fid == max_fid) newest = lf;
  }
  if (opt_.ReadOnly) {
    // Nothing may be cut here; damage in the middle of the newest file is
    // refused rather than served past.
    if (newest) VALLOW_RETURN_IF_ERROR(checkNewestTail(newest));
    return Status();
  }
  if (newest) VALLOW_RETURN_IF_ERROR(truncateNewestTail(newest));
  Result<std::shared_ptr<LogFile>> created = createVlogFile();
  if (!created.ok()) {
    return y::Wrap(created.status(), "Error while creating log file in valueLog.open");
  }
  if (!opt_.SyncWrites && !writebackCloser_) {
    // A few ranges of 8 MiB: more would only mean dirty pages the disk has
    // not got to yet, which the next range covers anyway.
    writebackCh_ = std::make_unique<Chan<WritebackRange>>(4);
    writebackCloser_ = z::NewCloser(1);
    writebackCloser_->Spawn([this] { runWriteback(); });
  }
  return Status();
}

void ValueLog::runWriteback() {
  while (std::optional<WritebackRange> r = writebackCh_->Recv()) {
    // The file's lock keeps growth, close and deletion away; a file closed
    // or deleted meanwhile has nothing left to write back.
    ReaderLock fl(&r->lf->lock());
    if (!r->lf->mmap().is_open()) continue;
    Status s = r->lf->mmap().file()->StartWriteback(r->from, r->n);
    // Only a hint: the sync that follows reports what really fails.
    if (!s.ok()) opt_.Debugf("while starting the writeback of a value log: {}", s.message());
  }
  writebackCloser_->Done();
}

Status ValueLog::checkNewestTail(const std::shared_ptr<LogFile>& lf) {
  Result<uint32_t> end =
      lf->iterate(true, vlogHeaderSize, [](const Entry&, const ValuePointer&) { return Status(); });
  if (!end.ok()) return y::Wrapf(end.status(), "while iterating over: {}", lf->path());
  Status c = lf->checkValidEnd(*end);
  if (!c.ok()) return y::Wrapf(c, "while iterating over: {}", lf->path());
  dropReplayedPages(lf.get());
  return Status();
}

void ValueLog::dropReplayedPages(LogFile* lf) {
  // The replay read the whole file through its mapping; values are read
  // with pread, so those pages would only sit in this process's resident
  // memory, as much as the file's size. Failure costs only memory.
  (void)lf->mmap().DropResident(0, lf->mmap().size());
}

Status ValueLog::truncateNewestTail(const std::shared_ptr<LogFile>& lf) {
  Result<uint32_t> end = lf->iterate(false, vlogHeaderSize,
                                     [](const Entry&, const ValuePointer&) { return Status(); });
  if (!end.ok()) return y::Wrapf(end.status(), "while iterating over: {}", lf->path());

  const uint32_t at = *end;
  Status c = lf->checkValidEnd(at);
  if (!c.ok()) {
    // Damage followed by sound records: the sound prefix stays, the rest
    // is put aside before the cut.
    Result<std::string> saved = lf->saveCutTail(at);
    if (!saved.ok()) return y::Wrapf(saved.status(), "while iterating over: {}", lf->path());
    opt_.Warningf("{}: {}; cutting {} at offset {}, the bytes cut off are kept in {}", lf->path(),
                  c.message(), lf->path(), at, *saved);
  }
  WriterLock fl(&lf->lock());
  Status t = lf->Truncate(at);
  if (!t.ok()) return y::Wrapf(t, "while truncating last value log file: {}", lf->path());
  dropReplayedPages(lf.get());
  return Status();
}

Result<std::shared_ptr<LogFile>> ValueLog::createVlogFile() {
  uint32_t fid;
  {
    ReaderLock l(&filesLock);
    fid = maxFid + 1;
  }
  auto lf = std::make_shared<LogFile>(fid, registry_, opt_.SyncWrites, opt_.FS);
  const std::string path = vlogFilePath(dirPath, fid);
  Result<bool> created = lf->open(path, O_CREAT | O_EXCL | O_RDWR, 2 * opt_.ValueLogFileSize);
  if (!created.ok()) return created.status();
  if (!*created) {
    return Status::FailedPrecondition(fmt::format("value log file {} exists already", path));
  }
  // The new file's directory entry is durable before any pointer into it
  // can be: a synced memtable log must never name a file a crash can lose.
  if (Status d = z::FileSystem::Or(opt_.FS)->SyncDir(dirPath); !d.ok()) {
    (void)lf->Delete();
    return d;
  }
  WriterLock l(&filesLock);
  filesMap[fid] = lf;
  // Invariant: new files take maxFid + 1 under the write lock.
  y::AssertTrue(maxFid < fid);
  maxFid = fid;
  writableLogOffset.store(vlogHeaderSize, std::memory_order_release);
  numEntriesWritten = 0;
  return lf;
}

Status ValueLog::rotateIfNeeded(std::shared_ptr<LogFile>* lf) {
  const uint32_t off = writableLogOffset.load(std::memory_order_relaxed);
  if (off <= static_cast<uint32_t>(opt_.ValueLogFileSize) &&
      numEntriesWritten <= opt_.ValueLogMaxEntries) {
    return Status();
  }
  // Without SyncWrites the finished file is cut but not synced: waiting
  // here for the disk to take up to a whole file of values stalled every
  // writer for as long. sync() makes it durable with the newest file (it
  // syncs every file from unsyncedFrom_ on), as a flush does before its
  // table may point into it.
  // Its rest starts on its way to the disk now: startWriteback follows
  // only the newest file.
  if (!opt_.SyncWrites) startWriteback(0);
  VALLOW_RETURN_IF_ERROR((*lf)->doneWriting(off));
  VALLOW_ASSIGN_OR_RETURN(*lf, createVlogFile());
  return Status();
}

Status ValueLog::write(const std::vector<Request*>& reqs) {
  if (inMemory_) return Status();

  // Validate first, so that nothing is written when a request cannot fit.
  uint64_t vlog_offset = writableLogOffset.load(std::memory_order_relaxed);
  for (const Request* r : reqs) {
    uint64_t size = 0;
    for (const Entry& e : r->entries()) size += e.Key.size() + e.Value.size() + maxHeaderSize + 4;
    uint64_t estimated = vlog_offset + size;
    if (estimated > kMaxVlogOffset) {
      return y::Wrap(Status::InvalidArgument(
                         fmt::format("Request size offset {} is bigger than maximum offset {}",
                                     estimated, kMaxVlogOffset)),
                     "while validating writes");
    }
    vlog_offset = estimated >= static_cast<uint64_t>(opt_.ValueLogFileSize) ? 0 : estimated;
  }

  std::shared_ptr<LogFile> lf = currentFile();
  if (!lf) return Status::FailedPrecondition("value log has no file to write to");

  // With SyncWrites the records must be on disk before the write is
  // acknowledged: a failed sync fails the write (the caller must not report
  // success for records that may be lost), besides being logged. On the
  // error paths the first error is kept.
  auto sync_on_exit = [&]() -> Status {
    if (!opt_.SyncWrites || !lf) return Status();
    Status s = lf->Sync();
    if (!s.ok()) opt_.Errorf("Error while curlf sync: {}\n", s.message());
    return s;
  };

  for (Request* r : reqs) {
    r->ptrs().clear();
    r->ptrs().reserve(r->entries().size());
    std::vector<int64_t> sizes;
    sizes.reserve(r->entries().size());
    int64_t written = 0;
    // All records of the request go to the file in one write; pointers are
    // fixed by their place in it. An unencrypted record is written straight
    // from its entry (only its header and CRC are encoded, into frames_);
    // enciphered records are encoded back to back into buf_.
    const uint32_t start = writableLogOffset.load(std::memory_order_relaxed);
    const bool gather = !lf->encryptionEnabled();
    buf_.clear();
    pieces_.clear();
    if (gather) {
      frames_.resize(r->entries().size());
      pieces_.reserve(4 * r->entries().size() + 1);
    }
    uint64_t bytes = 0;
    for (size_t i = 0; i < r->entries().size(); i++) {
      Entry& e = r->entries()[i];
      sizes.push_back(static_cast<int64_t>(e.Value.size()));
      if (e.skipVlogAndSetThreshold(threshold())) {
        r->ptrs().push_back(ValuePointer{});
        continue;
      }
      ValuePointer p;
      p.Fid = lf->fid();
      p.Offset = start + static_cast<uint32_t>(bytes);
      // Value-log records never carry transaction marks, so that garbage
      // collection can read any file on its own; the entry keeps its own
      // meta for the write-ahead log.
      const uint8_t meta = e.meta & static_cast<uint8_t>(~(bitTxn | bitFinTxn));
      if (gather) {
        Header h;
        h.expiresAt = e.ExpiresAt;
        h.meta = meta;
        h.userMeta = e.UserMeta;
        p.Len = lf->frameRecord(h, e.Key, e.Value, frames_[i].data(), &pieces_);
      } else {
        const uint8_t orig_meta = e.meta;
        e.meta = meta;
        Result<uint32_t> n = lf->encodeEntry(&buf_, e, p.Offset);
        e.meta = orig_meta;
        if (!n.ok()) {
          (void)sync_on_exit();  // logged; the encoding error is the one to report
          return n.status();
        }
        p.Len = *n;
      }
      bytes += p.Len;
      r->ptrs().push_back(p);
      written++;
    }
    if (!gather) pieces_.emplace_back(buf_);
    if (bytes > 0) {
      Status s = appendLocked(lf.get(), start, bytes);
      if (!s.ok()) {
        (void)sync_on_exit();  // logged; the append error is the one to report
        return s;
      }
    }
    y::NumWritesVlogAdd(opt_.MetricsEnabled, written);
    y::NumBytesWrittenVlogAdd(opt_.MetricsEnabled, static_cast<int64_t>(bytes));
    numEntriesWritten += static_cast<uint32_t>(written);
    if (threshold_ != nullptr) threshold_->update(std::move(sizes));
    Status s = rotateIfNeeded(&lf);
    if (!s.ok()) {
      (void)sync_on_exit();  // logged; the rotation error is the one to report
      return s;
    }
  }
  Status s = rotateIfNeeded(&lf);
  // Without SyncWrites nothing waits for the disk here, but the disk need
  // not wait either: the records just written start on their way to it, so
  // that dirty pages do not pile up for the next sync (a flush, a close) to
  // write all at once, or for the kernel to throttle this writer on.
  if (s.ok()) startWriteback(kWritebackBytes);
  Status synced = sync_on_exit();
  return s.ok() ? synced : s;
}

Status ValueLog::writeValues(std::span<const BulkValue> values, std::vector<ValuePointer>* ptrs) {
  if (inMemory_ || values.empty()) return Status();
  // Invariant: one pointer slot per value (the caller sizes them).
  y::AssertTrue(ptrs->size() == values.size());
  uint64_t size = 0;
  for (const BulkValue& v : values) size += v.key.size() + v.value.size() + maxHeaderSize + 4;
  const uint64_t estimated = writableLogOffset.load(std::memory_order_relaxed) + size;
  if (estimated > kMaxVlogOffset) {
    return y::Wrap(
        Status::InvalidArgument(fmt::format(
            "Request size offset {} is bigger than maximum offset {}", estimated, kMaxVlogOffset)),
        "while validating writes");
  }
  std::shared_ptr<LogFile> lf = currentFile();
  if (!lf) return Status::FailedPrecondition("value log has no file to write to");
  Status s = [&]() -> Status {
    const uint32_t start = writableLogOffset.load(std::memory_order_relaxed);
    buf_.clear();
    for (size_t i = 0; i < values.size(); i++) {
      const BulkValue& v = values[i];
      Header h;
      h.expiresAt = v.expiresAt;
      // No transaction marks in the value log (see write()).
      h.meta = v.meta & static_cast<uint8_t>(~(bitTxn | bitFinTxn));
      h.userMeta = v.userMeta;
      ValuePointer& p = (*ptrs)[i];
      p.Fid = lf->fid();
      p.Offset = start + static_cast<uint32_t>(buf_.size());
      VALLOW_ASSIGN_OR_RETURN(p.Len, lf->encodeRecord(&buf_, h, v.key, v.value, p.Offset));
    }
    pieces_.assign(1, buf_);
    VALLOW_RETURN_IF_ERROR(appendLocked(lf.get(), start, buf_.size()));
    y::NumWritesVlogAdd(opt_.MetricsEnabled, static_cast<int64_t>(values.size()));
    y::NumBytesWrittenVlogAdd(opt_.MetricsEnabled, static_cast<int64_t>(buf_.size()));
    numEntriesWritten += static_cast<uint32_t>(values.size());
    return rotateIfNeeded(&lf);
  }();
  if (opt_.SyncWrites && lf) {
    Status synced = lf->Sync();
    if (!synced.ok()) opt_.Errorf("Error while curlf sync: {}\n", synced.message());
    if (s.ok()) s = synced;
  }
  return s;
}

Status ValueLog::appendLocked(LogFile* lf, uint32_t start, uint64_t bytes) {
  const uint64_t end = uint64_t{start} + bytes;
  if (end + maxHeaderSize > lf->mmap().size()) {
    // Growth re-maps the file: no reader may hold a view meanwhile.
    WriterLock fl(&lf->lock());
    VALLOW_RETURN_IF_ERROR(lf->Truncate(static_cast<int64_t>(end + maxHeaderSize)));
  }
  // The zero tail after the last record ends the replay at open.
  static constexpr char kZeros[maxHeaderSize] = {};
  pieces_.emplace_back(kZeros, maxHeaderSize);
  // A positional write into the file behind the mapping: the page cache is
  // shared, so readers see the bytes through the mapping. Copying into a
  // fresh shared mapping instead costs a fault and a page zeroing per 4 KiB,
  // which made appends about 40% slower (bench/value_log_bench.cc).
  VALLOW_RETURN_IF_ERROR(lf->mmap().file()->WriteAtV(start, pieces_));
  const auto new_end = static_cast<uint32_t>(end);
  lf->set_writeAt(new_end);
  lf->set_size(new_end, std::memory_order_release);
  // Publish the end after the bytes: a reader bounding a pointer by it sees
  // the record's bytes.
  writableLogOffset.store(new_end, std::memory_order_release);
  return Status();
}

Status ValueLog::getFileLocked(const ValuePointer& vp, std::shared_ptr<LogFile>* lf) {
  auto it = filesMap.find(vp.Fid);
  if (it == filesMap.end()) {
    return Status::NotFound(fmt::format("file with ID: {} not found", vp.Fid));
  }
  if (!opt_.ReadOnly && vp.Fid == maxFid) {
    const uint32_t current = writableLogOffset.load(std::memory_order_acquire);
    if (vp.Offset >= current) {
      return Status::InvalidArgument(fmt::format(
          "Invalid value pointer offset: {} greater than current offset: {}", vp.Offset, current));
    }
  }
  *lf = it->second;
  return Status();
}

Status ValueLog::Read(const ValuePointer& vp, ReadResult* out) {
  out->Release();
  std::shared_ptr<LogFile> file;
  // Held only in here: it keeps growth, truncation, close and deletion away
  // while the pointer is checked and the mapping pinned.
  ReaderLock files(&filesLock);
  VALLOW_RETURN_IF_ERROR(getFileLocked(vp, &file));
  const LogFile& lf = *file;
  ReaderLock file_lock(&lf.lock());
  files.Release();
  const z::MmapFile& mf = lf.mmap();

  const uint64_t end = uint64_t{vp.Offset} + vp.Len;
  if (!mf.is_open() || vp.Offset >= mf.size() || end > mf.size() ||
      end > lf.size(std::memory_order_acquire)) {
    return y::ErrEOF;
  }
  // The record is read with pread, not through the mapping: touched pages
  // of a mapping stay resident in this process, so random reads over a
  // large value log would hold all of it in memory. The mapping only bounds
  // the pointer above (it covers every written byte).
  std::string buf(vp.Len, '\0');
  Result<size_t> got = mf.file()->ReadAt(vp.Offset, buf.data(), vp.Len);
  if (!got.ok()) return y::Wrapf(got.status(), "while reading vp: {}", VpString(vp));
  if (*got != vp.Len) return y::ErrEOF;
  std::string_view rec(buf);
  y::NumReadsVlogAdd(opt_.MetricsEnabled, 1);
  y::NumBytesReadsVlogAdd(opt_.MetricsEnabled, vp.Len);

  if (opt_.VerifyValueChecksum) {
    bool ok = rec.size() >= kCrcSize && y::Crc32c(rec.substr(0, rec.size() - kCrcSize)) ==
                                            y::GetBigEndian32(rec.data() + rec.size() - kCrcSize);
    if (!ok) {
      return y::Wrapf(y::ErrChecksumMismatch, "value corrupted for vp: {}", VpString(vp));
    }
  }

  Header h;
  int hlen = h.Decode(rec.substr(0, std::min<size_t>(rec.size(), maxHeaderSize)));
  const uint64_t kvlen = uint64_t{h.klen} + h.vlen;
  const uint64_t present = hlen > 0 ? rec.size() - hlen : 0;
  if (hlen == 0 || present < kvlen) {
    opt_.Errorf("Invalid read: vp: {}", VpString(vp));
    out->Release();
    return Status::Corruption(
        fmt::format("Invalid read: Len: {} read at:[{}:{}]", present, h.klen, kvlen));
  }
  if (lf.encryptionEnabled()) {
    Result<std::string> plain = lf.decryptKV(rec.substr(hlen, kvlen), vp.Offset);
    if (!plain.ok()) return plain.status();
    out->plain_ = std::move(plain).value();
    out->value_ = std::string_view(out->plain_).substr(h.klen, h.vlen);
  } else {
    // The result owns its copy: it outlives the file lock released on
    // return, and any close, growth or deletion of the file.
    out->plain_ = std::move(buf);
    out->value_ = std::string_view(out->plain_).substr(static_cast<size_t>(hlen) + h.klen, h.vlen);
  }
  return Status();
}

std::shared_ptr<LogFile> ValueLog::currentFile() {
  ReaderLock l(&filesLock);
  auto it = filesMap.find(maxFid);
  return it == filesMap.end() ? nullptr : it->second;
}

void ValueLog::startWriteback(uint64_t minBytes) {
  if (inMemory_ || opt_.SyncWrites) return;
  std::shared_ptr<LogFile> lf = currentFile();
  if (!lf) return;
  // Only the writer moves the end, and it is the caller.
  const uint32_t end = writableLogOffset.load(std::memory_order_relaxed);
  if (lf->fid() != writebackFid_ || end < writebackFrom_) {
    writebackFid_ = lf->fid();
    writebackFrom_ = 0;
  }
  // An empty range would mean "to the end of the file" to the system.
  if (end <= writebackFrom_ || end - writebackFrom_ < minBytes) return;
  if (!writebackCh_ ||
      !writebackCh_->TrySend(WritebackRange{lf, writebackFrom_, end - writebackFrom_})) {
    // A full queue: a range is handed over with the next one; but the rest
    // of a file being finished (minBytes 0) has no next one, so it starts
    // here.
    if (writebackCh_ && minBytes > 0) return;
    ReaderLock fl(&lf->lock());  // keeps growth and close away from the file
    Status s = lf->mmap().file()->StartWriteback(writebackFrom_, end - writebackFrom_);
    // Only a hint: the sync that follows reports what really fails.
    if (!s.ok()) opt_.Debugf("while starting the writeback of a value log: {}", s.message());
  }
  writebackFrom_ = end;
}

Status ValueLog::sync() {
  if (opt_.SyncWrites || inMemory_) return Status();
  // A file finished since the last sync was rotated away from without a
  // sync of its own: it is synced here with the newest one.
  const uint32_t from = unsyncedFrom_.load(std::memory_order_acquire);
  std::vector<std::shared_ptr<LogFile>> files;
  uint32_t newest = 0;
  {
    ReaderLock l(&filesLock);
    for (auto it = filesMap.lower_bound(from); it != filesMap.end(); ++it)
      files.push_back(it->second);
    newest = maxFid;
  }
  for (const std::shared_ptr<LogFile>& lf : files) {
    // A file deleted meanwhile (garbage collection) is absent: nothing to do.
    ReaderLock fl(&lf->lock());
    VALLOW_RETURN_IF_ERROR(lf->Sync());
  }
  // Every file below `newest` is finished and now synced. Concurrent syncs
  // only ever raise the mark.
  uint32_t cur = from;
  while (cur < newest &&
         !unsyncedFrom_.compare_exchange_weak(cur, newest, std::memory_order_acq_rel)) {
  }
  return Status();
}

Status ValueLog::Close() {
  if (closed_) return Status();
  closed_ = true;
  if (writebackCloser_) {
    // The queued ranges are started first; the files' syncs below wait for
    // them.
    writebackCh_->Close();
    writebackCloser_->Wait();
    writebackCloser_.reset();
  }
  if (inMemory_ || dirPath.empty()) return Status();
  opt_.Infof("Stopping garbage collection of values.");
  Status first;
  WriterLock l(&filesLock);
  for (auto& [fid, lf] : filesMap) {
    WriterLock fl(&lf->lock());
    int64_t size = -1;
    if (!opt_.ReadOnly && fid == maxFid) {
      size = writableLogOffset.load(std::memory_order_relaxed);
    }
    Status s = lf->Close(size);
    if (first.ok() && !s.ok()) first = s;
  }
  if (discardStats_) {
    Status s = discardStats_->Close();
    if (first.ok() && !s.ok()) first = s;
  }
  return first;
}

Status ValueLog::removeLogFile(const std::shared_ptr<LogFile>& lf) {
  WriterLock fl(&lf->lock());
  return lf->Delete();
}

Status ValueLog::forgetDiscard(uint32_t fid) {
  if (!discardStats_) return Status();
  return discardStats_->Update(fid, -1).status();
}

Status ValueLog::deleteLogFile(const std::shared_ptr<LogFile>& lf) {
  if (!lf) return Status();
  VALLOW_RETURN_IF_ERROR(removeLogFile(lf));
  // The removal is durable before the file's discard count goes. In the
  // other order a power cut could keep the count's reset (a mapped page
  // written back) and undo the removal: the file would come back with
  // nothing live in it and a count of 0, which no collection ever picks.
  // A count left for a file that is gone is dropped by pickLog.
  VALLOW_RETURN_IF_ERROR(z::FileSystem::Or(opt_.FS)->SyncDir(dirPath));
  return forgetDiscard(lf->fid());
}

Result<int> ValueLog::dropAll() {
  if (inMemory_) return 0;
  // The new file first, its name durable, then the removals: whatever a
  // crash keeps of them, a file with an id above every old one is there, so
  // a reopened log never hands an old id to a new file. Ids go on from
  // maxFid in this process too, so a value pointer taken before the drop (a
  // held item, a read-ahead, a log a crash brought back) can only miss its
  // file, never read a newer file that took its id.
  Result<std::shared_ptr<LogFile>> created = createVlogFile();
  if (!created.ok()) return created.status();
  const uint32_t newFid = (*created)->fid();
  std::vector<uint32_t> removed;
  Status first;
  {
    WriterLock l(&filesLock);
    // Every file is tried and forgotten: one that cannot be deleted must
    // not leave the log pointing at a closed file.
    for (auto it = filesMap.begin(); it != filesMap.end();) {
      if (it->first == newFid) {
        ++it;
        continue;
      }
      Status s = removeLogFile(it->second);
      if (s.ok()) {
        removed.push_back(it->first);
      } else if (first.ok()) {
        first = s;
      }
      it = filesMap.erase(it);
    }
    filesToBeDeleted.clear();
  }
  // The removals are durable before the drop reports success, and before
  // the files' discard counts go (see deleteLogFile).
  Status synced = z::FileSystem::Or(opt_.FS)->SyncDir(dirPath);
  if (!synced.ok() && first.ok()) first = synced;
  if (synced.ok()) {
    for (uint32_t fid : removed) {
      if (Status s = forgetDiscard(fid); !s.ok() && first.ok()) first = s;
    }
  }
  const int count = static_cast<int>(removed.size());
  opt_.Infof("Value logs deleted. Created value log file: {}", newFid);
  if (!first.ok()) return first;
  return count;
}

std::vector<uint32_t> ValueLog::sortedFids() {
  ReaderLock l(&filesLock);
  std::vector<uint32_t> out;
  for (const auto& [fid, lf] : filesMap) {
    if (std::find(filesToBeDeleted.begin(), filesToBeDeleted.end(), fid) ==
        filesToBeDeleted.end()) {
      out.push_back(fid);
    }
  }
  return out;  // the map is ordered
}

std::vector<ValueLog::FileInfo> ValueLog::fileInfos() {
  std::map<uint64_t, int64_t> discards;
  ReaderLock l(&filesLock);
  // The discard statistics' lock comes after filesLock, as in pickLog.
  if (discardStats_) {
    discardStats_->Iterate([&discards](uint64_t fid, uint64_t discard) {
      discards[fid] = static_cast<int64_t>(discard);
    });
  }
  std::vector<FileInfo> out;
  for (const auto& [fid, lf] : filesMap) {
    if (std::find(filesToBeDeleted.begin(), filesToBeDeleted.end(), fid) !=
        filesToBeDeleted.end()) {
      continue;
    }
    FileInfo info;
    info.fid = fid;
    info.path = lf->path();
    info.size = fid == maxFid ? writableOffset() : lf->size();
    if (auto it = discards.find(fid); it != discards.end()) info.discard = it->second;
    out.push_back(std::move(info));
  }
  return out;
}

Status ValueLog::updateDiscardStats(const std::map<uint32_t, int64_t>& stats) {
  if (inMemory_ || !discardStats_) return Status();
  // Every count is tried: one that cannot be recorded (a full disk) does not
  // keep the others from being counted. The first failure is returned.
  Status first;
  for (const auto& [fid, bytes] : stats) {
    Status s = discardStats_->Update(fid, bytes).status();
    if (first.ok()) first = s;
  }
  return first;
}

Status ValueLog::decrIteratorCount() {
  if (numActiveIterators.fetch_sub(1, std::memory_order_acq_rel) - 1 != 0) return Status();
  std::vector<std::shared_ptr<LogFile>> lfs;
  {
    WriterLock l(&filesLock);
    for (uint32_t fid : filesToBeDeleted) {
      auto it = filesMap.find(fid);
      if (it == filesMap.end()) continue;
      lfs.push_back(it->second);
      filesMap.erase(it);
    }
    filesToBeDeleted.clear();
  }
  for (const auto& lf : lfs) VALLOW_RETURN_IF_ERROR(deleteLogFile(lf));
  return Status();
}

}  // namespace vallow

#include "backup_load.h"

#include <errno.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <utility>

#include "db.h"
#include "meta.h"
#include "txn.h"
#include "y/coding.h"
#include "y/error.h"
#include "y/key.h"

namespace vallow {

Result<size_t> FdReader::Read(char* buf, size_t n) {
  for (;;) {
    ssize_t got = ::read(fd_, buf, n);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno == EINTR) continue;
    return Status::IOError(fmt::format("read: {}", std::strerror(errno)));
  }
}

Result<size_t> StringReader::Read(char* buf, size_t n) {
  n = std::min(n, data_.size());
  std::memcpy(buf, data_.data(), n);
  data_.remove_prefix(n);
  return n;
}

namespace {

// Meta bits a loaded version keeps. The transaction bits belong to the
// commit that wrote the backed-up database and would make the log replay of
// this one wait for an end-of-transaction marker that never comes; the
// value-pointer bit is the write path's to set, since a backup holds values
// themselves.
constexpr uint8_t kLoadedMetaBits = bitDelete | bitDiscardEarlierVersions | bitMergeEntry;

// The key for messages: its first bytes in hex.
std::string KeyForMessage(std::string_view key) {
  constexpr size_t kMax = 32;
  std::string s;
  for (unsigned char c : key.substr(0, kMax)) s += fmt::format("{:02x}", c);
  if (key.size() > kMax) s += "...";
  return s;
}

// Front end of the source Load reads: a buffer of kLoadBufferSize bytes in
// front of a source that does not buffer enough itself, and the count of
// bytes consumed, for error messages.
class LoadSource {
 public:
  explicit LoadSource(BackupReader* r) : r_(r) {
    if (r_->BufferSize() < kLoadBufferSize) buf_.resize(kLoadBufferSize);
  }

  // Fills `dst` with `n` bytes; returns how many it got, fewer only at the
  // end of the input.
  Result<size_t> ReadFull(char* dst, size_t n) {
    size_t got = 0;
    while (got < n) {
      if (pos_ < end_) {
        size_t k = std::min(n - got, end_ - pos_);
        std::memcpy(dst + got, buf_.data() + pos_, k);
        pos_ += k;
        got += k;
        continue;
      }
      // Large reads go straight to the destination: a copy through the
      // buffer would only add one.
      if (buf_.empty() || n - got >= buf_.size()) {
        Result<size_t> r = r_->Read(dst + got, n - got);
        if (!r.ok()) return r.status();
        if (*r == 0) break;
        got += *r;
      } else {
        Result<size_t> r = r_->Read(buf_.data(), buf_.size());
        if (!r.ok()) return r.status();
        if (*r == 0) break;
        pos_ = 0;
        end_ = *r;
      }
    }
    consumed_ += got;
    return got;
  }

  // Bytes handed out by ReadFull so far.
  uint64_t consumed() const { return consumed_; }

 private:
  BackupReader* const r_;
  std::string buf_;  // empty when the source buffers enough itself
  size_t pos_ = 0, end_ = 0;
  uint64_t consumed_ = 0;
};

// Growth step of the decoding buffer for a record whose bytes have not
// arrived yet: a damaged length must not make Load allocate gigabytes that
// the input never fills.
constexpr size_t kPayloadGrowth = 64 << 20;

// Reads the `len` payload bytes of the record at `offset` into `buf`, which
// keeps its size between records. A record longer than the buffer makes it
// exactly `len` long, allocated as the bytes arrive.
Status ReadPayload(LoadSource* src, uint64_t offset, size_t len, std::string* buf) {
  size_t got = 0;
  while (got < len) {
    size_t want = std::min(len, got + kPayloadGrowth);
    if (buf->size() < want) buf->resize(want);
    Result<size_t> r = src->ReadFull(buf->data() + got, want - got);
    if (!r.ok()) {
      return y::Wrap(
          r.status(),
          fmt::format("while reading the payload of the backup record at offset {}", offset));
    }
    got += *r;
    if (got < want) {
      return Status::Corruption(
          fmt::format("backup record at offset {} is cut short: input ends after {} of its {} "
                      "payload bytes (at offset {})",
                      offset, got, len, src->consumed()));
    }
  }
  return Status();
}

// Checks the header or trailer `info` of the record at `offset` against
// what came before it: a header only first, a trailer only after a header,
// with its `since` and counts, and neither holding versions.
Status checkBackupInfo(const vallowpb4::BackupInfo& info, int kvs, uint64_t offset, bool header,
                       bool trailer, uint64_t since, uint64_t records, uint64_t entries) {
  const char* what = info.trailer() ? "closing record" : "header";
  auto bad = [&](std::string_view why) {
    return Status::Corruption(
        fmt::format("backup record at offset {} is a {} that {}", offset, what, why));
  };
  if (kvs != 0) return bad("also holds versions");
  if (!info.trailer()) {
    if (offset != 0) return bad("is not the first record");
    return Status();
  }
  if (!header) return bad("has no header before it");
  if (trailer) return bad("follows another one");
  if (info.since() != since) {
    return bad(fmt::format("gives since {} where the header gives {}", info.since(), since));
  }
  if (info.records() != records || info.entries() != entries) {
    return bad(fmt::format("counts {} records and {} entries where the backup holds {} and {}",
                           info.records(), info.entries(), records, entries));
  }
  return Status();
}

}  // namespace

// A header or trailer is a few varints: a longer record is one of versions,
// which InspectBackup need not read.
constexpr uint64_t kMaxInfoRecordSize = 256;

Result<BackupSummary> InspectBackup(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    return Status::IOError(fmt::format("stat: {}", std::strerror(errno)));
  }
  if (!S_ISREG(st.st_mode)) {
    return Status::InvalidArgument("not a regular file: only a file can be checked before loading");
  }
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  auto preadFull = [fd](char* buf, size_t n, uint64_t off) -> Result<size_t> {
    size_t got = 0;
    while (got < n) {
      ssize_t r = ::pread(fd, buf + got, n - got, static_cast<off_t>(off + got));
      if (r < 0) {
        if (errno == EINTR) continue;
        return Status::IOError(fmt::format("read: {}", std::strerror(errno)));
      }
      if (r == 0) break;
      got += static_cast<size_t>(r);
    }
    return got;
  };
  // Parses the record at `off` with payload length `len`.
  auto parse = [&](uint64_t off, uint64_t len, vallowpb4::KVList* list) -> Status {
    std::string payload(len, '\0');
    Result<size_t> got = preadFull(payload.data(), len, off + kBackupLenSize);
    if (!got.ok()) return got.status();
    if (*got < len || !list->ParseFromArray(payload.data(), static_cast<int>(len))) {
      return Status::Corruption(fmt::format(
          "backup record at offset {} does not parse: its {} payload bytes are not a KVList", off,
          len));
    }
    return Status();
  };

  BackupSummary sum;
  sum.size = size;
  uint64_t off = 0, lastOff = 0, lastLen = 0, count = 0;
  while (off < size) {
    char lenBuf[kBackupLenSize];
    Result<size_t> got = preadFull(lenBuf, sizeof(lenBuf), off);
    if (!got.ok()) return got.status();
    if (*got < sizeof(lenBuf)) {
      return Status::Corruption(fmt::format(
          "backup record at offset {} is cut short: input ends after {} of the 8 bytes of its "
          "length",
          off, *got));
    }
    const uint64_t len = y::GetLittleEndian64(lenBuf);
    if (len > kMaxBackupRecordSize) {
      return Status::Corruption(
          fmt::format("backup record at offset {} has a bad length: {} bytes (at most {})", off,
                      len, kMaxBackupRecordSize));
    }
    if (len > size - off - sizeof(lenBuf)) {
      return Status::Corruption(
          fmt::format("backup record at offset {} is cut short: input ends after {} of its {} "
                      "payload bytes (at offset {})",
                      off, size - off - sizeof(lenBuf), len, size));
    }
    if (count == 0 && len <= kMaxInfoRecordSize) {
      vallowpb4::KVList first;
      if (Status s = parse(off, len, &first); !s.ok()) return s;
      if (first.has_backup_info()) {
        const vallowpb4::BackupInfo& info = first.backup_info();
        if (Status s = checkBackupInfo(info, first.kv_size(), off, false, false, 0, 0, 0);
            !s.ok()) {
          return s;
        }
        sum.hasHeader = true;
        sum.since = info.since();
      }
    }
    lastOff = off;
    lastLen = len;
    ++count;
    off += sizeof(lenBuf) + len;
  }
  vallowpb4::KVList last;
  if (count >= 2 && lastLen <= kMaxInfoRecordSize) {
    if (Status s = parse(lastOff, lastLen, &last); !s.ok()) return s;
  }
  if (!sum.hasHeader) {
    if (last.has_backup_info()) {
      return checkBackupInfo(last.backup_info(), last.kv_size(), lastOff, false, false, 0, 0, 0);
    }
    return sum;
  }
  if (count < 2 || !last.has_backup_info() || !last.backup_info().trailer()) {
    return Status::Corruption(fmt::format(
        "backup is incomplete: input ends at offset {} without the closing record that every "
        "complete backup has (the backup was cut short)",
        size));
  }
  const vallowpb4::BackupInfo& info = last.backup_info();
  // The entry count needs every record parsed: the load checks it.
  if (Status s = checkBackupInfo(info, last.kv_size(), lastOff, true, false, sum.since, count - 2,
                                 info.entries());
      !s.ok()) {
    return s;
  }
  sum.complete = true;
  sum.until = info.until();
  sum.records = info.records();
  sum.entries = info.entries();
  return sum;
}

KVLoader::KVLoader(DB* db, int maxPendingWrites) : db_(db), throttle_(maxPendingWrites) {
  entries_.reserve(static_cast<size_t>(std::max<int64_t>(db_->MaxBatchCount(), 0)));
}

KVLoader::~KVLoader() {
  // The completions of batches in flight call into throttle_: they must all
  // have run before it goes.
  (void)Finish();
}

Status KVLoader::Set(vallowpb4::KV kv) {
  const std::string_view key = kv.key();
  if (key.empty()) return ErrEmptyKey;
  auto where = [&] {
    return fmt::format("key {} at version {}", KeyForMessage(key), kv.version());
  };
  if (key.starts_with(vallowPrefix)) return y::Wrap(ErrInvalidKey, where());
  if (static_cast<int64_t>(key.size()) > kMaxKeySize) {
    return exceedsSizeError("Key", kMaxKeySize, key);
  }
  const Options& opt = db_->opt();
  if (static_cast<int64_t>(kv.value().size()) > opt.ValueLogFileSize) {
    return y::Wrap(exceedsSizeError("Value", opt.ValueLogFileSize, kv.value()), where());
  }
  if (opt.InMemory) {
    // Without a value log every value stays in the memtable, as for a
    // transaction's writes.
    const int64_t threshold = db_->threshold()->valueThreshold();
    if (static_cast<int64_t>(kv.value().size()) > threshold) {
      return y::Wrap(exceedsSizeError("Value", threshold, kv.value()), where());
    }
  }
  // The next transaction timestamp becomes the highest version + 1.
  if (kv.version() == std::numeric_limits<uint64_t>::max()) {
    return Status::InvalidArgument(where() + " leaves no next timestamp");
  }
  if (Status s = db_->isBanned(key); !s.ok()) return y::Wrap(s, where());

  Entry e;
  e.Key = y::KeyWithTs(key, kv.version());
  e.Value = std::move(*kv.mutable_value());
  e.UserMeta = kv.user_meta().empty() ? 0 : static_cast<uint8_t>(kv.user_meta()[0]);
  e.meta = kv.meta().empty() ? 0 : static_cast<uint8_t>(kv.meta()[0]) & kLoadedMetaBits;
  e.ExpiresAt = kv.expires_at();
  const int64_t size = e.estimateSizeAndSetThreshold(db_->threshold()->valueThreshold());
  const int64_t count = static_cast<int64_t>(entries_.size());
  if (count > 0 &&
      (count + 1 >= db_->MaxBatchCount() || size + entriesSize_ >= db_->MaxBatchSize() ||
       totalSize_ >= kLoaderMaxTotalSize)) {
    if (Status s = send(); !s.ok()) return s;
  }
  totalSize_ += size + static_cast<int64_t>(e.Value.size());
  entriesSize_ += size;
  entries_.push_back(std::move(e));
  return Status();
}

Status KVLoader::send() {
  if (Status s = throttle_.Do(); !s.ok()) return s;
  std::vector<Entry> batch;
  batch.swap(entries_);
  entries_.reserve(batch.size());
  entriesSize_ = 0;
  totalSize_ = 0;
  y::Throttle* t = &throttle_;
  Status s = db_->batchSetAsync(std::move(batch), [t](Status st) { t->Done(st); });
  if (!s.ok()) {
    // Never queued: no completion will release the slot.
    throttle_.Done(Status());
    return s;
  }
  return Status();
}

Status KVLoader::Finish() {
  if (finished_) return finishErr_;
  finished_ = true;
  Status sendErr;
  if (!entries_.empty()) sendErr = send();
  Status waitErr = throttle_.Finish();
  finishErr_ = sendErr.ok() ? waitErr : sendErr;
  return finishErr_;
}

std::unique_ptr<KVLoader> DB::NewKVLoader(int maxPendingWrites) {
  return std::make_unique<KVLoader>(this, maxPendingWrites);
}

Status DB::Load(BackupReader* r, int maxPendingWrites) {
  LoadSource src(r);
  // The decoding buffer: reused for every record, grown for a longer one.
  std::string payload(1024, '\0');
  vallowpb4::KVList list;
  std::unique_ptr<KVLoader> loader = NewKVLoader(maxPendingWrites);

  // What the header and trailer promise, checked as the records go by.
  bool header = false, trailer = false;
  uint64_t since = 0, records = 0, entries = 0;
  auto read = [&]() -> Status {
    for (;;) {
      const uint64_t offset = src.consumed();
      char lenBuf[kBackupLenSize];
      Result<size_t> got = src.ReadFull(lenBuf, sizeof(lenBuf));
      if (!got.ok()) {
        return y::Wrap(
            got.status(),
            fmt::format("while reading the length of the backup record at offset {}", offset));
      }
      if (*got == 0) {
        // The end, exactly at a record boundary.
        if (header && !trailer) {
          return Status::Corruption(fmt::format(
              "backup is incomplete: input ends at offset {} after {} records without the "
              "closing record that every complete backup has (the backup was cut short)",
              offset, records));
        }
        return Status();
      }
      if (*got < sizeof(lenBuf)) {
        return Status::Corruption(fmt::format(
            "backup record at offset {} is cut short: input ends after {} of the 8 bytes of its "
            "length",
            offset, *got));
      }
      const uint64_t len = y::GetLittleEndian64(lenBuf);
      if (len > kMaxBackupRecordSize) {
        return Status::Corruption(
            fmt::format("backup record at offset {} has a bad length: {} bytes (at most {})",
                        offset, len, kMaxBackupRecordSize));
      }
      if (Status s = ReadPayload(&src, offset, len, &payload); !s.ok()) return s;
      if (!list.ParseFromArray(payload.data(), static_cast<int>(len))) {
        return Status::Corruption(fmt::format(
            "backup record at offset {} does not parse: its {} payload bytes are not a KVList",
            offset, len));
      }
      if (list.has_backup_info()) {
        const vallowpb4::BackupInfo& info = list.backup_info();
        if (Status s = checkBackupInfo(info, list.kv_size(), offset, header, trailer, since,
                                       records, entries);
            !s.ok()) {
          return s;
        }
        if (info.trailer()) {
          trailer = true;
        } else {
          header = true;
          since = info.since();
        }
        continue;
      }
      if (trailer) {
        return Status::Corruption(fmt::format(
            "backup record at offset {} follows the closing record of the backup", offset));
      }
      ++records;
      entries += static_cast<uint64_t>(list.kv_size());
      for (vallowpb4::KV& kv : *list.mutable_kv()) {
        const uint64_t version = kv.version();
        if (Status s = loader->Set(std::move(kv)); !s.ok()) {
          return y::Wrap(s, fmt::format("while loading the backup record at offset {}", offset));
        }
        if (version >= orc_->nextTs()) orc_->setNextTs(version + 1);
      }
    }
  };
  Status err = read();
  // Even after an error: no completion may outlive the loader, and the
  // versions already handed over must become readable.
  Status finished = loader->Finish();
  if (err.ok() && !finished.ok()) {
    err = y::Wrap(finished, fmt::format("while writing the backup records read up to offset {}",
                                        src.consumed()));
  }

  // New reads wait for the transaction watermark to reach their read
  // timestamp (next timestamp - 1); loaded versions never passed through
  // it, so mark it done up to there.
  const uint64_t last = orc_->nextTs() - 1;
  if (last > orc_->txnMark().DoneUntil()) orc_->txnMark().Done(last);
  return err;
}

}  // namespace vallow

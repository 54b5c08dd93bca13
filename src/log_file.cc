#include "log_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <utility>
#include <vector>

#include "meta.h"
#include "y/checksum.h"
#include "y/coding.h"
#include "y/encrypt.h"
#include "y/error.h"
#include "y/key.h"
#include "z/file.h"
#include "z/file_system.h"

namespace vallow {

const Status errTruncate = Status::Sentinel(Code::kCorruption, "Do truncate");

namespace {

constexpr size_t kBaseIVSize = 12;
constexpr size_t kCrcSize = 4;

std::string Quote(std::string_view s) { return fmt::format("\"{}\"", s); }

// Reads a varint that must fit in 32 bits; 0 when incomplete or too wide.
int GetUvarint32(std::string_view in, uint32_t* v) {
  uint64_t x = 0;
  int n = y::GetUvarint(in.substr(0, std::min<size_t>(in.size(), 5)), &x);
  if (n == 0 || x > UINT32_MAX) return 0;
  *v = static_cast<uint32_t>(x);
  return n;
}

}  // namespace

int Header::Encode(char* out) const {
  out[0] = static_cast<char>(meta);
  out[1] = static_cast<char>(userMeta);
  int n = 2;
  n += y::PutUvarint(out + n, klen);
  n += y::PutUvarint(out + n, vlen);
  n += y::PutUvarint(out + n, expiresAt);
  return n;
}

int Header::Decode(std::string_view buf) {
  if (buf.size() < 2) return 0;
  meta = static_cast<uint8_t>(buf[0]);
  userMeta = static_cast<uint8_t>(buf[1]);
  size_t n = 2;
  int k = GetUvarint32(buf.substr(n), &klen);
  if (k == 0) return 0;
  n += k;
  k = GetUvarint32(buf.substr(n), &vlen);
  if (k == 0) return 0;
  n += k;
  k = y::GetUvarint(buf.substr(n), &expiresAt);
  if (k == 0) return 0;
  return static_cast<int>(n + k);
}

LogFile::LogFile(uint32_t fid, KeyRegistry* registry, bool sync_writes, z::FileSystem* fs)
    : fid_(fid), registry_(registry), fs_(fs), syncWrites_(sync_writes) {}

Result<bool> LogFile::open(const std::string& p, int flags, int64_t fsize) {
  path_ = p;
  writable_ = (flags & O_ACCMODE) != O_RDONLY;
  Result<z::OpenedMmapFile> opened = z::OpenMmapFile(fs_, path_, flags, fsize);
  if (!opened.ok()) return y::Wrapf(opened.status(), "while opening file: {}", path_);
  mf_ = std::move(opened->file);
  const bool fresh = opened->created;
  if (fresh) {
    Status b = bootstrap();
    if (!b.ok()) {
      // The header failure is what the caller needs; a failed removal of the
      // half-made file is added to it.
      return y::CombineErrors(b, mf_.Delete());
    }
  }
  size_.store(static_cast<uint32_t>(mf_.size()), std::memory_order_relaxed);
  if (mf_.size() < vlogHeaderSize) return false;  // damaged; replay handles it

  uint64_t key_id = y::GetBigEndian64(mf_.data());
  if (key_id != 0) {
    if (registry_ == nullptr) {
      return y::Wrapf(y::Wrapf(ErrInvalidDataKeyID, "Error for the KEY ID {}", key_id),
                      "While opening vlog file {}", fid_);
    }
    auto dk = registry_->DataKey(key_id);
    if (!dk.ok()) return y::Wrapf(dk.status(), "While opening vlog file {}", fid_);
    dataKey_ = std::move(dk).value();
  } else {
    dataKey_ = nullptr;
  }
  baseIV_.assign(mf_.data() + 8, kBaseIVSize);
  return fresh;
}

Status LogFile::bootstrap() {
  KeyRegistry::DataKeyPtr dk;
  if (registry_ != nullptr) {
    auto r = registry_->LatestDataKey();
    if (!r.ok()) return y::Wrapf(r.status(), "Error while retrieving datakey in logFile.bootstarp");
    dk = std::move(r).value();
  }
  if (mf_.size() < vlogHeaderSize) {
    return Status::Corruption(fmt::format("log file {} is too small for its header", path_));
  }
  dataKey_ = dk;
  y::PutBigEndian64(mf_.data(), keyID());
  char iv[kBaseIVSize];
  Status s = y::RandomBytes(iv, sizeof(iv));
  if (!s.ok()) return y::Wrapf(s, "Error while creating base IV, while creating logfile");
  std::memcpy(mf_.data() + 8, iv, sizeof(iv));
  baseIV_.assign(iv, sizeof(iv));
  zeroNextEntry();
  return Status();
}

std::string LogFile::generateIV(uint32_t offset) const {
  std::string iv(y::kIVSize, '\0');
  std::memcpy(iv.data(), baseIV_.data(), std::min(baseIV_.size(), kBaseIVSize));
  y::PutBigEndian32(iv.data() + kBaseIVSize, offset);
  return iv;
}

Result<std::string> LogFile::decryptKV(std::string_view buf, uint32_t offset) const {
  return y::XORBlockAllocate(buf, dataKey_->data(), generateIV(offset));
}

Result<uint32_t> LogFile::encodeEntry(std::string* buf, const Entry& e, uint32_t offset) const {
  Header h;
  h.expiresAt = e.ExpiresAt;
  h.meta = e.meta;
  h.userMeta = e.UserMeta;
  return encodeRecord(buf, h, e.Key, e.Value, offset);
}

Result<uint32_t> LogFile::encodeRecord(std::string* buf, const Header& header, std::string_view key,
                                       std::string_view value, uint32_t offset) const {
  Header h = header;
  h.klen = static_cast<uint32_t>(key.size());
  h.vlen = static_cast<uint32_t>(value.size());
  char hbuf[maxHeaderSize];
  int hlen = h.Encode(hbuf);

  const size_t start = buf->size();
  const size_t total = hlen + key.size() + value.size() + kCrcSize;
  buf->reserve(start + total);
  buf->append(hbuf, hlen);
  const size_t kv_at = buf->size();
  buf->append(key);
  buf->append(value);
  if (dataKey_ != nullptr) {
    // Key and value form one counter-mode stream under the record's IV.
    char* kv = buf->data() + kv_at;
    Status s = y::XORBlock(kv, std::string_view(kv, buf->size() - kv_at), dataKey_->data(),
                           generateIV(offset));
    if (!s.ok()) {
      buf->resize(start);
      return y::Wrapf(s, "Error while encoding entry for vlog.");
    }
  }
  uint32_t crc = y::Crc32c(std::string_view(buf->data() + start, buf->size() - start));
  char cbuf[kCrcSize];
  y::PutBigEndian32(cbuf, crc);
  buf->append(cbuf, kCrcSize);
  return static_cast<uint32_t>(total);
}

uint32_t LogFile::frameRecord(const Header& header, std::string_view key, std::string_view value,
                              char* frame, std::vector<std::string_view>* pieces) const {
  // Invariant: enciphered records are never borrowed from their entry.
  y::AssertTrue(dataKey_ == nullptr);
  Header h = header;
  h.klen = static_cast<uint32_t>(key.size());
  h.vlen = static_cast<uint32_t>(value.size());
  const size_t hlen = static_cast<size_t>(h.Encode(frame));
  uint32_t crc = y::Crc32cExtend(0, frame, hlen);
  crc = y::Crc32cExtend(crc, key.data(), key.size());
  crc = y::Crc32cExtend(crc, value.data(), value.size());
  char* const crc_at = frame + maxHeaderSize;
  y::PutBigEndian32(crc_at, crc);
  pieces->emplace_back(frame, hlen);
  pieces->push_back(key);
  pieces->push_back(value);
  pieces->emplace_back(crc_at, kCrcSize);
  return static_cast<uint32_t>(hlen + key.size() + value.size() + kCrcSize);
}

Status LogFile::writeEntry(std::string* buf, const Entry& e) {
  buf->clear();
  VALLOW_ASSIGN_OR_RETURN(uint32_t n, encodeEntry(buf, e, writeAt_));
  if (uint64_t{writeAt_} + n > mf_.size()) {
    // The owner sizes the file for its memtable; a record past the mapping
    // is refused rather than written out of bounds.
    return Status::FailedPrecondition(
        fmt::format("log file {}: record of {} bytes at {} does not fit its {} bytes", path_, n,
                    writeAt_, mf_.size()));
  }
  std::memcpy(mf_.data() + writeAt_, buf->data(), n);
  writeAt_ += n;
  zeroNextEntry();
  dropWrittenPages();
  return Status();
}

Status LogFile::writeRecord(std::string_view key, std::string_view value, uint64_t expiresAt,
                            uint8_t meta, uint8_t userMeta) {
  Header h;
  h.klen = static_cast<uint32_t>(key.size());
  h.vlen = static_cast<uint32_t>(value.size());
  h.expiresAt = expiresAt;
  h.meta = meta;
  h.userMeta = userMeta;
  char hbuf[maxHeaderSize];
  const size_t hlen = static_cast<size_t>(h.Encode(hbuf));
  const uint64_t n = hlen + key.size() + value.size() + kCrcSize;
  if (uint64_t{writeAt_} + n > mf_.size()) {
    // As writeEntry: refused rather than written out of bounds.
    return Status::FailedPrecondition(
        fmt::format("log file {}: record of {} bytes at {} does not fit its {} bytes", path_, n,
                    writeAt_, mf_.size()));
  }
  // The bytes past writeAt are not part of the log until writeAt moves, and
  // a reader stops at a torn record by its checksum, so the record can be
  // built in place.
  char* const rec = mf_.data() + writeAt_;
  std::memcpy(rec, hbuf, hlen);
  char* const kv = rec + hlen;
  if (!key.empty()) std::memcpy(kv, key.data(), key.size());
  if (!value.empty()) std::memcpy(kv + key.size(), value.data(), value.size());
  if (dataKey_ != nullptr) {
    // Key and value form one counter-mode stream under the record's IV.
    const std::string_view plain(kv, key.size() + value.size());
    Status s = y::XORBlock(kv, plain, dataKey_->data(), generateIV(writeAt_));
    if (!s.ok()) {
      // Nothing past writeAt counts; clear the header bytes written.
      zeroNextEntry();
      return y::Wrapf(s, "Error while encoding entry for vlog.");
    }
  }
  const size_t body = n - kCrcSize;
  y::PutBigEndian32(rec + body, y::Crc32c(std::string_view(rec, body)));
  writeAt_ += static_cast<uint32_t>(n);
  zeroNextEntry();
  dropWrittenPages();
  return Status();
}

void LogFile::dropWrittenPages() {
  // A memtable log is written once and read again only by a replay after a
  // restart; its pages behind the write position would otherwise stay in
  // this process's resident memory, up to the memtable size per log. The
  // page holding writeAt_ is kept: the next record and its zeroed header
  // go there.
  if (writeAt_ < dropFrom_) dropFrom_ = 0;  // the position moved back (a reuse)
  if (writeAt_ - dropFrom_ < kDropBehindBytes) return;
  // Failure costs only memory: the bytes are in the file either way.
  (void)mf_.DropResident(dropFrom_, writeAt_ - dropFrom_);
  // From the page holding writeAt_, which was kept.
  static const uint32_t page = static_cast<uint32_t>(::sysconf(_SC_PAGESIZE));
  dropFrom_ = writeAt_ / page * page;
}

void LogFile::zeroNextEntry() {
  z::ZeroOut(mf_.data(), mf_.size(), writeAt_, int64_t{writeAt_} + maxHeaderSize);
}

Status LogFile::readEntry(uint32_t offset, Entry* e, uint32_t* len) const {
  const size_t end = mf_.size();
  if (offset >= end) return ErrEOF;
  std::string_view rest(mf_.data() + offset, end - offset);
  Header h;
  int hlen = h.Decode(rest.substr(0, std::min<size_t>(rest.size(), maxHeaderSize)));
  if (hlen == 0) return errTruncate;  // ends inside the header, or a length too wide
  if (h.klen > kMaxRecordKeySize) return errTruncate;
  const uint64_t kvlen = uint64_t{h.klen} + h.vlen;
  const uint64_t total = hlen + kvlen + kCrcSize;
  if (total > rest.size() || offset + total > UINT32_MAX) return errTruncate;

  std::string_view stored = rest.substr(0, hlen + kvlen);
  uint32_t want = y::GetBigEndian32(rest.data() + hlen + kvlen);
  if (y::Crc32c(stored) != want) return errTruncate;

  std::string_view kv = stored.substr(hlen);
  if (dataKey_ != nullptr) {
    VALLOW_ASSIGN_OR_RETURN(std::string plain, decryptKV(kv, offset));
    e->Key.assign(plain.data(), h.klen);
    e->Value.assign(plain.data() + h.klen, h.vlen);
  } else {
    e->Key.assign(kv.data(), h.klen);
    e->Value.assign(kv.data() + h.klen, h.vlen);
  }
  e->meta = h.meta;
  e->UserMeta = h.userMeta;
  e->ExpiresAt = h.expiresAt;
  e->offset = offset;
  e->hlen = hlen;
  e->version = 0;
  e->valThreshold = 0;
  *len = static_cast<uint32_t>(total);
  return Status();
}

Result<uint32_t> LogFile::iterate(bool /*readOnly*/, uint32_t offset, const LogEntryFn& fn) const {
  if (offset == 0) offset = vlogHeaderSize;
  uint32_t valid_end = offset;
  uint32_t pos = offset;
  std::vector<std::pair<Entry, ValuePointer>> pending;  // an open transaction
  uint64_t last_commit = 0;

  auto deliver = [&](const Entry& e, const ValuePointer& vp) -> Status {
    Status s = fn(e, vp);
    if (s.ok()) return s;
    return y::WrapPath(s, "Iteration function", path_);
  };

  // The replay reads the file once through the mapping: the pages behind
  // it are given back as it goes, so that replaying a large file does not
  // make it all resident (failure costs only memory).
  uint32_t drop_from = 0;
  for (;;) {
    if (pos - drop_from >= kDropBehindBytes) {
      (void)mf_.DropResident(drop_from, pos - drop_from);
      drop_from = pos - pos % 4096;
    }
    Entry e;
    uint32_t len = 0;
    Status s = readEntry(pos, &e, &len);
    if (s.Is(ErrEOF) || s.Is(errTruncate)) break;
    if (!s.ok()) return s;
    if (e.Key.empty()) break;  // the zero tail
    ValuePointer vp{fid_, len, pos};
    pos += len;

    if (e.meta & bitTxn) {
      uint64_t ts = y::ParseTs(e.Key);
      if (last_commit == 0) last_commit = ts;
      if (ts != last_commit) break;
      pending.emplace_back(std::move(e), vp);
    } else if (e.meta & bitFinTxn) {
      uint64_t ts = 0;
      const char* b = e.Value.data();
      auto [p, ec] = std::from_chars(b, b + e.Value.size(), ts);
      if (ec != std::errc() || p != b + e.Value.size() || e.Value.empty() || ts != last_commit) {
        break;
      }
      valid_end = pos;
      for (const auto& [te, tvp] : pending) VALLOW_RETURN_IF_ERROR(deliver(te, tvp));
      pending.clear();
      last_commit = 0;
    } else {
      if (last_commit != 0) break;  // a transaction was left open
      valid_end = pos;
      VALLOW_RETURN_IF_ERROR(deliver(e, vp));
    }
  }
  return valid_end;
}

Status LogFile::checkValidEnd(uint32_t end) const {
  // The replay stops at the first record that does not check out. A torn
  // tail is the normal case after a crash and is cut off. But when the bad
  // record's header is intact and a sound record follows the span it
  // claims, the damage is in the middle of the data: cutting there would
  // throw away valid records, so refuse instead.
  Entry bad;
  uint32_t bad_len = 0;
  if (!readEntry(end, &bad, &bad_len).Is(errTruncate)) return Status();
  std::string_view rest(mf_.data() + end, mf_.size() > end ? mf_.size() - end : 0);
  Header h;
  int hlen = h.Decode(rest.substr(0, std::min<size_t>(rest.size(), maxHeaderSize)));
  if (hlen == 0 || h.klen == 0 || h.klen > kMaxRecordKeySize) return Status();
  uint64_t next = uint64_t{end} + hlen + h.klen + h.vlen + kCrcSize;
  Entry e;
  uint32_t len = 0;
  if (next < mf_.size() && readEntry(static_cast<uint32_t>(next), &e, &len).ok() &&
      !e.Key.empty()) {
    return Status::Corruption(fmt::format(
        "corrupt record at offset {} is followed by valid records at offset {}; not truncating",
        end, next));
  }
  return Status();
}

Result<std::string> LogFile::saveCutTail(uint32_t end) const {
  z::FileSystem* fs = z::FileSystem::Or(fs_);
  const std::string_view all(mf_.data(), mf_.size());
  std::string_view tail = end < all.size() ? all.substr(end) : std::string_view();
  const size_t last = tail.find_last_not_of('\0');
  tail = last == std::string_view::npos ? std::string_view() : tail.substr(0, last + 1);
  // O_EXCL: a name taken since the Exists check is skipped, not overwritten.
  for (int n = 0;; n++) {
    std::string name = path_ + ".corrupt";
    if (n > 0) name += "." + std::to_string(n);
    Result<bool> taken = fs->Exists(name);
    if (taken.ok() && *taken) continue;
    Result<z::FileSystem::Opened> f = fs->OpenFile(name, O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (!f.ok()) {
      Result<bool> now = fs->Exists(name);
      if (now.ok() && *now) continue;
      return y::Wrapf(f.status(), "while creating {}", Quote(name));
    }
    Status s = f->file->Append(tail);
    if (s.ok()) s = f->file->Sync();
    Status c = f->file->Close();
    if (s.ok()) s = c;
    if (s.ok()) s = fs->SyncDir(std::filesystem::path(name).parent_path().string());
    if (!s.ok())
      return y::Wrapf(s, "while saving the cut-off tail of {} to {}", Quote(path_), Quote(name));
    return name;
  }
}

Status LogFile::Truncate(int64_t end) { return setLength(end, true); }

Status LogFile::setLength(int64_t end, bool sync) {
  if (!mf_.is_open()) return Status::FailedPrecondition("truncate of a closed log file: " + path_);
  Result<uint64_t> size_now = mf_.file()->Size();
  if (!size_now.ok()) {
    return Status::WithMessage(size_now.status(),
                               fmt::format("while file.stat on file: {}, error: {}\n", path_,
                                           size_now.status().message()));
  }
  if (end >= 0 && *size_now == static_cast<uint64_t>(end)) return Status();
  if (!writable_) {
    return Status::FailedPrecondition(fmt::format("cannot truncate read-only log file {}", path_));
  }
  size_.store(static_cast<uint32_t>(end), std::memory_order_relaxed);
  return sync ? mf_.Truncate(end) : mf_.Resize(end);
}

Status LogFile::doneWriting(uint32_t offset) {
  if (syncWrites_) {
    Status s = mf_.Sync();
    if (!s.ok()) return y::Wrapf(s, "Unable to sync value log: {}", Quote(path_));
  }
  WriterLock l(&lock_);
  // Synced just above when that is asked for; otherwise not at all here.
  Status s = setLength(offset, false);
  if (!s.ok()) return y::Wrapf(s, "Unable to truncate file: {}", Quote(path_));
  return Status();
}

}  // namespace vallow

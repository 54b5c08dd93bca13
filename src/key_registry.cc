/*
 * Keeps the data keys of a database in memory in plain form and in one registry file, where each
 * key is enciphered under the master key in the options. The file is an IV, an enciphered sanity
 * text and then one checksummed record per key. OpenKeyRegistry creates the file if needed and
 * replays its records through readKeyRegistry into the map; LatestDataKey later reuses the newest
 * key or appends a new one, and DataKey looks up older ones by id. The map, the id and time
 * counters and the append offset are shared under mu_. WriteKeyRegistry builds a whole new file
 * and renames it into place.
 */
#include "key_registry.h"

#include <fcntl.h>
#include <openssl/crypto.h>

#include <mutex>

#include "options.h"
#include "y/checksum.h"
#include "y/coding.h"
#include "y/encrypt.h"
#include "y/error.h"
#include "z/file.h"

namespace vallow {

const Status ErrInvalidEncryptionKey = Status::Sentinel(
    Code::kInvalidArgument, "Encryption key's length should beeither 16, 24, or 32 bytes");
const Status ErrEncryptionKeyMismatch =
    Status::Sentinel(Code::kInvalidArgument, "Encryption key mismatch");
const Status ErrInvalidDataKeyID = Status::Sentinel(Code::kCorruption, "Invalid datakey id");

namespace {

// Deciphered, the sanity text of every registry file reads this.
constexpr std::string_view kSanityText = "!vallow!keys";
static_assert(kSanityText.size() == 12);

// Both fields are big-endian 32-bit: bytes 0-3 hold the payload length, bytes 4-7 its CRC-32C.
constexpr size_t kRecordHeaderSize = 8;  // length + crc

// Stands for input that stops partway through a field; a field that is missing altogether in the
// file's header gives y::ErrEOF instead.
const Status kUnexpectedEOF = Status::Corruption("unexpected EOF");

// Zero is accepted because an empty key means the registry is kept in plain form; the other
// lengths are the AES-128, AES-192 and AES-256 key sizes.
bool ValidKeyLength(size_t n) { return n == 0 || n == 16 || n == 24 || n == 32; }

std::string JoinPath(const std::string& dir, std::string_view name) {
  std::string p = dir;
  if (!p.empty() && p.back() != '/') p.push_back('/');
  p.append(name);
  return p;
}

// Clears key material from a string before it is freed.
void Wipe(std::string* s) {
  if (!s->empty()) OPENSSL_cleanse(s->data(), s->size());
  s->clear();
}

// Appends the record of `dk` to `buf`, its data enciphered under
// `storage_key` with dk.iv (plain when the key is empty). `dk` itself is not
// changed.
Status storeDataKey(std::string* buf, std::string_view storage_key, const vallowpb4::DataKey& dk) {
  vallowpb4::DataKey stored;
  stored.set_key_id(dk.key_id());
  stored.set_iv(dk.iv());
  stored.set_created_at(dk.created_at());
  if (!storage_key.empty()) {
    // XORBlockAllocate is its own inverse: the same call with the same key and IV deciphers the
    // data in readKeyRegistry. The IV must therefore be stored in the record in plain form, as set
    // above.
    auto enc = y::XORBlockAllocate(dk.data(), storage_key, dk.iv());
    if (!enc.ok()) return y::Wrapf(enc.status(), "Error while encrypting datakey in storeDataKey");
    stored.set_data(std::move(enc).value());
  } else {
    stored.set_data(dk.data());
  }
  std::string payload;
  bool ok = stored.SerializeToString(&payload);
  if (storage_key.empty()) {
    std::string* d = stored.mutable_data();
    Wipe(d);
  }
  if (!ok) {
    return y::Wrapf(Status::Internal("proto: marshal failed"),
                    "Error while marshaling datakey in storeDataKey");
  }
  char hdr[kRecordHeaderSize];
  y::PutBigEndian32(hdr, static_cast<uint32_t>(payload.size()));
  // The checksum covers the serialized message with its data already enciphered, so a reader can
  // detect damage before using the master key. It says nothing about whether that key is right;
  // the sanity text does that.
  y::PutBigEndian32(hdr + 4, y::Crc32c(payload));
  buf->append(hdr, sizeof(hdr));
  buf->append(payload);
  Wipe(&payload);
  return Status();
}

// Reads the whole of `file` into *out.
Status ReadAll(z::File* file, std::string* out) {
  VALLOW_ASSIGN_OR_RETURN(uint64_t size, file->Size());
  out->resize(size);
  VALLOW_ASSIGN_OR_RETURN(size_t got, file->ReadAt(0, out->data(), out->size()));
  out->resize(got);  // a file that shrank meanwhile: what is there
  return Status();
}

}  // namespace

// The Now override isn't copied from Options.
KeyRegistryOptions KeyRegistryOptionsFrom(const Options& opt) {
  KeyRegistryOptions o;
  o.Dir = opt.Dir;
  o.ReadOnly = opt.ReadOnly;
  o.EncryptionKey = opt.EncryptionKey;
  o.EncryptionKeyRotationDuration = opt.EncryptionKeyRotationDuration;
  o.InMemory = opt.InMemory;
  o.FS = opt.FS;
  return o;
}

Result<std::unique_ptr<KeyRegistry>> OpenKeyRegistry(const Options& opt) {
  return OpenKeyRegistry(KeyRegistryOptionsFrom(opt));
}

// Does no I/O: fp_ stays null until OpenKeyRegistry attaches a file, and code that appends must
// check for that.
KeyRegistry::KeyRegistry(KeyRegistryOptions opt) : opt_(std::move(opt)) {}

KeyRegistry::~KeyRegistry() {
  // Plain key bytes live in the map; clear them before the memory goes.
  for (auto& [id, dk] : dataKeys_) {
    auto* mut = const_cast<vallowpb4::DataKey*>(dk.get());
    // Callers may still hold keys handed out by LatestDataKey, DataKey or DataKeys. A count above
    // one means such a holder exists, and wiping would destroy the key under it.
    if (dk.use_count() == 1) Wipe(mut->mutable_data());
  }
}

int64_t KeyRegistry::Now() const {
  if (opt_.Now) return opt_.Now();
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Requires mu_ held for writing. Despite its name, nextKeyID_ holds the highest id added so far:
// after ids 1, 2 and 5 it is 5, and the next key created gets 6. Taking maxima makes the result
// independent of record order; a repeated id replaces the earlier entry.
void KeyRegistry::AddLocked(DataKeyPtr dk) {
  nextKeyID_ = std::max(nextKeyID_, dk->key_id());
  lastCreated_ = std::max(lastCreated_, dk->created_at());
  dataKeys_[dk->key_id()] = std::move(dk);
}

Status KeyRegistry::readKeyRegistry(std::string_view contents) {
  // The sanity check comes first: with a wrong master key no data key is
  // even looked at.
  if (contents.size() < y::kIVSize) {
    return y::Wrapf(contents.empty() ? y::ErrEOF : kUnexpectedEOF,
                    "Error while reading IV for key registry.");
  }
  std::string_view iv = contents.substr(0, y::kIVSize);
  contents.remove_prefix(y::kIVSize);
  if (contents.size() < kSanityText.size()) {
    return y::Wrapf(contents.empty() ? y::ErrEOF : kUnexpectedEOF,
                    "Error while reading sanity text.");
  }
  std::string sanity(contents.substr(0, kSanityText.size()));
  contents.remove_prefix(kSanityText.size());
  if (!opt_.EncryptionKey.empty()) {
    auto plain = y::XORBlockAllocate(sanity, opt_.EncryptionKey, iv);
    if (!plain.ok()) return y::Wrapf(plain.status(), "During validRegistry");
    sanity = std::move(plain).value();
  }
  // Catches a mismatch either way: an enciphered file opened without a key, or with another one,
  // doesn't yield the expected text, and neither does a plain file opened with a key.
  if (sanity != kSanityText) return ErrEncryptionKeyMismatch;

  WriterLock lock(&mu_);
  while (!contents.empty()) {
    if (contents.size() < kRecordHeaderSize) {
      return y::Wrapf(kUnexpectedEOF, "While reading crc in keyRegistryIterator.next");
    }
    uint32_t len = y::GetBigEndian32(contents.data());
    uint32_t crc = y::GetBigEndian32(contents.data() + 4);
    contents.remove_prefix(kRecordHeaderSize);
    if (contents.empty()) break;  // a header without payload ends the file
    // A length running past the end is an error, not a silent stop. Keys added from earlier
    // records stay in the map, but OpenKeyRegistry discards the registry on failure.
    if (contents.size() < len) {
      return y::Wrapf(kUnexpectedEOF, "While reading protobuf in keyRegistryIterator.next");
    }
    std::string_view payload = contents.substr(0, len);
    contents.remove_prefix(len);
    if (y::Crc32c(payload) != crc) {
      return y::Wrapf(y::ErrChecksumMismatch, "Error while checking checksum for data key.");
    }
    auto dk = std::make_shared<vallowpb4::DataKey>();
    if (!dk->ParseFromArray(payload.data(), static_cast<int>(payload.size()))) {
      return y::Wrapf(Status::Corruption("proto: cannot parse invalid wire-format data"),
                      "While unmarshal of datakey in keyRegistryIterator.next");
    }
    if (!opt_.EncryptionKey.empty()) {
      auto plain = y::XORBlockAllocate(dk->data(), opt_.EncryptionKey, dk->iv());
      if (!plain.ok()) {
        return y::Wrapf(plain.status(), "While decrypting datakey in keyRegistryIterator.next");
      }
      Wipe(dk->mutable_data());
      dk->set_data(std::move(plain).value());
    }
    AddLocked(std::move(dk));
  }
  return Status();
}

// Returns the key to encipher new data with, creating one when the newest has reached the rotation
// age. Without a master key the result is OK but holds a null pointer, which callers must take as
// "do not encipher".
Result<KeyRegistry::DataKeyPtr> KeyRegistry::LatestDataKey() {
  if (opt_.EncryptionKey.empty()) return DataKeyPtr();
  {
    ReaderLock lock(&mu_);
    if (DataKeyPtr dk = FreshLatestLocked()) return dk;
  }
  WriterLock lock(&mu_);
  // Another thread may have rotated while this one waited for the lock.
  if (DataKeyPtr dk = FreshLatestLocked()) return dk;

  auto dk = std::make_shared<vallowpb4::DataKey>();
  std::string iv(y::kIVSize, '\0');
  VALLOW_RETURN_IF_ERROR(y::RandomBytes(iv.data(), iv.size()));
  // A data key is as long as the master key, so a 32-byte master key gives 32-byte data keys.
  std::string key(opt_.EncryptionKey.size(), '\0');
  VALLOW_RETURN_IF_ERROR(y::RandomBytes(key.data(), key.size()));
  dk->set_key_id(nextKeyID_ + 1);
  dk->set_data(std::move(key));
  dk->set_iv(std::move(iv));
  dk->set_created_at(Now());

  if (!opt_.InMemory) {
    // A read-only registry can still return a key that is fresh enough; it fails only here, where
    // a new one would have to be stored.
    if (fp_ == nullptr) {
      return Status::FailedPrecondition(
          "cannot create a data key: the key registry is open read-only");
    }
    std::string buf;
    VALLOW_RETURN_IF_ERROR(storeDataKey(&buf, opt_.EncryptionKey, *dk));
    // O_DSYNC: the record is on disk when the write returns.
    Status s = fp_->WriteAt(fileSize_, buf);
    if (!s.ok()) {
      // A torn record would misalign every later append: cut it off. If
      // even that fails the torn bytes stay, and the next append (at
      // fileSize_) overwrites them.
      (void)fp_->Truncate(fileSize_);
      return s;
    }
    // Moves only after a complete write, so it marks the end of the last good record: at 100, a
    // 60-byte record takes it to 160.
    fileSize_ += buf.size();
  }
  // Comes after the write so that no caller gets a key missing from the file; data enciphered with
  // such a key would be unreadable after a restart.
  AddLocked(dk);
  return DataKeyPtr(std::move(dk));
}

KeyRegistry::DataKeyPtr KeyRegistry::FreshLatestLocked() const {
  // With a rotation of 10 seconds and a key created at 100, the key is reused at 109 and refused
  // at 110. A clock set back gives a negative age, which keeps the key in use.
  if (std::chrono::seconds(Now() - lastCreated_) >= opt_.EncryptionKeyRotationDuration) {
    return nullptr;
  }
  auto it = dataKeys_.find(nextKeyID_);
  return it == dataKeys_.end() ? nullptr : it->second;
}

Result<KeyRegistry::DataKeyPtr> KeyRegistry::DataKey(uint64_t id) const {
  // Id 0 means "not enciphered" and gives a null key with an OK status. Created keys start above
  // it, since their id is nextKeyID_ + 1.
  if (id == 0) return DataKeyPtr();
  ReaderLock lock(&mu_);
  auto it = dataKeys_.find(id);
  if (it == dataKeys_.end()) return y::Wrapf(ErrInvalidDataKeyID, "Error for the KEY ID {}", id);
  return it->second;
}

Status KeyRegistry::Close() {
  // Neither mode keeps a file open: OpenKeyRegistry closes a read-only file once it is read.
  if (opt_.ReadOnly || opt_.InMemory) return Status();
  WriterLock lock(&mu_);
  if (fp_ == nullptr) return Status();
  return fp_->Close();
}

// The returned pointers share the registry's plain keys rather than copying their bytes.
std::vector<KeyRegistry::DataKeyPtr> KeyRegistry::DataKeys() const {
  ReaderLock lock(&mu_);
  std::vector<DataKeyPtr> out;
  out.reserve(dataKeys_.size());
  for (const auto& [id, dk] : dataKeys_) out.push_back(dk);
  return out;
}

// Gives the highest id in use, not the one the next key will get.
uint64_t KeyRegistry::NextKeyID() const {
  ReaderLock lock(&mu_);
  return nextKeyID_;
}

int64_t KeyRegistry::LastCreated() const {
  ReaderLock lock(&mu_);
  return lastCreated_;
}

Result<std::unique_ptr<KeyRegistry>> OpenKeyRegistry(KeyRegistryOptions opt) {
  if (!ValidKeyLength(opt.EncryptionKey.size())) {
    return y::Wrapf(ErrInvalidEncryptionKey, "During OpenKeyRegistry");
  }
  auto reg = std::make_unique<KeyRegistry>(opt);
  if (opt.InMemory) return reg;

  const std::string path = JoinPath(opt.Dir, KeyRegistryFileName);
  z::FileSystem* fs = z::FileSystem::Or(opt.FS);
  const int oflags = opt.ReadOnly ? O_RDONLY : (O_RDWR | O_DSYNC);
  Result<z::FileSystem::Opened> opened = fs->OpenFile(path, oflags);
  if (!opened.ok() && opened.status().IsNotFound()) {
    if (opt.ReadOnly) return reg;  // nothing to read, and nothing may be created
    // The registry is still empty here, so this writes just the IV and sanity text. That file is
    // then reopened and read back like an existing one.
    Status s = WriteKeyRegistry(*reg, opt);
    if (!s.ok()) return y::Wrapf(s, "Error while writing key registry.");
    opened = fs->OpenFile(path, oflags);
    if (!opened.ok()) {
      return y::Wrapf(opened.status(), "Error while opening newly created key registry.");
    }
  } else if (!opened.ok()) {
    return y::Wrapf(opened.status(), "Error while opening key registry.");
  }
  std::unique_ptr<z::File> file = std::move(opened->file);

  std::string contents;
  Status s = ReadAll(file.get(), &contents);
  if (s.ok()) s = reg->readKeyRegistry(contents);
  if (!s.ok()) {
    // Nothing was written through this file, so closing it loses nothing;
    // the read error is what the caller needs.
    (void)file->Close();
    return s;
  }
  // Leaving fp_ null is what makes LatestDataKey refuse to create keys in this mode.
  if (opt.ReadOnly) {
    s = file->Close();
    if (!s.ok()) return s;
    return reg;
  }
  // Appends go after the last record.
  WriterLock lock(&reg->mu_);
  reg->fileSize_ = contents.size();
  reg->fp_ = std::move(file);
  return reg;
}

// Writes every key of `reg` under the master key in `opt`, which may differ from the one `reg` was
// opened with: keys are plain in memory, so this is how a master key is changed. Takes the
// registry's lock through DataKeys, so the caller must not hold it for writing.
Status WriteKeyRegistry(const KeyRegistry& reg, const KeyRegistryOptions& opt) {
  if (!ValidKeyLength(opt.EncryptionKey.size())) {
    return y::Wrapf(ErrInvalidEncryptionKey, "During WriteKeyRegistry");
  }
  std::string iv(y::kIVSize, '\0');
  // Without randomness no key material can be made safely.
  VALLOW_RETURN_IF_ERROR(y::Wrapf(y::RandomBytes(iv.data(), iv.size()),
                                  "Error while generating IV in WriteKeyRegistry"));
  std::string sanity(kSanityText);
  if (!opt.EncryptionKey.empty()) {
    auto enc = y::XORBlockAllocate(kSanityText, opt.EncryptionKey, iv);
    if (!enc.ok()) {
      return y::Wrapf(enc.status(), "Error while encrpting sanity text in WriteKeyRegistry");
    }
    sanity = std::move(enc).value();
  }
  std::string buf = iv + sanity;
  for (const auto& dk : reg.DataKeys()) {
    Status s = storeDataKey(&buf, opt.EncryptionKey, *dk);
    if (!s.ok()) return y::Wrapf(s, "Error while storing datakey in WriteKeyRegistry");
  }

  const std::string tmp = JoinPath(opt.Dir, KeyRegistryRewriteFileName);
  z::FileSystem* fs = z::FileSystem::Or(opt.FS);
  auto f = y::OpenTruncFile(fs, tmp, /*sync=*/true);
  if (!f.ok()) return y::Wrapf(f.status(), "Error while opening tmp file in WriteKeyRegistry");
  // O_DSYNC: the bytes are on disk when the write returns.
  Status s = (*f)->Append(buf);
  if (!s.ok()) {
    // The temporary file is abandoned (the rename never happens), so a close
    // failure on top of the write failure changes nothing.
    (void)(*f)->Close();
    return y::Wrapf(s, "Error while writing buf in WriteKeyRegistry");
  }
  s = (*f)->Close();
  if (!s.ok()) return y::Wrapf(s, "Error while closing tmp file in WriteKeyRegistry");
  const std::string path = JoinPath(opt.Dir, KeyRegistryFileName);
  // The rename replaces the old registry in one step, once the new one is complete and closed, so
  // a failure before it leaves the old file untouched. Syncing the directory afterwards makes the
  // new name itself durable.
  s = fs->Rename(tmp, path);
  if (!s.ok()) return y::Wrapf(s, "Error while renaming file in WriteKeyRegistry");
  return fs->SyncDir(opt.Dir);
}

}  // namespace vallow

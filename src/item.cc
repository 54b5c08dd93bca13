#include "item.h"

#include <fmt/format.h>

#include <limits>
#include <memory>

#include "db.h"
#include "iterator.h"
#include "meta.h"
#include "txn.h"
#include "value_log.h"
#include "value_pointer.h"
#include "y/key.h"

namespace vallow {

namespace {

// Record framing the size estimates assume: a 6-byte entry header and a
// 4-byte checksum around key (with its 8-byte version) and value.
constexpr int64_t kEstimatedHeaderSize = 6;
constexpr int64_t kChecksumSize = 4;
// Moves of a value by garbage collection that one read follows.
constexpr int kMaxMoves = 8;

// Bytes as a list of decimal numbers, "[107 101 121]", the form the
// read-failure log has always had.
std::string ByteList(std::string_view b) {
  std::string out = "[";
  for (size_t i = 0; i < b.size(); i++) {
    if (i > 0) out += ' ';
    out += std::to_string(static_cast<unsigned char>(b[i]));
  }
  out += ']';
  return out;
}

std::string PointerString(const ValuePointer& vp) {
  return fmt::format("{{Fid:{} Len:{} Offset:{}}}", vp.Fid, vp.Len, vp.Offset);
}

// `b` between double quotes with quotes, backslashes and unprintable bytes
// escaped.
std::string Quote(std::string_view b) {
  std::string out = "\"";
  for (unsigned char c : b) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("\\x{:02x}", c);
    }
  }
  out += '"';
  return out;
}

}  // namespace

bool Item::IsDeletedOrExpired() const { return isDeletedOrExpired(meta_, expiresAt_); }

bool Item::DiscardEarlierVersions() const { return (meta_ & bitDiscardEarlierVersions) != 0; }

bool Item::inValueLog() const { return (meta_ & bitValuePointer) != 0; }

void Item::waitFetch() const {
  if (fetcher_ != nullptr) fetcher_->wait(this);
}

Status Item::yieldItemValue(std::string_view* out, ValueLog::ReadResult* rr) const {
  *out = {};
  if (!hasValue()) return Status();
  if (!inValueLog()) {
    *out = vptr_;
    return Status();
  }
  Status s;
  if (vptr_.size() < ValuePointer::kEncodedSize || db_ == nullptr) {
    s = Status::Corruption(
        fmt::format("Invalid value pointer of {} bytes for key {}", vptr_.size(), Quote(key_)));
  } else {
    ValuePointer vp;
    vp.Decode(vptr_);
    s = db_->vlog()->Read(vp, rr);
    // Garbage collection may have moved the value and deleted its file
    // since this item was read from the tree (an item of Get holds no
    // reference on the file, unlike an open iterator). The moved copy keeps
    // the key and version, so the tree leads to it; each move goes to a
    // newer file, so a few tries outrun any collection.
    for (int tries = 0; s.IsNotFound() && tries < kMaxMoves; tries++) {
      Result<vallow::ValueCopy> vs = db_->get(y::KeyWithTs(key_, version_));
      if (!vs.ok() || vs->Version != version_) break;  // that version is gone
      if ((vs->Meta & bitValuePointer) == 0) {
        // Moved inline (the value threshold rose meanwhile).
        rr->SetOwned(std::move(vs->Value));
        s = Status();
        break;
      }
      if (vs->Value.size() < ValuePointer::kEncodedSize) break;
      ValuePointer moved;
      moved.Decode(vs->Value);
      if (moved == vp) break;  // not moved: the error stands
      vp = moved;
      s = db_->vlog()->Read(vp, rr);
    }
  }
  if (s.ok()) {
    *out = rr->value();
    return Status();
  }
  // The read failure is returned to the caller (a value that cannot be
  // read must never pass for an empty one); the log gets the key's stored
  // versions to show where the pointers lead.
  if (db_ != nullptr) {
    db_->opt().Errorf("Unable to read: Key: {}, Version : {}, meta: {}, userMeta: {} Error: {}",
                      ByteList(key_), version_, meta_, userMeta_, s.ToString());
    dumpVersions();
  }
  return s;
}

void Item::dumpVersions() const {
  if (db_->isClosed()) return;
  std::unique_ptr<Txn> txn =
      db_->opt().managedTxns ? db_->NewTransactionAt(std::numeric_limits<uint64_t>::max(), false)
                             : db_->NewTransaction(false);
  IteratorOptions opt;
  opt.AllVersions = true;
  opt.InternalAccess = true;
  opt.PrefetchValues = false;
  std::unique_ptr<Iterator> it = txn->NewKeyIterator(key_, opt);
  for (it->Rewind(); it->Valid(); it->Next()) {
    const vallow::Item* item = it->Item();
    ValuePointer vp;
    if (item->inValueLog() && item->vptr_.size() >= ValuePointer::kEncodedSize) {
      vp.Decode(item->vptr_);
    }
    db_->opt().Errorf("Key: {}, Version : {}, meta: {}, userMeta: {} valuePointer: {}",
                      ByteList(item->key_), item->version_, item->meta_, item->userMeta_,
                      PointerString(vp));
  }
  (void)it->Close();
  txn->Discard();
}

void Item::prefetchValue() {
  ValueLog::ReadResult rr;
  std::string_view v;
  err_ = yieldItemValue(&v, &rr);
  val_.assign(v.data(), v.size());
  prefetched_ = true;
}

Status Item::Value(const std::function<Status(std::string_view)>& fn) const {
  waitFetch();
  if (prefetched_) {
    if (err_.ok() && fn) return fn(val_);
    return err_;
  }
  ValueLog::ReadResult rr;  // pins a value-log value until fn returns
  std::string_view v;
  VALLOW_RETURN_IF_ERROR(yieldItemValue(&v, &rr));
  if (!fn) return Status();
  return fn(v);
}

Status Item::ValueCopy(std::string* dst) const {
  waitFetch();
  if (prefetched_) {
    dst->assign(val_);
    return err_;
  }
  ValueLog::ReadResult rr;
  std::string_view v;
  Status s = yieldItemValue(&v, &rr);
  dst->assign(v.data(), v.size());
  return s;
}

Result<std::string> Item::ValueCopy() const {
  std::string out;
  VALLOW_RETURN_IF_ERROR(ValueCopy(&out));
  return out;
}

int64_t Item::ValueSize() const {
  if (!hasValue()) return 0;
  if (!inValueLog() || vptr_.size() < ValuePointer::kEncodedSize) {
    return static_cast<int64_t>(vptr_.size());
  }
  ValuePointer vp;
  vp.Decode(vptr_);
  const int64_t klen = static_cast<int64_t>(key_.size()) + 8;
  return static_cast<int64_t>(vp.Len) - klen - kEstimatedHeaderSize - kChecksumSize;
}

int64_t Item::EstimatedSize() const {
  if (!hasValue()) return 0;
  if (!inValueLog() || vptr_.size() < ValuePointer::kEncodedSize) {
    return static_cast<int64_t>(key_.size() + vptr_.size());
  }
  ValuePointer vp;
  vp.Decode(vptr_);
  return vp.Len;
}

std::string Item::ToString() const {
  return fmt::format("key={}, version={}, meta={:x}", Quote(key_), version_, meta_);
}

}  // namespace vallow

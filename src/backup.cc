#include "backup.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>

#include "db.h"
#include "iterator.h"
#include "meta.h"
#include "stream.h"
#include "y/error.h"
#include "z/buffer.h"

namespace vallow {

namespace {

// The engine meta bits a backup keeps: all but the two transaction bits,
// which describe how the version was committed, not the version.
constexpr uint8_t kBackupMetaMask = 0x3F;

std::string HexKey(std::string_view b) {
  std::string out;
  out.reserve(b.size() * 2);
  for (unsigned char c : b) out += fmt::format("{:02x}", c);
  return out;
}

}  // namespace

Status writeTo(const vallowpb4::KVList& list, const BackupWriter& w) {
  const size_t sz = list.ByteSizeLong();
  char len[kBackupLenSize];
  for (size_t i = 0; i < kBackupLenSize; ++i) len[i] = static_cast<char>((sz >> (8 * i)) & 0xff);
  if (Status s = w(std::string_view(len, kBackupLenSize)); !s.ok()) return s;
  std::string payload;
  // Invariant: a KVList built in memory always serializes.
  if (!list.SerializeToString(&payload)) y::Fatal("writeTo: unable to marshal a KVList");
  return w(payload);
}

Result<uint64_t> Stream::Backup(const BackupWriter& w, uint64_t since, BackupSummary* summary) {
  DB* db = db_;
  keyErrorsEnd_ = true;
  KeyToList = [db, since](std::string_view key, Iterator* itr, vallowpb4::KVList* out) -> Status {
    for (; itr->Valid(); itr->Next()) {
      Item* item = itr->Item();
      if (item->Key() != key) break;
      if (item->Version() < since) {
        // The iterator's SinceTs hides such versions; a safeguard only.
        return Status::Internal(
            fmt::format("Backup: Item Version: {} less than sinceTs: {}", item->Version(), since));
      }
      const bool gone = item->IsDeletedOrExpired();
      vallowpb4::KV* kv = out->add_kv();
      if (!gone) {
        if (Status s = item->ValueCopy(kv->mutable_value()); !s.ok()) {
          db->opt().Errorf("Key [{}, {}]. Error while fetching value [{}]\n", HexKey(key),
                           item->Version(), s.ToString());
          out->Clear();
          return s;
        }
      }
      kv->set_key(key.data(), key.size());
      kv->set_version(item->Version());
      kv->set_expires_at(item->ExpiresAt());
      const char um = static_cast<char>(item->UserMeta());
      kv->set_user_meta(&um, 1);
      const char meta = static_cast<char>(item->meta() & kBackupMetaMask);
      kv->set_meta(&meta, 1);

      if (item->DiscardEarlierVersions()) {
        // Tells a load that every older version is gone.
        vallowpb4::KV* del = out->add_kv();
        del->set_key(key.data(), key.size());
        del->set_version(item->Version() - 1);
        const char d = static_cast<char>(bitDelete);
        del->set_meta(&d, 1);
        break;
      }
      if (gone) break;
    }
    return Status();
  };

  // Versions below a drop may have gone without a tombstone: a backup of
  // the changes since a version before the drop cannot carry that.
  auto refuseAcrossDrop = [db, since]() -> Status {
    if (since == 0) return Status();
    VALLOW_ASSIGN_OR_RETURN(uint64_t drop, db->lastDropVersion());
    if (drop <= since) return Status();
    return Status::FailedPrecondition(fmt::format(
        "Backup: the database was dropped from at version {} (DropAll, DropPrefix or a full "
        "load), after version {} that this backup starts from: take a full backup",
        drop, since));
  };
  if (Status s = refuseAcrossDrop(); !s.ok()) return s;

  // The header first: a backup cut short later has a header and no trailer,
  // which a load reports instead of taking the part for the whole.
  vallowpb4::KVList header;
  header.mutable_backup_info()->set_since(since);
  if (Status s = writeTo(header, w); !s.ok()) return s;

  uint64_t maxVersion = 0, records = 0, entries = 0;
  Send = [&w, &maxVersion, &records, &entries](z::Buffer* batch) -> Status {
    vallowpb4::KVList list;
    if (Status s = BufferToKVList(*batch, &list); !s.ok()) return s;
    auto* kvs = list.mutable_kv();
    for (const vallowpb4::KV& kv : *kvs) maxVersion = std::max(maxVersion, kv.version());
    kvs->erase(std::remove_if(kvs->begin(), kvs->end(),
                              [](const vallowpb4::KV& kv) { return kv.stream_done(); }),
               kvs->end());
    // Markers alone make no record: a record always carries versions.
    if (kvs->empty()) return Status();
    ++records;
    entries += static_cast<uint64_t>(kvs->size());
    return writeTo(list, w);
  };

  Status s = Orchestrate(Context::Background());
  // Send captures locals of this call: it must not outlive it.
  Send = nullptr;
  if (!s.ok()) return s;
  // A drop while the backup ran: what it read may be from either side of
  // it. No trailer: a load refuses the file.
  if (Status d = refuseAcrossDrop(); !d.ok()) return d;
  // Nothing above `since`: passing `since` again next time is as safe as it
  // was this time (0 would make the next backup a full one). A drop seen
  // counts as a version: the next backup of the chain starts above it.
  VALLOW_ASSIGN_OR_RETURN(uint64_t drop, db->lastDropVersion());
  const uint64_t until = std::max({since, maxVersion, drop});
  vallowpb4::KVList trailer;
  vallowpb4::BackupInfo* info = trailer.mutable_backup_info();
  info->set_since(since);
  info->set_trailer(true);
  info->set_until(until);
  info->set_records(records);
  info->set_entries(entries);
  if (Status t = writeTo(trailer, w); !t.ok()) return t;
  if (summary != nullptr) {
    summary->hasHeader = true;
    summary->complete = true;
    summary->since = since;
    summary->until = until;
    summary->records = records;
    summary->entries = entries;
  }
  return until;
}

Result<uint64_t> DB::Backup(const BackupWriter& w, uint64_t since, BackupSummary* summary) {
  std::unique_ptr<Stream> stream = NewStream();
  stream->LogPrefix = "DB.Backup";
  stream->SinceTs = since;
  return stream->Backup(w, since, summary);
}

}  // namespace vallow

// Test helpers for backups: building backup bytes record by record, and a
// printable listing of a database's versions that two databases holding the
// same data print alike.
#ifndef VALLOW_BACKUP_TESTUTIL_H_
#define VALLOW_BACKUP_TESTUTIL_H_

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "db.h"
#include "item.h"
#include "iterator.h"
#include "pb/vallowpb4.pb.h"
#include "txn.h"
#include "y/coding.h"

namespace vallow::testing {

// One version as a backup carries it.
inline vallowpb4::KV MakeKV(std::string_view key, uint64_t version, std::string_view value,
                            uint8_t meta = 0, uint8_t userMeta = 0, uint64_t expiresAt = 0) {
  vallowpb4::KV kv;
  kv.set_key(std::string(key));
  kv.set_version(version);
  kv.set_value(std::string(value));
  if (meta != 0) kv.set_meta(std::string(1, static_cast<char>(meta)));
  if (userMeta != 0) kv.set_user_meta(std::string(1, static_cast<char>(userMeta)));
  kv.set_expires_at(expiresAt);
  return kv;
}

// One framed backup record: the 8-byte little-endian length, then `list`.
inline std::string BackupRecord(const std::vector<vallowpb4::KV>& kvs) {
  vallowpb4::KVList list;
  for (const vallowpb4::KV& kv : kvs) *list.add_kv() = kv;
  std::string payload = list.SerializeAsString();
  std::string out(8, '\0');
  y::PutLittleEndian64(out.data(), payload.size());
  return out + payload;
}

// The header record a backup of the versions above `since` begins with.
inline std::string BackupHeader(uint64_t since) {
  vallowpb4::KVList list;
  list.mutable_backup_info()->set_since(since);
  std::string payload = list.SerializeAsString();
  std::string out(8, '\0');
  y::PutLittleEndian64(out.data(), payload.size());
  return out + payload;
}

// The trailer record a backup ends with.
inline std::string BackupTrailer(uint64_t since, uint64_t until, uint64_t records,
                                 uint64_t entries) {
  vallowpb4::KVList list;
  vallowpb4::BackupInfo* info = list.mutable_backup_info();
  info->set_since(since);
  info->set_trailer(true);
  info->set_until(until);
  info->set_records(records);
  info->set_entries(entries);
  std::string payload = list.SerializeAsString();
  std::string out(8, '\0');
  y::PutLittleEndian64(out.data(), payload.size());
  return out + payload;
}

// Every key's versions newest first, down to the first deleted or expired
// one or the first that discards older ones (included), one line each:
// "key@version del=1 discard=0 um=5a exp=123 value". What a backup keeps of
// a key, so a database and its restored copy list the same lines.
inline std::vector<std::string> ListVersions(DB* db) {
  std::vector<std::string> out;
  std::unique_ptr<Txn> txn = db->NewTransaction(false);
  IteratorOptions o;
  o.AllVersions = true;
  o.PrefetchValues = false;
  std::unique_ptr<Iterator> it = txn->NewIterator(o);
  std::string stopped;  // a key whose older versions are not listed
  bool haveStopped = false;
  for (it->Rewind(); it->Valid(); it->Next()) {
    Item* item = it->Item();
    if (haveStopped && item->Key() == stopped) continue;
    haveStopped = false;
    std::string value;
    const bool gone = item->IsDeletedOrExpired();
    if (!gone) {
      Status s = item->ValueCopy(&value);
      EXPECT_TRUE(s.ok()) << s;
    }
    std::string key;
    for (unsigned char c : item->Key()) key += fmt::format("{:02x}", c);
    out.push_back(fmt::format("{}@{} del={} discard={} um={:02x} exp={} {}", key, item->Version(),
                              gone ? 1 : 0, item->DiscardEarlierVersions() ? 1 : 0,
                              item->UserMeta(), item->ExpiresAt(), value));
    if (gone || item->DiscardEarlierVersions()) {
      stopped.assign(item->Key());
      haveStopped = true;
    }
  }
  EXPECT_TRUE(it->Close().ok());
  return out;
}

}  // namespace vallow::testing

#endif  // VALLOW_BACKUP_TESTUTIL_H_

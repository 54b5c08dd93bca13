// Backup files: a portable dump of a database's versions, written by
// DB::Backup / Stream::Backup and read back by a load.
//
// Format, without checksum: a sequence of records, each an 8-byte
// little-endian payload length L followed by L bytes of a marshalled
// vallowpb4::KVList. The file ends exactly after the last record's payload.
// Each record between the first and the last is one batch of the stream.
// Within a record the KVs of one key are contiguous, newest version first;
// records follow no global key order.
//
// The first record (the header) and the last (the trailer) hold no KV, only
// a BackupInfo: the header the backup's `since`, the trailer `since` again,
// `until` (the version to pass as the next backup's `since`) and how many
// records and KVs lie between them. An empty database gives a header and a
// trailer. Readers that do not know the field see two empty lists; files
// without them (older writers, other builds) load as before, but their place
// in a chain of backups cannot be checked.
//
// KV fields as a backup writes them: key = the user key; value = the value
// (empty for a deleted or expired version); user_meta = one byte; version;
// expires_at (Unix seconds, 0 = never); meta = one byte, the version's meta
// bits without the two transaction bits; stream_id = the producing range
// (no meaning in the file); stream_done never set. After a version that
// discards earlier ones comes one extra delete record for the same key at
// that version - 1 (meta = 0x01, no value), which tells a load that all
// older versions are gone.
//
// Thread safety: a BackupWriter is called from one task at a time (the
// caller's for the header, the stream's sending task for the records, the
// caller's again for the trailer); it need not be thread-safe.
#ifndef VALLOW_BACKUP_H_
#define VALLOW_BACKUP_H_

#include <cstdint>
#include <functional>
#include <string_view>

#include "base/status.h"
#include "pb/vallowpb4.pb.h"

namespace vallow {

// The byte sink of a backup: writes all of `bytes` or returns an error. A
// file, standard output or a memory string all fit; it is called with one
// record's length field, then with its payload.
using BackupWriter = std::function<Status(std::string_view bytes)>;

// Bytes of the length field before each record.
inline constexpr size_t kBackupLenSize = 8;

// What a backup's header and trailer say about it.
struct BackupSummary {
  bool hasHeader = false;  // false: a file without them, whose span is unknown
  bool complete = false;   // a header and a matching trailer (never without a header)
  uint64_t since = 0;      // the header's: versions above it are in the file; 0 = full
  uint64_t until = 0;      // the trailer's: the `since` of the next backup of the chain
  uint64_t records = 0;    // records of versions, from the trailer
  uint64_t entries = 0;    // KVs in them, from the trailer
  uint64_t size = 0;       // bytes of the file
};

// Writes one record of `list` to `w`: the 8-byte little-endian marshalled
// size, then the marshalled list. Returns the first error of `w`.
Status writeTo(const vallowpb4::KVList& list, const BackupWriter& w);

}  // namespace vallow

#endif  // VALLOW_BACKUP_H_

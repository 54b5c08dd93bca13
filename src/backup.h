// Backup files: a portable dump of a database's versions, written by
// DB::Backup / Stream::Backup and read back by a load.
//
// Format, without file header, trailer or checksum: a sequence of records,
// each an 8-byte little-endian payload length L followed by L bytes of a
// marshalled vallowpb4::KVList. The file ends exactly after the last
// record's payload; an empty database gives an empty file. Each record is
// one batch of the stream. Within a record the KVs of one key are
// contiguous, newest version first; records follow no global key order.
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
// stream's sending task); it need not be thread-safe.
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

// Writes one record of `list` to `w`: the 8-byte little-endian marshalled
// size, then the marshalled list. Returns the first error of `w`.
Status writeTo(const vallowpb4::KVList& list, const BackupWriter& w);

}  // namespace vallow

#endif  // VALLOW_BACKUP_H_

// Stream: reads a whole database, or the part under a key prefix, with
// several producer tasks in parallel, and hands the result to a sink in
// large batches of framed records.
//
// The key space is cut into ranges along table boundaries (DB::Ranges).
// NumGo producers take ranges from a queue; each reads through its own
// read-only transaction (all at the stream's read timestamp when the
// database is managed), turns every chosen key into a list of KV records
// with KeyToList, and marshals them into a z::Buffer, one framed record per
// KV (8-byte big-endian length, then the marshalled KV). Filled buffers
// (handed off at 16 MiB) go to one sending task, which merges them into
// batches of about MaxSize bytes and calls Send with each batch, one call at
// a time. Within one producer's share of a batch the keys ascend and the
// records of one key are contiguous, newest version first; batches follow
// no global key order.
//
// Use: make a stream with DB::NewStream (or NewStreamAt in managed mode),
// set the public fields, then call Orchestrate once.
//
// Ownership: the caller owns the Stream (std::unique_ptr) and must keep the
// database open until Orchestrate returns. A batch passed to Send belongs
// to the stream and is released when Send returns: Send must not keep it
// or views into it.
//
// Thread safety: the public fields are set before Orchestrate and not
// touched while it runs. KeyToList and ChooseKey are called from the
// producer tasks, several at once (each with its own iterator); Send is
// called from the sending task only, never concurrently with itself.
#ifndef VALLOW_STREAM_H_
#define VALLOW_STREAM_H_

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "backup.h"
#include "base/chan.h"
#include "base/context.h"
#include "base/result.h"
#include "base/status.h"
#include "pb/vallowpb4.pb.h"
#include "z/buffer.h"

namespace vallow {

class DB;
class Item;
class Iterator;
class Txn;

// The size in bytes at which the sending task stops merging producer
// buffers into one batch (100 MiB).
inline constexpr uint64_t maxStreamSize = 104857600;

// The ranges a stream reads are compaction's KeyRange (compaction.h): left
// inclusive, right exclusive, both internal keys as the tables give them,
// empty for an open end; size is the estimated bytes (uncompressed table
// sizes). A stream reads the user keys k with user(left) <= k < user(right),
// so that neighbouring ranges share no key even when a bound falls between
// two versions of one key.
struct KeyRange;

// Keeps the last 20 rates of a growing total, for progress lines.
// Not thread-safe: one task captures and reads.
class RateMonitor {
 public:
  RateMonitor();
  // Records (total - previous total) / seconds since the previous capture,
  // at least 0.0001.
  void Capture(uint64_t total);
  void Capture(uint64_t total, std::chrono::steady_clock::time_point now);
  // The mean of the samples at or above 0.0001 (unset ones are left out),
  // in units per second; 0 when there is none.
  uint64_t Rate() const;

 private:
  static constexpr int kSamples = 20;
  std::array<double, kSamples> rates_{};
  int idx_ = 0;
  uint64_t lastTotal_ = 0;
  std::chrono::steady_clock::time_point lastCapture_;
};

// Appends `kv` to `buf` as one framed record (its marshalled size, then the
// marshalled bytes). A marshal failure ends the process (a KV in memory
// always marshals).
void KVToBuffer(const vallowpb4::KV& kv, z::Buffer* buf);

// Parses every record of the framed buffer `buf` as a KV and appends them,
// in buffer order, to `*out`. Stops at the first record that does not parse
// and returns Corruption; *out then holds the records parsed before it.
Status BufferToKVList(const z::Buffer& buf, vallowpb4::KVList* out);

class Stream {
 public:
  // Turns one key into records. `key` is a copy of the user key, valid for
  // the call; `itr` stands on the key's newest version (at or below the
  // read timestamp, above SinceTs) and may be advanced over the key's older
  // versions. Appends the records to `*out`, which is empty on entry;
  // appending nothing skips the key. An error is logged and the key is
  // skipped; it never stops the stream.
  using KeyToListFn =
      std::function<Status(std::string_view key, Iterator* itr, vallowpb4::KVList* out)>;
  // The sink: receives a batch of framed marshalled KV records (see
  // z::Buffer), never empty. An error ends the stream.
  using SendFn = std::function<Status(z::Buffer* batch)>;
  // Whether the key of `item` (its newest visible version) is streamed.
  using ChooseKeyFn = std::function<bool(Item* item)>;

  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  ~Stream();

  // ---- Set by the caller before Orchestrate. ----

  // Only keys that begin with it; also cuts the ranges.
  std::string Prefix;
  // Producer tasks; the database's NumGoroutines by default.
  int NumGo = 8;
  // First word of every progress line.
  std::string LogPrefix = "Vallow.Stream";
  // When set, a key is streamed only if it returns true for the key's
  // newest visible version. Called once per key.
  ChooseKeyFn ChooseKey;
  // Size in bytes at which the sending task stops merging buffers into a
  // batch; a batch may exceed it by up to one producer buffer.
  uint64_t MaxSize = maxStreamSize;
  // ToList of this stream when unset.
  KeyToListFn KeyToList;
  // Required.
  SendFn Send;
  // Only versions strictly above it are read (0: all).
  uint64_t SinceTs = 0;

  // When set, after each range its producer appends a marker record that
  // carries only the range's stream_id and stream_done = true.
  void SendDoneMarkers(bool done) { doneMarkers_ = done; }

  // Runs the whole stream once. Returns ok when every range was read and
  // every batch sent. Errors: Send's first error (it also stops the
  // producers); else a producer's: the context's error when `ctx` is done,
  // a transaction's or an iterator's (a damaged table: the range would be
  // incomplete); the range splitting's (a table index that cannot be
  // read); InvalidArgument without Send or with NumGo < 1. On every way out
  // the producers have stopped and every buffer is released.
  // REQUIRES: ctx != nullptr; called once.
  Status Orchestrate(const std::shared_ptr<Context>& ctx);

  // The default KeyToList: the key's newest live versions, newest first,
  // stopping before the first deleted or expired version and after a
  // version that discards earlier ones (or after the first when the
  // database keeps one version). Each KV carries key, value, version,
  // expires_at and the one user-meta byte; meta is not set. Errors: those
  // of reading a value (no records are appended then).
  Status ToList(std::string_view key, Iterator* itr, vallowpb4::KVList* out);

  // Streams every version a backup needs into `w` as length-prefixed
  // KVList records between a header and a trailer (see backup.h) and returns
  // the version the trailer gives as the next backup's `since`: the highest
  // version written, or `since` when nothing was. Replaces KeyToList and
  // Send. Errors: those of the
  // stream, of reading a value (which, unlike in other streams, ends the
  // backup rather than skipping the key), and of `w`; the version is then
  // not given.
  // With `summary`, also fills it in as the trailer does (its `size` is
  // left alone: the bytes are the writer's to count).
  Result<uint64_t> Backup(const BackupWriter& w, uint64_t since, BackupSummary* summary = nullptr);

  DB* db() const { return db_; }
  // The read timestamp in managed mode; 0 for ordinary transactions.
  uint64_t readTs() const { return readTs_; }
  // Bytes scanned by the producers' iterators so far.
  uint64_t scanned() const { return scanned_.load(std::memory_order_relaxed); }

 private:
  friend class DB;
  Stream(DB* db, uint64_t readTs);

  struct Run;  // the queues and tasks of one Orchestrate
  // Hands `ranges` to the producers, largest first, then closes the queue.
  void produceRanges(Run* run, std::vector<KeyRange> ranges);
  Status produceKVs(Run* run, int threadId);
  Status iterateRange(Run* run, Txn* txn, int threadId, const KeyRange& kr, z::Buffer* out);
  // Queues *out for the sender and puts a fresh buffer in its place.
  Status sendBuffer(Run* run, Iterator* itr, z::Buffer* out, int64_t* lastScanned);
  Status streamKVs(Run* run);
  Status sendBatch(Run* run, z::Buffer batch, uint64_t* bytesSent);

  DB* const db_;
  const uint64_t readTs_;
  bool doneMarkers_ = false;
  // Set by Backup: a KeyToList error ends the stream with it instead of
  // skipping the key, since a backup that misses a key must not succeed.
  bool keyErrorsEnd_ = false;
  // Last stream id handed out; each iterated range takes the next.
  std::atomic<uint32_t> nextStreamId_{0};
  // Counters read by the progress line; relaxed: they only count.
  std::atomic<uint64_t> scanned_{0};
  std::atomic<int32_t> numProducers_{0};
};

}  // namespace vallow

#endif  // VALLOW_STREAM_H_

/*
 * Collects keys from a managed database by running a stream over it and stopping early. KeyToList
 * turns each key it is handed into a KV list, Send decodes the resulting batches and appends to
 * `keys`, and Orchestrate drives both until the sample is full or the stream ends. Both callbacks
 * must be set before Orchestrate runs.
 */
#include "vallow/sample_keys.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <random>

#include "base/context.h"
#include "db.h"
#include "pb/vallowpb4.pb.h"
#include "stream.h"

namespace vallow::cmd {

namespace {

// Ends the stream once the sample is full; never leaves this file.
const Status errStop = Status::Sentinel(Code::kCancelled, "Stop iterating");

}  // namespace

Result<std::vector<std::string>> getSampleKeys(DB* db, int64_t sampleSize) {
  if (!db->opt().managedTxns) {
    return Status::InvalidArgument("This API can only be called in managed mode.");
  }
  std::vector<std::string> keys;
  if (sampleSize > 0) {
    std::shared_ptr<Context> ctx = Context::WithCancel(Context::Background());
    // The highest possible read timestamp excludes no version as too new.
    std::unique_ptr<Stream> stream = db->NewStreamAt(std::numeric_limits<uint64_t>::max());
    stream->NumGo = db->opt().NumGoroutines;
    stream->LogPrefix = "Vallow.Stream";
    stream->MaxSize = maxStreamSize;
    // Keys only: the values are never read.
    stream->KeyToList = [](std::string_view key, Iterator*, vallowpb4::KVList* out) {
      out->add_kv()->set_key(key.data(), key.size());
      return Status();
    };
    // Send runs one call at a time, so `keys` needs no lock.
    stream->Send = [&](z::Buffer* batch) -> Status {
      vallowpb4::KVList list;
      if (Status s = BufferToKVList(*batch, &list); !s.ok()) return s;
      for (const vallowpb4::KV& kv : list.kv()) {
        // A batch may hold more keys than are still wanted: with a sample size of 500 and batches
        // of 300, the second one adds 200 and the rest is dropped.
        if (static_cast<int64_t>(keys.size()) >= sampleSize) break;
        keys.push_back(kv.key());
      }
      // Tested again after the loop, because the last key of a batch can fill the sample exactly
      // without reaching the break above.
      if (static_cast<int64_t>(keys.size()) >= sampleSize) {
        ctx->Cancel();
        return errStop;
      }
      return Status();
    };
    Status s = stream->Orchestrate(ctx);
    // A full sample can surface as the sentinel from Send or as the cancellation of `ctx`, which
    // is local and cancelled only there, so both count as success. Any other error discards the
    // keys gathered so far.
    if (!s.ok() && !s.Is(errStop) && !s.Is(ErrContextCanceled)) return s;
  }
  // With a sample size of zero or less `keys` is still empty here, and shuffling it does nothing.
  std::mt19937_64 rng(std::random_device{}());
  std::shuffle(keys.begin(), keys.end(), rng);
  return keys;
}

}  // namespace vallow::cmd

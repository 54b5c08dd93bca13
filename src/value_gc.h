// Garbage collection of value-log files: the errors of DB::RunValueLogGC.
//
// A collection picks the value-log file with the most bytes that compaction
// reported as discardable, writes every value of it that the LSM tree still
// points to again through the normal write path (same key, same version),
// makes those writes durable, and then deletes the file — at once, or, while
// database iterators are open that may still read it, when the last of them
// closes. The code lives in value_gc.cc (ValueLog::runGC and its steps,
// DB::RunValueLogGC, the shutdown guard).
//
// Thread safety: DB::RunValueLogGC may be called from any thread; at most
// one collection runs at a time and a concurrent call is rejected, never
// queued.
#ifndef VALLOW_VALUE_GC_H_
#define VALLOW_VALUE_GC_H_

#include "base/status.h"

namespace vallow {

// "Cannot run value log GC when DB is opened in InMemory mode".
extern const Status ErrGCInMemoryMode;
// "Invalid request": a discard ratio outside (0, 1).
extern const Status ErrInvalidRequest;
// "Value log GC request rejected": another collection runs, or the database
// is closing.
extern const Status ErrRejected;
// "Value log GC attempt didn't result in any cleanup".
extern const Status ErrNoRewrite;

}  // namespace vallow

#endif  // VALLOW_VALUE_GC_H_

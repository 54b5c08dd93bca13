// Key sampling for the read and table-picking benchmarks: up to `sampleSize`
// keys of a managed database, read at the newest version and shuffled.
//
// Thread safety: safe from any thread that may use `db`.
#ifndef VALLOW_TOOLS_VALLOW_SAMPLE_KEYS_H_
#define VALLOW_TOOLS_VALLOW_SAMPLE_KEYS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"

namespace vallow {
class DB;
}

namespace vallow::cmd {

// The first `sampleSize` keys in key order (each key once, at its newest
// version), shuffled uniformly. Errors: a database not opened managed; those
// of reading.
Result<std::vector<std::string>> getSampleKeys(DB* db, int64_t sampleSize);

}  // namespace vallow::cmd

#endif  // VALLOW_TOOLS_VALLOW_SAMPLE_KEYS_H_

/*
 * Adds up file sizes in a directory and combines them with the engine's own estimate for the
 * tables.
 */
#include "vallow/progress_counters.h"

#include <filesystem>
#include <system_error>

namespace vallow::cmd {

uint64_t StreamSizeEstimate(DB* db, const std::string& valueDir) {
  return db->EstimateSize("").second + DirBytes(valueDir, ".vlog");
}

uint64_t DirBytes(const std::string& dir, std::string_view suffix) {
  namespace fs = std::filesystem;
  std::error_code ec;
  uint64_t total = 0;
  fs::directory_iterator it(dir, ec);
  // A file removed while listing (a compaction is running) is skipped.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    // Separate from `ec`, so that one unreadable file does not end the loop.
    std::error_code fileEc;
    if (!it->is_regular_file(fileEc) || fileEc) continue;
    if (!it->path().filename().string().ends_with(suffix)) continue;
    const uintmax_t size = it->file_size(fileEc);
    // On failure file_size returns the largest uintmax_t, which must not be added.
    if (!fileEc) total += size;
  }
  return total;
}

}  // namespace vallow::cmd

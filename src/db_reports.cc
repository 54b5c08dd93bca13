// The database's reports on its tree: thin calls into the levels controller
// and the compaction executor, refused once closing has begun (the levels
// are closed then).
#include "compaction_exec.h"
#include "db.h"

namespace vallow {

std::vector<TableInfo> DB::Tables() {
  if (isClosed()) return {};
  return lc_->getTableInfo();
}

std::vector<LevelInfo> DB::Levels() {
  if (isClosed()) return {};
  return lc_->getLevelInfo();
}

std::pair<uint64_t, uint64_t> DB::EstimateSize(std::string_view prefix) {
  if (isClosed()) return {0, 0};
  return estimateSize(lc_.get(), prefix);
}

Status DB::VerifyChecksum() {
  if (isClosed()) return ErrDBClosed;
  return lc_->verifyChecksum();
}

std::string DB::LevelsToString() {
  if (isClosed()) return "";
  return lc_->LevelsToString();
}

Result<std::vector<std::string>> DB::KeySplits(int numPerTable, std::string_view prefix) {
  if (isClosed()) return ErrDBClosed;
  return lc_->keySplits(numPerTable, prefix);
}

}  // namespace vallow

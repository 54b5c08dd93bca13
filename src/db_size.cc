// The on-disk sizes of a database: calculateSize, the size updater task and
// Size().

#include <chrono>
#include <filesystem>
#include <system_error>
#include <utility>

#include "db.h"
#include "y/metrics.h"

namespace vallow {

namespace {

// How often the size updater recomputes the sizes.
constexpr auto kSizeUpdateInterval = std::chrono::minutes(1);

// The total sizes of the ".sst" and ".vlog" files under `dir` and its
// subdirectories. A walk error is logged and ends the walk; the sums so far
// stand.
std::pair<int64_t, int64_t> totalSizes(const Options& opt, const std::string& dir) {
  int64_t lsm = 0, vlog = 0;
  std::error_code ec;
  auto logErr = [&](const std::error_code& e) {
    opt.Debugf("Got error while calculating total size of directory: {}", e.message());
  };
  std::filesystem::recursive_directory_iterator it(dir, ec), end;
  if (ec) {
    logErr(ec);
    return {0, 0};
  }
  for (; it != end; it.increment(ec)) {
    if (ec) {
      logErr(ec);
      break;
    }
    std::error_code fe;
    if (!it->is_regular_file(fe)) continue;
    const std::string ext = it->path().extension().string();
    if (ext != ".sst" && ext != ".vlog") continue;
    const uintmax_t n = it->file_size(fe);
    if (fe) continue;  // gone meanwhile (a compaction or a GC deleted it)
    (ext == ".sst" ? lsm : vlog) += static_cast<int64_t>(n);
  }
  if (ec) logErr(ec);
  return {lsm, vlog};
}

}  // namespace

void DB::calculateSize() {
  if (opt_.InMemory) return;
  auto [lsm, vlog] = totalSizes(opt_, opt_.Dir);
  if (opt_.ValueDir != opt_.Dir) vlog = totalSizes(opt_, opt_.ValueDir).second;
  y::LSMSizeSet(opt_.MetricsEnabled, opt_.Dir, lsm);
  y::VlogSizeSet(opt_.MetricsEnabled, opt_.ValueDir, vlog);
}

void DB::startSizeUpdater() {
  closers_.updateSize = z::NewCloser(1);
  z::Closer* c = closers_.updateSize.get();
  c->Spawn([this, c] { updateSize(c); });
}

void DB::updateSize(z::Closer* closer) {
  if (!opt_.InMemory) {
    const std::shared_ptr<Context>& stop = closer->HasBeenClosed();
    // WaitFor returns true once the closer is signalled.
    while (!stop->WaitFor(kSizeUpdateInterval)) calculateSize();
  }
  closer->Done();
}

std::pair<int64_t, int64_t> DB::Size() const {
  if (opt_.InMemory) return {0, 0};
  return {y::LSMSizeGet(opt_.MetricsEnabled, opt_.Dir).value_or(0),
          y::VlogSizeGet(opt_.MetricsEnabled, opt_.ValueDir).value_or(0)};
}

}  // namespace vallow

// The state gauges of a database: its levels, its value-log files with the
// garbage counted in them, and its caches' hits and misses, published into
// the process metrics for the tool's status page.

#include <fmt/format.h>

#include <chrono>
#include <string>
#include <utility>

#include "db.h"
#include "y/metrics.h"

namespace vallow {

namespace {

// How often the publisher refreshes the gauges: often enough for a page that
// refreshes every few seconds, and cheap (a few locks, no file access).
constexpr auto kGaugeInterval = std::chrono::seconds(1);

}  // namespace

std::string DB::gaugeOwner() const {
  // An in-memory database has no directory of its own to tell it apart.
  if (opt_.InMemory) return fmt::format("in-memory@{}", static_cast<const void*>(this));
  return opt_.Dir;
}

void DB::publishGauges() {
  y::DBGauges g;
  for (const LevelInfo& li : lc_->getLevelInfo()) {
    std::string name = "l" + std::to_string(li.Level);
    g.levelBytes.emplace_back(name, li.Size);
    g.levelTables.emplace_back(std::move(name), li.NumTables);
  }
  if (!opt_.InMemory) {
    for (ValueLog::FileInfo& f : vlog_.fileInfos()) {
      g.vlogFileBytes.emplace_back(f.path, f.size);
      g.vlogFileDiscardBytes.emplace_back(std::move(f.path), f.discard);
    }
  }
  // The caches count only when made with metrics (initCaches asks for them).
  auto addCache = [&g](const char* name, const cache::Metrics* m) {
    if (m == nullptr) return;
    g.cacheHits.emplace_back(name, static_cast<int64_t>(m->Hits()));
    g.cacheMisses.emplace_back(name, static_cast<int64_t>(m->Misses()));
  };
  if (blockCache_) addCache("block", blockCache_->metrics());
  if (indexCache_) addCache("index", indexCache_->metrics());
  y::DBGaugesSet(opt_.MetricsEnabled, gaugeOwner(), std::move(g));
}

void DB::startGaugePublisher() {
  if (!opt_.MetricsEnabled) return;
  // The first publication before open returns, so that a page opened right
  // after sees the database.
  publishGauges();
  closers_.gauges = z::NewCloser(1);
  z::Closer* c = closers_.gauges.get();
  c->Spawn([this, c] {
    const std::shared_ptr<Context>& stop = c->HasBeenClosed();
    // WaitFor returns true once the closer is signalled.
    while (!stop->WaitFor(kGaugeInterval)) publishGauges();
    c->Done();
  });
}

void DB::stopGauges() {
  if (!closers_.gauges) return;
  closers_.gauges->SignalAndWait();
  closers_.gauges.reset();
  y::DBGaugesDrop(gaugeOwner());
}

}  // namespace vallow

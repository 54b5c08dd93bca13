// DB::StreamDB: a copy of this database into a new one with other options,
// through a stream of this database and a stream writer over the new one.
#include <fmt/format.h>

#include <limits>
#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "db.h"
#include "stream.h"
#include "stream_writer.h"

namespace vallow {

Status DB::StreamDB(const Options& outOptions, std::function<void(uint64_t)> onSent) {
  const std::string& outDir = outOptions.Dir;
  auto opened = DB::OpenManaged(outOptions);
  if (!opened.ok()) return Wrapf(opened.status(), "cannot open out DB at {}", outDir);
  std::unique_ptr<DB> outDB = std::move(opened).value();

  Status result = [&]() -> Status {
    std::unique_ptr<StreamWriter> writer = outDB->NewStreamWriter();
    Status s = writer->Prepare();
    if (!s.ok()) return Wrapf(s, "cannot create stream writer in out DB at {}", outDir);

    // Every version of this database: the highest read timestamp there is.
    std::unique_ptr<Stream> stream = NewStreamAt(std::numeric_limits<uint64_t>::max());
    stream->LogPrefix = fmt::format("Streaming DB to new DB at {}", outDir);
    StreamWriter* w = writer.get();
    stream->Send = [w, &onSent](z::Buffer* batch) {
      Status ws = w->Write(*batch);
      if (ws.ok() && onSent) onSent(batch->LenNoPadding());
      return ws;
    };
    s = stream->Orchestrate(Context::Background());
    // A writer dropped before its Flush cancels the load.
    if (!s.ok()) return Wrapf(s, "cannot stream DB to out DB at {}", outDir);
    s = writer->Flush();
    if (!s.ok()) return Wrapf(s, "cannot flush writer");
    return Status();
  }();
  (void)outDB->Close();  // the result is what the copy met
  return result;
}

}  // namespace vallow

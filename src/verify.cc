/*
 * Walks a database directory file by file and collects what is wrong into one report instead of
 * stopping at the first bad file. Run lists the directories once, then checks the key registry,
 * the manifest with the tables it names, the memtable logs, the value logs and the discard file.
 * The registry goes first because the table and log checks read the registry_ it leaves behind.
 * The checks add to the shared report_ through problem and addBytes, and Run moves that report out
 * at the end, so a Verifier serves a single run.
 */
#include "verify.h"

#include <fcntl.h>
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "base/error.h"
#include "discard.h"
#include "key_registry.h"
#include "log_file.h"
#include "manifest.h"
#include "table/table.h"
#include "table/table_cache.h"
#include "z/file_system.h"
#include "z/mmap_file.h"

namespace vallow {

namespace {

// An index cache for one table at a time: encrypted tables keep their
// deciphered index only in a cache.
class OneTableIndexCache : public table::IndexCacheInterface {
 public:
  // A miss is a null pointer, not an error. A hit shares ownership, so the string survives a later
  // Del or Clear.
  std::shared_ptr<const std::string> Get(uint64_t id) override {
    auto it = m_.find(id);
    return it == m_.end() ? nullptr : it->second;
  }
  // Nothing is evicted and the third argument is ignored, so an index stays until it is deleted or
  // the cache goes away.
  bool Set(uint64_t id, std::shared_ptr<const std::string> index, int64_t) override {
    m_[id] = std::move(index);
    return true;
  }
  void Del(uint64_t id) override { m_.erase(id); }
  void Clear() { m_.clear(); }

 private:
  std::map<uint64_t, std::shared_ptr<const std::string>> m_;
};

// The size test comes first because the subtraction is unsigned: for "x" and ".mem", 1 - 4 would
// wrap to a huge position and substr would throw.
bool HasSuffix(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string Join(const std::string& dir, std::string_view name) {
  return dir + "/" + std::string(name);
}

class Verifier {
 public:
  Verifier(const Options& opt, std::function<void(int64_t)> onRead)
      : opt_(opt), fs_(z::FileSystem::Or(opt.FS)), onRead_(std::move(onRead)) {}

  Result<VerifyReport> Run() {
    VALLOW_ASSIGN_OR_RETURN(std::vector<std::string> names, fs_->ListDir(opt_.Dir));
    std::set<std::string> files(names.begin(), names.end());
    // With one directory for both, its listing serves twice. Nothing is counted double, since .mem
    // files are taken from files and .vlog files from vfiles.
    std::set<std::string> vfiles = files;
    if (opt_.ValueDir != opt_.Dir) {
      VALLOW_ASSIGN_OR_RETURN(std::vector<std::string> v, fs_->ListDir(opt_.ValueDir));
      vfiles = std::set<std::string>(v.begin(), v.end());
    }
    checkRegistry(files.count(std::string(KeyRegistryFileName)) > 0);
    checkManifestAndTables(files);
    for (const std::string& n : files) {
      if (HasSuffix(n, ".mem")) checkLog(Join(opt_.Dir, n), &report_.logs);
    }
    for (const std::string& n : vfiles) {
      if (HasSuffix(n, ".vlog")) checkLog(Join(opt_.ValueDir, n), &report_.vlogs);
    }
    if (vfiles.count(kDiscardFileName)) checkDiscard(Join(opt_.ValueDir, kDiscardFileName));
    // The move must be spelled out, as a member is not moved from implicitly on return.
    return std::move(report_);
  }

 private:
  // Counts `n` more bytes read, and tells the caller's progress.
  void addBytes(int64_t n) {
    // The callback gets the running total, not the increment: files of 100 and then 50 bytes give
    // 100 and 150.
    report_.bytes += n;
    if (onRead_) onRead_(report_.bytes);
  }

  void problem(const std::string& file, int64_t offset, std::string what) {
    report_.problems.push_back(VerifyProblem{file, offset, std::move(what)});
  }

  void checkRegistry(bool exists) {
    // With neither a registry file nor a key there is nothing to open. registry_ then stays null,
    // which checkTable reports for any table that names a data key.
    if (!exists && opt_.EncryptionKey.empty()) return;
    KeyRegistryOptions ko = KeyRegistryOptionsFrom(opt_);
    ko.ReadOnly = true;
    auto kr = OpenKeyRegistry(std::move(ko));
    const std::string path = Join(opt_.Dir, KeyRegistryFileName);
    if (!kr.ok()) {
      problem(path, -1, kr.status().message());
      return;
    }
    registry_ = std::move(kr).value();
    // The size only feeds the byte count; failing to read it is not recorded as a problem.
    if (auto size = fs_->FileSize(path); size.ok()) addBytes(static_cast<int64_t>(*size));
  }

  // Tables are reached through the manifest, so no table is opened when it is missing or cannot be
  // replayed.
  void checkManifestAndTables(const std::set<std::string>& files) {
    const std::string path = Join(opt_.Dir, ManifestFilename);
    if (!files.count(std::string(ManifestFilename))) {
      // A database that never wrote a table has no manifest yet only when
      // it has no tables either.
      for (const std::string& n : files) {
        // One table file is proof enough, and the break keeps this to a single problem.
        if (table::ParseFileID(n)) {
          problem(path, -1, "missing, but the directory holds table files");
          break;
        }
      }
      return;
    }
    auto opened = fs_->OpenFile(path, O_RDONLY);
    if (!opened.ok()) {
      problem(path, -1, opened.status().message());
      return;
    }
    std::unique_ptr<z::File> f = std::move(opened->file);
    // Taken before the replay, so that change sets appended meanwhile are not mistaken for a torn
    // tail by the comparison below.
    auto size = f->Size();
    auto replay = ReplayManifestFile(f.get(), opt_.ExternalMagicVersion);
    report_.manifests = 1;
    if (size.ok()) addBytes(static_cast<int64_t>(*size));
    if (!replay.ok()) {
      problem(path, -1, replay.status().message());
      return;
    }
    // With a size of 100 and truncOffset 90, the problem is placed at 90 and speaks of 10 bytes.
    // There is no return here: the tables known from the complete change sets are still checked.
    if (size.ok() && replay->truncOffset < static_cast<int64_t>(*size)) {
      problem(path, replay->truncOffset,
              fmt::format("{} bytes after the last complete change set do not form one "
                          "(a torn or damaged tail; opening would cut them)",
                          static_cast<int64_t>(*size) - replay->truncOffset));
    }
    for (const auto& [id, tm] : replay->manifest.Tables) checkTable(id, tm, files);
  }

  // Each step needs the one before it, so the first failure ends the check of this table with one
  // problem.
  void checkTable(uint64_t id, const TableManifest& tm, const std::set<std::string>& files) {
    const std::string path = table::NewFilename(id, opt_.Dir);
    if (!files.count(table::IDToFilename(id))) {
      problem(path, -1, fmt::format("listed by the manifest at level {} but missing", tm.Level));
      return;
    }
    auto size = fs_->FileSize(path);
    // A size that cannot be read falls through, leaving the open below to report on the file.
    if (size.ok() && *size == 0) {
      problem(path, -1, "empty");
      return;
    }
    table::Options to;
    to.ReadOnly = true;
    to.FS = opt_.FS;
    to.Compression = tm.Compression;
    to.BlockSize = opt_.BlockSize;
    to.BloomFalsePositive = opt_.BloomFalsePositive;
    // The index checksum is checked at open; blocks by VerifyChecksum.
    to.ChkMode = options::VerifyNone;
    // Declared before the table, and so destroyed after it: the table's options hold a plain
    // pointer to this cache.
    OneTableIndexCache indexes;
    to.IndexCache = &indexes;
    // Key id 0 marks a table without encryption, which needs no registry.
    if (tm.KeyID != 0) {
      if (registry_ == nullptr) {
        problem(
            path, -1,
            fmt::format("encrypted with data key {}, and the key registry is not open", tm.KeyID));
        return;
      }
      auto dk = registry_->DataKey(tm.KeyID);
      // An error and a null key are both reported as a missing key; the status text is added only
      // for an error.
      if (!dk.ok() || *dk == nullptr) {
        problem(path, -1,
                fmt::format("data key {} is not in the key registry{}", tm.KeyID,
                            dk.ok() ? "" : ": " + dk.status().message()));
        return;
      }
      to.DataKey = *dk;
    }
    // Counted before the open, so a table that fails to open is included, while a missing, empty
    // or keyless one is not.
    report_.tables++;
    auto t = table::Table::Open(path, to);
    if (!t.ok()) {
      problem(path, -1, t.status().message());
      return;
    }
    // Counted once its blocks are read, so that a progress line follows
    // the reading.
    if (Status s = (*t)->VerifyChecksum(); !s.ok()) {
      problem(path, -1, s.message());
    } else {
      // A table with even one bad block adds none of its blocks to the count.
      report_.blocks += (*t)->NumBlocks();
    }
    if (size.ok()) addBytes(static_cast<int64_t>(*size));
  }

  // A memtable log or value-log file: its header, every record's checksum,
  // and zeros after the last record.
  void checkLog(const std::string& path, int* counter) {
    (*counter)++;
    if (auto size = fs_->FileSize(path); size.ok() && *size == 0) {
      problem(path, -1, "empty: not even the file header");
      return;
    }
    // The registry is lent, not handed over, and is null when none was opened.
    LogFile lf(0, registry_.get(), false, opt_.FS);
    auto opened = lf.open(path, O_RDONLY, 0);
    if (!opened.ok()) {
      problem(path, -1, opened.status().message());
      return;
    }
    int64_t records = 0;
    auto end = lf.iterate(true, 0, [&records](const Entry&, const ValuePointer&) {
      records++;
      return Status();
    });
    // Records read before a failure still count.
    report_.records += records;
    std::string_view all(lf.mmap().data(), lf.mmap().size());
    addBytes(static_cast<int64_t>(all.size()));
    if (!end.ok()) {
      problem(path, -1, end.status().message());
      return;
    }
    // The data fills the whole mapping, so there is no tail to judge.
    if (*end >= all.size()) return;
    // After the data only zeros may follow (a file is preallocated and the
    // writer clears the header after each record).
    std::string_view tail = all.substr(*end);
    const size_t nonzero = tail.find_last_not_of('\0');
    if (nonzero == std::string_view::npos) return;
    // The index is relative to the tail, so adding one gives a length: with *end at 1000 and the
    // last non-zero byte at 1049, nonzero is 49 and damaged is 50.
    const int64_t damaged = static_cast<int64_t>(nonzero) + 1;
    if (Status s = lf.checkValidEnd(*end); !s.ok()) {
      problem(path, *end,
              fmt::format("damaged record, and sound records follow it ({} bytes up to the last "
                          "non-zero byte): {}",
                          damaged, s.message()));
    } else {
      problem(path, *end,
              fmt::format("the record here is incomplete or fails its checksum ({} bytes up to "
                          "the last non-zero byte; opening would cut them as a torn tail)",
                          damaged));
    }
  }

  // The discard file has no checksum; its structure is what can be checked.
  void checkDiscard(const std::string& path) {
    auto opened = fs_->OpenFile(path, O_RDONLY);
    if (!opened.ok()) {
      problem(path, -1, opened.status().message());
      return;
    }
    std::unique_ptr<z::File> f = std::move(opened->file);
    auto size = f->Size();
    if (!size.ok()) {
      problem(path, -1, size.status().message());
      return;
    }
    addBytes(static_cast<int64_t>(*size));
    // Zero needs its own test because 0 leaves no remainder. Past this check the file consists of
    // whole slots.
    if (*size == 0 || *size % kDiscardSlotSize != 0) {
      problem(path, -1,
              fmt::format("length {} is not a positive multiple of {}", *size, kDiscardSlotSize));
      return;
    }
    std::string data(*size, '\0');
    auto n = f->ReadAt(0, data.data(), data.size());
    // A short read must stop here: the unread part of the buffer is still zero and would pass for
    // an end slot.
    if (!n.ok() || *n != data.size()) {
      problem(path, -1, n.ok() ? "short read" : n.status().message());
      return;
    }
    // Reads a big-endian number, so bytes ending in 01 02 give 258. The cast to uint8_t keeps
    // bytes of 0x80 and above from being sign-extended.
    auto be64 = [&data](size_t off) {
      uint64_t v = 0;
      for (int i = 0; i < 8; i++) v = (v << 8) | static_cast<uint8_t>(data[off + i]);
      return v;
    };
    uint64_t prev = 0;
    size_t slot = 0;
    // The bound ends the loop when every slot is in use and there is no end slot. Ids 3, 5, 5 fail
    // at slot 2, since a repeated id is refused like a descending one.
    for (; (slot + 1) * kDiscardSlotSize <= data.size(); slot++) {
      const uint64_t fid = be64(slot * kDiscardSlotSize);
      if (fid == 0) break;
      if (fid <= prev) {
        problem(path, static_cast<int64_t>(slot * kDiscardSlotSize),
                fmt::format("slot {} holds file id {} after id {}: slots must ascend", slot, fid,
                            prev));
        return;
      }
      prev = fid;
    }
    // Everything after the end slot is zero.
    const size_t endOff = slot * kDiscardSlotSize;
    // The search starts at the end slot itself, so its bytes after the zero id must be zero too.
    // In a full file endOff equals the length and nothing is found.
    const size_t nz = data.find_first_not_of('\0', endOff);
    if (nz != std::string::npos) {
      problem(path, static_cast<int64_t>(nz),
              fmt::format("non-zero byte after the last slot ({} slots in use)", slot));
    }
  }

  // A reference, so the caller's options must outlive the Verifier.
  const Options& opt_;
  z::FileSystem* fs_;
  // Null until checkRegistry succeeds.
  std::unique_ptr<KeyRegistry> registry_;
  const std::function<void(int64_t)> onRead_;
  VerifyReport report_;
};

}  // namespace

Result<VerifyReport> Verify(const Options& opt, std::function<void(int64_t bytesRead)> onRead) {
  return Verifier(opt, std::move(onRead)).Run();
}

}  // namespace vallow

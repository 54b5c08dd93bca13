// `vallow info`: a health report of a database directory (manifest, levels,
// tables, value-log files, missing and extra files) and, on request, table
// details, a key and value size histogram, keys, one key's versions, or the
// discard statistics.
//
// The directory report and the discard listing only read files: nothing in
// the directory is created or changed by them.
#include <fcntl.h>
#include <fmt/format.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "db.h"
#include "discard.h"
#include "item.h"
#include "iterator.h"
#include "levels.h"
#include "manifest.h"
#include "nlohmann/json.hpp"
#include "options/options.h"
#include "txn.h"
#include "vallow/flags.h"
#include "vallow/key_source.h"
#include "vallow/root.h"
#include "y/hex_dump.h"
#include "y/key.h"
#include "z/file_system.h"
#include "z/histogram.h"

namespace vallow::cmd {

namespace {

// Flags of `info`.
struct InfoOptions {
  bool showTables;                       // list every table with its details
  bool withHistogram;                    // print the key and value size histogram
  bool showKeys;                         // list the keys
  // Decoded by decodeHex, so an odd number of digits or a non-hex character ends the command with
  // an error; empty selects every key.
  std::string withPrefix;                // hex; only keys with this prefix
  std::string keyLookup;                 // hex; the key to look up
  // Adds the estimated size and the user meta bits to each printed item; the deleted and discard
  // marks are shown with or without it.
  bool itemMeta;                         // print each item's meta data
  // Read by both showKeys and lookup; the histogram ignores it.
  bool keyHistory;                       // every version of a key, not only the newest
  bool showInternal;                     // internal keys too (with showKeys)
  bool readOnly;                         // open the database read-only
  bool truncate;                         // accepted; has no effect
  std::string encryptionKey;             // the key's bytes as typed; empty: none
  std::string checksumVerificationMode;  // none, table, block or tableAndBlock
  bool discard;                          // print only the discard statistics
  // Goes to the manifest replay in printInfo and to the options the database is opened with, so
  // both steps expect the same number.
  uint16_t externalMagicVersion;         // expected external magic number of the manifest
  std::string encryptionKeyFile;         // file holding the key; used when enc-key is empty
  bool json;                             // one JSON document instead of the text report
};

using nlohmann::json;

// One entry of a directory listing.
struct DirEntry {
  std::string name;
  uint64_t size = 0;
  std::chrono::system_clock::time_point modTime;
};

// The entries of `dir` sorted by name, each with its size and modification
// time; any failure is returned.
Result<std::vector<DirEntry>> readDir(const std::string& dir) {
  z::FileSystem* fs = z::FileSystem::Default();
  Result<std::vector<std::string>> names = fs->ListDir(dir);
  if (!names.ok()) return names.status();
  // The sort gives value logs and extra files a stable order in the report. Tables are printed in
  // manifest order instead, since printInfo walks the levels and looks each name up.
  std::sort(names->begin(), names->end());
  std::vector<DirEntry> entries;
  for (const std::string& name : *names) {
    // Size and modification time come from an open handle, so a single entry that cannot be opened
    // for reading makes the whole listing fail.
    Result<z::FileSystem::Opened> f = fs->OpenFile(dir + "/" + name, O_RDONLY);
    if (!f.ok()) return f.status();
    DirEntry e;
    e.name = name;
    Result<uint64_t> size = f->file->Size();
    if (!size.ok()) return size.status();
    e.size = *size;
    auto mod = f->file->ModTime();
    if (!mod.ok()) return mod.status();
    e.modTime = *mod;
    // Closed by hand, not left to the destructor, so that a failing close is returned too.
    Status st = f->file->Close();
    if (!st.ok()) return st;
    entries.push_back(std::move(e));
  }
  return entries;
}

// The size of the table file of `id` in `entries`, or 0.
uint64_t getInfo(const std::vector<DirEntry>& entries, uint64_t id) {
  // Ids are padded to six digits: 7 gives "000007.sst", and 1234567 is written in full as
  // "1234567.sst". printInfo builds its table names with the same pattern, so the two have to
  // change together.
  const std::string name = fmt::format("{:06d}.sst", id);
  for (const DirEntry& e : entries) {
    if (e.name == name) return e.size;
  }
  // A missing file and an empty one both give 0, so a caller cannot tell them apart by this
  // result.
  return 0;
}

// "2026-12-20T10:29:02Z", or with the local zone's offset ("+01:00").
std::string rfc3339(std::chrono::system_clock::time_point t) {
  time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm tm;
  localtime_r(&secs, &tm);
  char date[32];
  // The text is 19 characters for a four-digit year, which leaves ample room in the buffer for the
  // terminating null.
  strftime(date, sizeof(date), "%Y-%m-%dT%H:%M:%S", &tm);
  // Seconds east of UTC, with daylight saving time already included for this moment.
  long off = tm.tm_gmtoff;
  if (off == 0) return std::string(date) + "Z";
  char sign = off < 0 ? '-' : '+';
  // The sign is taken off before dividing so that hours and minutes both come out non-negative.
  // For an offset of -19800 seconds, 19800 / 3600 is 5 and 1800 / 60 is 30, which gives "-05:30".
  if (off < 0) off = -off;
  return fmt::format("{}{}{:02d}:{:02d}", date, sign, off / 3600, (off % 3600) / 60);
}

// `t` relative to `base` in words: "2 minutes earlier", "1 hour later".
std::string relativeTime(std::chrono::system_clock::time_point t,
                         std::chrono::system_clock::time_point base) {
  // Equal times count as later, so a file written at the same moment as `base` reads "0 seconds
  // later".
  const char* dir = t < base ? "earlier" : "later";
  // The smaller time is subtracted from the larger one, so the count is never negative; fractions
  // of a second are dropped.
  int64_t secs =
      std::chrono::duration_cast<std::chrono::seconds>(t < base ? base - t : t - base).count();
  struct Step {
    int64_t secs;
    const char* unit;
  };
  static const Step steps[] = {
      {365 * 86400, "year"}, {86400, "day"}, {3600, "hour"}, {60, "minute"}, {1, "second"}};
  // Steps run from the largest unit down and the first that fits wins, so the order of the table
  // matters. The result is rounded down and has one unit only: 5400 seconds fits "hour", 5400 /
  // 3600 is 1, giving "1 hour". The test for a step of one second catches a difference of 0, which
  // fits no step. A year counts as 365 days.
  for (const Step& s : steps) {
    if (secs >= s.secs || s.secs == 1) {
      int64_t n = secs / s.secs;
      return fmt::format("{} {}{} {}", n, s.unit, n == 1 ? "" : "s", dir);
    }
  }
  return dir;  // not reached: the last step always matches
}

// Prints unless the report goes to JSON (`j` set).
template <typename... Args>
void out(const json* j, fmt::format_string<Args...> f, Args&&... args) {
  // Only the printing is skipped for JSON: callers still evaluate the arguments, so an argument
  // must not have side effects that depend on the output form.
  if (j == nullptr) fmt::print(f, std::forward<Args>(args)...);
}

// The directory report against the manifest; opens no database. With `j`
// the same figures go into it (sizes in bytes, times in RFC 3339 and in
// words) and nothing is printed.
Status printInfo(const std::string& dir, const std::string& valueDir, uint16_t extMagic, json* j) {
  // Checked first, because an empty directory would turn the path below into "/" plus the manifest
  // name, at the root of the file system.
  if (dir.empty()) return Status::InvalidArgument("--dir not supplied");
  z::FileSystem* fs = z::FileSystem::Default();
  Result<z::FileSystem::Opened> mf =
      fs->OpenFile(dir + "/" + std::string(ManifestFilename), O_RDONLY);
  if (!mf.ok()) return mf.status();
  Result<ReplayResult> replay = ReplayManifestFile(mf->file.get(), extMagic);
  // Closed before either result is looked at, so the handle is released on the failure path too; a
  // replay error takes precedence over a close error.
  Status closed = mf->file->Close();
  if (!replay.ok()) return replay.status();
  if (!closed.ok()) return closed;
  // Refers into `replay`, which has to stay alive and unmoved for the rest of the function.
  const Manifest& manifest = replay->manifest;

  Result<std::vector<DirEntry>> fileinfos = readDir(dir);
  if (!fileinfos.ok()) return fileinfos.status();
  // Holds pointers into `fileinfos`, so that vector must not grow, shrink or be sorted again from
  // here on.
  std::map<std::string, const DirEntry*> byName;
  for (const DirEntry& e : *fileinfos) byName[e.name] = &e;
  // Names accounted for as manifest, table or value log. Whatever in `dir` is not in this set when
  // the extra files are listed is reported as extra.
  std::set<std::string> seen;
  out(j, "\n");
  if (j != nullptr) {
    (*j)["dir"] = dir;
    (*j)["value_dir"] = valueDir.empty() ? dir : valueDir;
  }

  bool truncated = false;
  // Reference point for the relative times below. It keeps its default, the clock's epoch, if the
  // manifest is not in the listing, which can happen when the file goes away between the replay
  // and the listing.
  std::chrono::system_clock::time_point manifestTime;
  if (auto it = byName.find(std::string(ManifestFilename)); it != byName.end()) {
    const DirEntry& e = *it->second;
    manifestTime = e.modTime;
    std::string note;
    // The replay reports the offset up to which the manifest is valid. A file of 120 bytes with an
    // offset of 100 gets the note "[TRUNCATED to 100]". This only reports the difference; the file
    // is opened read-only and keeps its length.
    if (static_cast<int64_t>(e.size) != replay->truncOffset) {
      truncated = true;
      note = fmt::format(" [TRUNCATED to {}]", replay->truncOffset);
    }
    // The first column is 25 wide, the length of a time with a numeric offset such as "+01:00", so
    // that times ending in "Z" and relative times line up with it.
    out(j, "[{:>25}] {:<12} {:>6} MA{}\n", rfc3339(e.modTime), e.name, z::IBytes(e.size), note);
    seen.insert(e.name);
    if (j != nullptr) {
      (*j)["manifest"] = {{"name", e.name},         {"missing", false},
                          {"size", e.size},         {"mod_time", rfc3339(e.modTime)},
                          {"truncated", truncated}, {"valid_size", replay->truncOffset}};
    }
  } else {
    out(j, "{} [MISSING]\n", ManifestFilename);
    if (j != nullptr) (*j)["manifest"] = {{"name", ManifestFilename}, {"missing", true}};
  }

  int64_t numMissing = 0, numEmpty = 0;
  // Sums file sizes on disk, one slot per manifest level. A missing table adds nothing, so the
  // totals cover only the files that are there.
  std::vector<uint64_t> levelSizes(manifest.Levels.size(), 0);
  // The JSON arrays are filled in text mode as well and simply dropped at the end; this keeps one
  // code path for both forms of the report.
  json levels = json::array();
  for (size_t level = 0; level < manifest.Levels.size(); level++) {
    json tables = json::array();
    for (uint64_t id : manifest.Levels[level].Tables) {
      const std::string name = fmt::format("{:06d}.sst", id);
      auto it = byName.find(name);
      // The manifest names a table that the directory does not have. It is counted and listed, and
      // the loop goes on, so one report shows all such tables.
      if (it == byName.end()) {
        out(j, "{} [MISSING]\n", name);
        numMissing++;
        tables.push_back({{"id", id}, {"name", name}, {"missing", true}});
        continue;
      }
      const DirEntry& e = *it->second;
      seen.insert(name);
      levelSizes[level] += e.size;
      std::string note;
      // An empty file is present, so it counts as empty and not as missing, and it is still marked
      // as seen.
      if (e.size == 0) {
        note = " [EMPTY]";
        numEmpty++;
      }
      out(j, "[{:>25}] {:<12} {:>6} L{} {}\n", relativeTime(e.modTime, manifestTime), e.name,
          z::IBytes(e.size), level, note);
      tables.push_back({{"id", id},
                        {"name", name},
                        {"missing", false},
                        {"size", e.size},
                        {"empty", e.size == 0},
                        {"mod_time", rfc3339(e.modTime)},
                        {"relative_time", relativeTime(e.modTime, manifestTime)}});
    }
    levels.push_back(
        {{"level", level}, {"size", levelSizes[level]}, {"tables", std::move(tables)}});
  }

  const std::string vdir = valueDir.empty() ? dir : valueDir;
  std::vector<DirEntry> valueEntries;
  // The directory is listed a second time only if the value logs live elsewhere; otherwise the
  // first listing serves for both.
  if (vdir != dir) {
    Result<std::vector<DirEntry>> v = readDir(vdir);
    if (!v.ok()) return v.status();
    valueEntries = std::move(*v);
  }
  // Binds to one of the two listings without copying it. Both are locals that outlive the pointers
  // collected in `valueDirExtras`.
  const std::vector<DirEntry>& vlogCandidates = vdir == dir ? *fileinfos : valueEntries;
  std::vector<const DirEntry*> valueDirExtras;
  uint64_t valueLogSize = 0;
  json vlogs = json::array();
  for (const DirEntry& e : vlogCandidates) {
    // The length is tested first because `size() - 5` is unsigned and would wrap around for a
    // shorter name. Value logs are found by suffix alone, as the manifest does not list them.
    if (e.name.size() >= 5 && e.name.compare(e.name.size() - 5, 5, ".vlog") == 0) {
      std::string note;
      if (e.size == 0) {
        note = " [EMPTY]";
        numEmpty++;
      }
      out(j, "[{:>25}] {:<12} {:>6} VL{}\n", relativeTime(e.modTime, manifestTime), e.name,
          z::IBytes(e.size), note);
      vlogs.push_back({{"name", e.name},
                       {"size", e.size},
                       {"empty", e.size == 0},
                       {"mod_time", rfc3339(e.modTime)},
                       {"relative_time", relativeTime(e.modTime, manifestTime)}});
      // Only names from `dir` belong in `seen`. With a separate value directory, a .vlog file
      // lying in `dir` is therefore left unmarked and shows up as extra there.
      if (vdir == dir) seen.insert(e.name);
      valueLogSize += e.size;
    } else if (vdir != dir) {
      // In a shared directory such files are picked up by the loop over `fileinfos` below, so
      // collecting them here as well would count them twice.
      valueDirExtras.push_back(&e);
    }
  }

  auto extraJson = [](const DirEntry& e) -> json {
    return {{"name", e.name}, {"size", e.size}, {"mod_time", rfc3339(e.modTime)}};
  };
  int64_t numExtra = 0;
  json extra = json::array(), valueDirExtra = json::array();
  // Anything unmarked lands here, including a table file that no manifest level names and the
  // discard file if it is kept in this directory.
  for (const DirEntry& e : *fileinfos) {
    if (seen.count(e.name)) continue;
    // The heading appears with the first extra file only, which works because `numExtra` is still
    // 0 here; the extras of the value directory are added to the same counter afterwards.
    if (numExtra == 0) out(j, "\n[EXTRA]\n");
    out(j, "[{}] {:<12} {:>6}\n", rfc3339(e.modTime), e.name, z::IBytes(e.size));
    extra.push_back(extraJson(e));
    numExtra++;
  }
  if (!valueDirExtras.empty()) out(j, "\n[ValueDir EXTRA]\n");
  for (const DirEntry* e : valueDirExtras) {
    out(j, "[{}] {:<12} {:>6}\n", rfc3339(e->modTime), e->name, z::IBytes(e->size));
    valueDirExtra.push_back(extraJson(*e));
    numExtra++;
  }

  out(j, "\n[Summary]\n");
  uint64_t totalSize = 0;
  for (size_t level = 0; level < levelSizes.size(); level++) {
    out(j, "Level {} size: {:>12}\n", level, z::IBytes(levelSizes[level]));
    totalSize += levelSizes[level];
  }
  out(j, "Total SST size: {:>10}\n", z::IBytes(totalSize));
  out(j, "Value log size: {:>10}\n", z::IBytes(valueLogSize));
  out(j, "\n");
  // One kind of finding is enough to drop the "None". The four counts below are printed either
  // way.
  if (numExtra > 0 || numMissing > 0 || numEmpty > 0 || truncated) {
    out(j, "Abnormalities:\n");
  } else {
    out(j, "Abnormalities: None.\n");
  }
  out(j, "{} extra {}.\n", numExtra, numExtra == 1 ? "file" : "files");
  out(j, "{} missing {}.\n", numMissing, numMissing == 1 ? "file" : "files");
  out(j, "{} empty {}.\n", numEmpty, numEmpty == 1 ? "file" : "files");
  out(j, "{} truncated {}.\n", truncated ? 1 : 0, truncated ? "manifest" : "manifests");
  std::fflush(stdout);
  if (j != nullptr) {
    (*j)["levels"] = std::move(levels);
    (*j)["value_logs"] = std::move(vlogs);
    (*j)["extra"] = std::move(extra);
    (*j)["value_dir_extra"] = std::move(valueDirExtra);
    (*j)["summary"] = {{"level_sizes", levelSizes},
                       {"total_sst_size", totalSize},
                       {"value_log_size", valueLogSize}};
    (*j)["abnormalities"] = {
        {"none", numExtra == 0 && numMissing == 0 && numEmpty == 0 && !truncated},
        {"extra_files", numExtra},
        {"missing_files", numMissing},
        {"empty_files", numEmpty},
        {"truncated_manifests", truncated ? 1 : 0}};
  }
  // Missing, empty, extra or truncated files are findings of the report, not errors: the status
  // stays OK and handleInfo goes on to open the database.
  return Status();
}

// Two lower-case digits per byte, with no separators, so the bytes 0x0a 0xff give "0aff".
// Iterating as unsigned char keeps bytes from 0x80 up from being formatted as negative numbers.
// decodeHex accepts this form, so a printed key can be passed back to --lookup.
std::string lowerHex(std::string_view b) {
  std::string h;
  for (unsigned char c : b) h += fmt::format("{:02x}", c);
  return h;
}

// The upper-case hex of `b`, right-aligned in `width` columns.
std::string upperHex(std::string_view b, size_t width) {
  std::string h;
  for (unsigned char c : b) h += fmt::format("{:02X}", c);
  // The comparison keeps the unsigned subtraction from wrapping. A key longer than the column is
  // printed whole and shifts the line rather than being cut; 20 columns hold 10 bytes.
  if (h.size() < width) h.insert(0, width - h.size(), ' ');
  return h;
}

// Lists every table of `db` with its sizes, ratios and key range.
Status tableInfo(const std::string& dir, DB* db, json* j) {
  Result<std::vector<DirEntry>> entries = readDir(dir);
  if (!entries.ok()) return entries.status();
  out(j, "\n");
  out(j,
      "SSTable [Li, Id, Total Keys] [Compression Ratio, StaleData Ratio, Uncompressed Size, Index "
      "Size, BF Size] [Left Key, Version -> Right Key, Version]\n");
  uint64_t totalIndex = 0, totalBloom = 0;
  double ratioSum = 0;
  // Figures come from the open database, except the size of the file on disk, which getInfo looks
  // up in the directory listing.
  std::vector<TableInfo> tables = db->lc()->getTableInfo();
  json list = json::array();
  for (const TableInfo& t : tables) {
    double fileSize = static_cast<double>(getInfo(*entries, t.ID));
    // The index is taken out of the file size so that the ratio compares table data with table
    // data. With 3000 bytes uncompressed, a file of 1100 and an index of 100 the result is 3000 /
    // 1000, or 3.00.
    double ratio = static_cast<double>(t.UncompressedSize) / (fileSize - t.IndexSz);
    double stale = static_cast<double>(t.StaleDataSize) / static_cast<double>(t.UncompressedSize);
    // Summed for a plain mean in which each table weighs the same: ratios of 2.0 and 4.0 give 3.00
    // however different the two tables are in size.
    ratioSum += ratio;
    totalIndex += static_cast<uint64_t>(t.IndexSz);
    totalBloom += static_cast<uint64_t>(t.BloomFilterSize);
    // The boundary keys carry their version inside them, so ParseKey and ParseTs split each one
    // into the key shown as hex and the number after "v".
    out(j, "SSTable [L{}, {:03d}, {:07d}] [{:.2f}, {:.2f}, {}, {}, {}] [{}, v{} -> {}, v{}]\n",
        t.Level, t.ID, t.KeyCount, ratio, stale, z::IBytes(t.UncompressedSize),
        z::IBytes(static_cast<uint64_t>(t.IndexSz)),
        z::IBytes(static_cast<uint64_t>(t.BloomFilterSize)), upperHex(y::ParseKey(t.Left), 20),
        y::ParseTs(t.Left), upperHex(y::ParseKey(t.Right), 20), y::ParseTs(t.Right));
    // Keys go into the document as lower-case hex without padding, the same form that --lookup and
    // --with-prefix take; the text line uses padded upper case for alignment.
    list.push_back({{"level", t.Level},
                    {"id", t.ID},
                    {"key_count", t.KeyCount},
                    {"compression_ratio", ratio},
                    {"stale_data_ratio", stale},
                    {"uncompressed_size", t.UncompressedSize},
                    {"index_size", t.IndexSz},
                    {"bloom_filter_size", t.BloomFilterSize},
                    {"left_key", lowerHex(y::ParseKey(t.Left))},
                    {"left_version", y::ParseTs(t.Left)},
                    {"right_key", lowerHex(y::ParseKey(t.Right))},
                    {"right_version", y::ParseTs(t.Right)}});
  }
  out(j, "\n");
  out(j, "Total Index Size: {}\n", z::IBytes(totalIndex));
  out(j, "Total BloomFilter Size: {}\n", z::IBytes(totalBloom));
  // Without tables the division would be 0 / 0, so the mean is given as 0.
  const double meanRatio = tables.empty() ? 0.0 : ratioSum / static_cast<double>(tables.size());
  out(j, "Mean Compression Ratio: {:.2f}\n", meanRatio);
  out(j, "\n");
  std::fflush(stdout);
  if (j != nullptr) {
    // A ratio over a zero size is not a number: null in the document.
    (*j)["table_details"] = {{"tables", std::move(list)},
                             {"total_index_size", totalIndex},
                             {"total_bloom_filter_size", totalBloom},
                             {"mean_compression_ratio", meanRatio}};
  }
  return Status();
}

// "none", "table", "block", "tableAndBlock" -> the checksum mode.
Result<options::ChecksumVerificationMode> checksumVerificationMode(const std::string& mode) {
  // The match is exact and case-sensitive; any other text, the empty string included, is refused.
  if (mode == "none") return options::VerifyNone;
  if (mode == "table") return options::VerifyTable;
  if (mode == "block") return options::VerifyBlock;
  if (mode == "tableAndBlock") return options::VerifyTableAndBlock;
  return Status::InvalidArgument(fmt::format("Invalid checksum verification mode: {}", mode));
}

// Decodes hexadecimal text (either case) into bytes.
Result<std::string> decodeHex(const std::string& text) {
  // Gives the value of one hex digit, or -1 for any other character; the second loop relies on the
  // first having ruled out -1.
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  // All characters are checked before the length, so "abz" is reported for its "z" and not for its
  // odd length.
  for (size_t i = 0; i < text.size(); i++) {
    if (nibble(text[i]) < 0) {
      unsigned char c = static_cast<unsigned char>(text[i]);
      // A printable ASCII byte is shown along with its code; other bytes give the code alone, so
      // control characters do not reach the terminal.
      return Status::InvalidArgument(c >= 0x20 && c < 0x7f
                                         ? fmt::format("invalid byte: U+{:04X} '{}'", c, text[i])
                                         : fmt::format("invalid byte: U+{:04X}", c));
    }
  }
  if (text.size() % 2 != 0) return Status::InvalidArgument("odd length hex string");
  for (size_t i = 0; i < text.size(); i += 2) {
    // The first digit of a pair is the high half of the byte: "4f" gives 4 << 4 | 15, which is
    // 0x4f. Empty text never gets here and decodes to an empty string without an error.
    out.push_back(static_cast<char>(nibble(text[i]) << 4 | nibble(text[i + 1])));
  }
  return out;
}

// Prints the DISCARD file of `valueDir`, one line per value-log file. Reads
// the file without mapping it writable or creating it, so that a directory
// without one is reported, not changed.
Status printDiscard(const std::string& valueDir, json* j) {
  z::FileSystem* fs = z::FileSystem::Default();
  const std::string path = valueDir + "/" + kDiscardFileName;
  Result<z::FileSystem::Opened> f = fs->OpenFile(path, O_RDONLY);
  if (!f.ok()) return Wrapf(f.status(), "while opening file: {}\n", kDiscardFileName);
  Result<uint64_t> size = f->file->Size();
  if (!size.ok()) return size.status();
  // Room for the size reported at this moment. The read may deliver less, and the resize after it
  // cuts the buffer to what really arrived, so the loop below never takes the zero filler for file
  // contents.
  std::string data(*size, '\0');
  Result<size_t> got = f->file->ReadAt(0, data.data(), data.size());
  Status closed = f->file->Close();
  if (!got.ok()) return got.status();
  if (!closed.ok()) return closed;
  data.resize(*got);
  // Assembles a big-endian number, most significant byte first: six zero bytes followed by 01 02
  // give 258. It does no bounds check, so the caller has to make sure that eight bytes follow
  // `off`.
  auto be64 = [&](size_t off) {
    uint64_t v = 0;
    for (size_t i = 0; i < 8; i++) v = v << 8 | static_cast<uint8_t>(data[off + i]);
    return v;
  };
  json stats = json::array();
  // Only whole slots are read; leftover bytes at the end that do not fill a slot are ignored. The
  // file id sits in the first eight bytes of a slot and its discard count in the next eight.
  for (size_t off = 0; off + kDiscardSlotSize <= data.size(); off += kDiscardSlotSize) {
    uint64_t fid = be64(off);
    if (fid == 0) break;  // the zero slot ends the table
    uint64_t discard = be64(off + 8);
    out(j, "Value Log Fid: {:5d}. Stats: {:10d} [ {} ]\n", fid, discard, z::IBytes(discard));
    stats.push_back({{"fid", fid}, {"discardable_bytes", discard}});
  }
  out(j, "DONE\n");
  std::fflush(stdout);
  if (j != nullptr) (*j)["discard"] = std::move(stats);
  return Status();
}

// Size histogram of keys or values: counts per bin of ascending upper
// bounds, the last count for sizes at or above the last bound.
struct HistogramData {
  std::vector<int64_t> bins;
  // One element longer than `bins`; the last element is the open bin. Both lists are set up by
  // withPowersOfTwo, and the output methods call back() on them, so they need at least one bound.
  std::vector<int64_t> countPerBin;
  int64_t totalCount = 0;
  // The two extremes start at the opposite ends of the range so that the first Update replaces
  // both. With no sizes recorded they keep these starting values, and that is what gets reported.
  int64_t min = std::numeric_limits<int64_t>::max();
  int64_t max = std::numeric_limits<int64_t>::min();
  int64_t sum = 0;

  // Bounds 2^1 .. 2^maxExponent.
  static HistogramData withPowersOfTwo(int maxExponent) {
    HistogramData h;
    // The 64-bit one matters for exponents of 31 and more, where shifting a plain int would
    // overflow; 62 is the largest exponent that fits. An exponent of 3 gives the bounds 2, 4, 8
    // and four counts.
    for (int i = 1; i <= maxExponent; i++) h.bins.push_back(int64_t{1} << i);
    h.countPerBin.assign(h.bins.size() + 1, 0);
    return h;
  }

  void Update(int64_t value) {
    max = std::max(max, value);
    min = std::min(min, value);
    sum += value;
    totalCount++;
    // upper_bound finds the first bound greater than the value, so a bound belongs to the bin
    // above it. With bounds 2, 4, 8 both 4 and 5 get index 2, the bin [4, 8), while 0 and 1 get
    // index 0. A value of 8 or more gets index 3, one past the bounds, which is the open bin.
    size_t i = std::upper_bound(bins.begin(), bins.end(), value) - bins.begin();
    countPerBin[i]++;
  }

  // The same figures as printHistogram: the mean is null without sizes, and
  // only the bins with a count are listed ("high" null for the open one).
  json toJson() const {
    json j = {{"total_count", totalCount}, {"min", min}, {"max", max}};
    j["mean"] = totalCount == 0 ? json(nullptr)
                                : json(static_cast<double>(sum) / static_cast<double>(totalCount));
    json list = json::array();
    for (size_t i = 0; i < bins.size(); i++) {
      if (countPerBin[i] == 0) continue;
      list.push_back(
          {{"low", i == 0 ? 0 : bins[i - 1]}, {"high", bins[i]}, {"count", countPerBin[i]}});
    }
    if (countPerBin.back() > 0) {
      list.push_back({{"low", bins.back()}, {"high", nullptr}, {"count", countPerBin.back()}});
    }
    j["bins"] = std::move(list);
    return j;
  }

  void printHistogram() const {
    fmt::print("Total count: {}\n", totalCount);
    fmt::print("Min value: {}\n", min);
    fmt::print("Max value: {}\n", max);
    if (totalCount == 0) {
      fmt::print("Mean: NaN\n");  // no sizes: 0 / 0
    } else {
      fmt::print("Mean: {:.2f}\n", static_cast<double>(sum) / static_cast<double>(totalCount));
    }
    fmt::print("{:>24} {:>9}\n", "Range", "Count");
    for (size_t i = 0; i < bins.size(); i++) {
      if (countPerBin[i] == 0) continue;
      fmt::print("[{:10d}, {:10d}) {:9d}\n", i == 0 ? 0 : bins[i - 1], bins[i], countPerBin[i]);
    }
    if (countPerBin.back() > 0) {
      fmt::print("[{:10d}, {:>10}) {:9d}\n", bins.back(), "infinity", countPerBin.back());
    }
    fmt::print("\n");
  }
};

// The key and value size histograms.
struct SizeHistogram {
  // Key bounds end at 65536 and value bounds at 1073741824; larger sizes fall into the open bin.
  HistogramData keySizeHistogram = HistogramData::withPowersOfTwo(16);
  HistogramData valueSizeHistogram = HistogramData::withPowersOfTwo(30);
};

// The master key: "enc-key" as typed, else the contents of "enc-key-file",
// else $VALLOW_ENC_KEY. Never printed.
Result<std::string> encryptionKey(const InfoOptions& opt) {
  return EncryptionKeyFromFlags({opt.encryptionKey, opt.encryptionKeyFile});
}

// Builds the key and value size histograms of the live keys that begin with
// `prefix` (all keys for an empty one).
Result<SizeHistogram> buildHistogram(DB* db, const std::string& prefix) {
  SizeHistogram h;
  std::unique_ptr<Txn> txn = db->NewTransaction(false);
  IteratorOptions o;
  o.Prefix = prefix;
  std::unique_ptr<Iterator> it = txn->NewIterator(o);
  // Seek moves to the first key not before the prefix, and since keys are sorted, the loop can
  // stop at the first one that does not begin with it. Sizes are those the item reports; no value
  // is copied here.
  for (it->Seek(prefix); it->ValidForPrefix(prefix); it->Next()) {
    Item* item = it->Item();
    h.keySizeHistogram.Update(item->KeySize());
    h.valueSizeHistogram.Update(item->ValueSize());
  }
  Status st = it->Close();
  if (!st.ok()) return st;
  return h;
}

// Fills in "histogram" of the document or prints the two tables, never both. Nothing is written
// until buildHistogram has gone through all keys, so a failed scan leaves no partial histogram
// behind.
Status PrintHistogram(DB* db, const std::string& prefix, json* j) {
  if (db == nullptr) {
    fmt::print("\nCannot build histogram: DB is nil.\n");
    return Status();
  }
  Result<SizeHistogram> h = buildHistogram(db, prefix);
  if (!h.ok()) return h.status();
  if (j != nullptr) {
    (*j)["histogram"] = {{"key_sizes", h->keySizeHistogram.toJson()},
                         {"value_sizes", h->valueSizeHistogram.toJson()}};
    return Status();
  }
  fmt::print("Histogram of key sizes (in bytes)\n");
  h->keySizeHistogram.printHistogram();
  fmt::print("Histogram of value sizes (in bytes)\n");
  h->valueSizeHistogram.printHistogram();
  std::fflush(stdout);
  return Status();
}

// Prints one line about `item` (and its value with `showValue`); returns
// the size it accounts for.
// With `list`, the same fields go into it as one object and nothing is
// printed.
Result<int64_t> printKeyReturnSize(const InfoOptions& opt, Item* item, bool showValue, json* list) {
  // The text line and the JSON object are built side by side, and only one is used at the end. A
  // new field has to be added to both to keep the two reports alike.
  std::string line = fmt::format("Key: {}\tversion: {}", lowerHex(item->Key()), item->Version());
  // An estimate, and it is returned even when the meta data is not shown, because showKeys adds it
  // up for its total.
  int64_t size = item->EstimatedSize();
  // The meta byte is written in binary with at least four digits: 5 becomes "b0101", and 18
  // becomes "b10010".
  if (opt.itemMeta) line += fmt::format("\tsize: {}\tmeta: b{:04b}", size, item->UserMeta());
  if (item->IsDeletedOrExpired()) line += "\t{deleted}";
  if (item->DiscardEarlierVersions()) line += "\t{discard}";
  json k = {{"key", lowerHex(item->Key())}, {"version", item->Version()}};
  if (opt.itemMeta) {
    k["size"] = size;
    k["user_meta"] = item->UserMeta();
  }
  k["deleted"] = item->IsDeletedOrExpired();
  k["discard_earlier_versions"] = item->DiscardEarlierVersions();
  if (showValue) {
    // The value is fetched only on request, so listing keys does not depend on values being
    // readable. On failure nothing has been printed for this item yet.
    Result<std::string> v = item->ValueCopy();
    if (!v.ok()) {
      return Wrapf(v.status(), "failed to copy value of the key: {}({})", lowerHex(item->Key()),
                   item->Version());
    }
    k["value"] = lowerHex(*v);
    line += "\n\tvalue: [";
    for (size_t i = 0; i < v->size(); i++) {
      // The cast makes each byte print as a decimal number. The bytes 0x01 0xff read "[1 255]" in
      // the text and "01ff" in the document.
      line += fmt::format("{}{}", i == 0 ? "" : " ", static_cast<unsigned char>((*v)[i]));
    }
    line += "]";
  }
  if (list != nullptr) {
    list->push_back(std::move(k));
  } else {
    fmt::print("{}\n", line);
  }
  return size;
}

// Lists the keys that begin with `prefix`, one line each without values, then the totals.
// printKeyReturnSize does the output for each item and hands back the size that is added up here.
Status showKeys(const InfoOptions& opt, DB* db, const std::string& prefix, json* j) {
  if (!prefix.empty()) out(j, "Only choosing keys with prefix: \n{}", y::HexDump(prefix));
  json keys = json::array();
  std::unique_ptr<Txn> txn = db->NewTransaction(false);
  IteratorOptions o;
  o.AllVersions = opt.keyHistory;
  o.InternalAccess = opt.showInternal;
  o.Prefix = prefix;
  std::unique_ptr<Iterator> it = txn->NewIterator(o);
  int64_t totalKeys = 0, totalSize = 0;
  for (it->Seek(prefix); it->ValidForPrefix(prefix); it->Next()) {
    Item* item = it->Item();
    Result<int64_t> sz = printKeyReturnSize(opt, item, false, j != nullptr ? &keys : nullptr);
    if (!sz.ok()) {
      (void)it->Close();  // the print failure is the one reported
      return Wrapf(sz.status(), "failed to print information about key: {}({})",
                   lowerHex(item->Key()), item->Version());
    }
    // Counts items, so with the history option each version of a key adds one.
    totalKeys++;
    totalSize += *sz;
  }
  // Closed before the summary, so an error from closing the iterator ends the listing without
  // totals and leaves "keys" out of the document.
  Status st = it->Close();
  if (!st.ok()) return st;
  out(j, "\n[Summary]\n");
  out(j, "Total Number of keys: {}\n", totalKeys);
  out(j, "Total Size of key-value pairs: {}\n", totalSize);
  std::fflush(stdout);
  if (j != nullptr) {
    (*j)["keys"] = {{"prefix", lowerHex(prefix)},
                    {"list", std::move(keys)},
                    {"total_keys", totalKeys},
                    {"total_size", totalSize}};
  }
  return Status();
}

// Prints the newest version of one key with its value, or with the history option each version the
// iterator yields. The key is given in hex; one that is not in the database is an error, not an
// empty result.
Status lookup(const InfoOptions& opt, DB* db, json* j) {
  Result<std::string> key = decodeHex(opt.keyLookup);
  if (!key.ok()) return Wrapf(key.status(), "failed to decode key: \"{}\"", opt.keyLookup);
  std::unique_ptr<Txn> txn = db->NewTransaction(false);
  IteratorOptions o;
  o.AllVersions = opt.keyHistory;
  // Values are fetched ahead only when several versions will be walked; for a single item
  // ValueCopy gets the one value that is needed.
  o.PrefetchValues = opt.keyHistory;
  std::unique_ptr<Iterator> it = txn->NewKeyIterator(*key, o);
  it->Rewind();
  auto fail = [&it](Status st) {
    (void)it->Close();  // `st` is the error reported
    return st;
  };
  if (!it->Valid() || it->Item()->Key() != *key) {
    // An iterator can be invalid because reading failed, not because the key is absent, so its own
    // status is asked first and "not found" is the answer only if that is OK.
    Status st = it->status();
    if (!st.ok()) return fail(st);
    return fail(Status::NotFound("Unable to rewind to key:\n" + y::HexDump(*key)));
  }
  out(j, "\n");
  json versions = json::array();
  // The check above has already established that the first item is the wanted key, so the test can
  // come at the end of the loop, where it stops at the first item of a different key.
  do {
    Item* item = it->Item();
    Result<int64_t> sz = printKeyReturnSize(opt, item, true, j != nullptr ? &versions : nullptr);
    if (!sz.ok()) {
      return fail(Wrapf(sz.status(), "failed to print information about key: {}({})",
                        lowerHex(item->Key()), item->Version()));
    }
    if (!opt.keyHistory) break;
    it->Next();
  } while (it->Valid() && it->Item()->Key() == *key);
  std::fflush(stdout);
  if (j != nullptr) (*j)["lookup"] = std::move(versions);
  return it->Close();
}

// Runs what was asked for in a fixed order: directory report, tables, histogram, keys, lookup. The
// first failure ends the command. In text mode the parts before it have already been printed; in
// JSON mode nothing is.
Status handleInfo(const InfoOptions& opt) {
  Result<options::ChecksumVerificationMode> cvMode =
      checksumVerificationMode(opt.checksumVerificationMode);
  if (!cvMode.ok()) return cvMode.status();
  // Mode and key are settled before any database file is touched, and for the discard listing too,
  // so a bad setting fails at once.
  Result<std::string> key = encryptionKey(opt);
  if (!key.ok()) return key.status();

  // A JSON report is one document, printed once everything asked for is
  // known; the error of a failed one goes to standard error alone.
  json doc = json::object();
  json* j = opt.json ? &doc : nullptr;
  if (opt.json) MessagesToStandardError();
  // The one place where the document is written. Each successful exit has to pass through here,
  // directly or by way of `finish`, or a JSON run would end without output.
  auto emit = [&](Status st) {
    if (st.ok() && j != nullptr) {
      // Paths and file names may hold bytes that are not valid UTF-8. The replace handler
      // substitutes them, where the default one would throw an exception. The indent is two
      // spaces.
      std::puts(doc.dump(2, ' ', false, json::error_handler_t::replace).c_str());
    }
    return st;
  };

  // The discard listing stands alone: the manifest is not read, the database is not opened, and
  // the other report options have no effect.
  if (opt.discard) return emit(printDiscard(vlogDir, j));

  // Comes before the database is opened, so the figures show the directory as it was found. In
  // text mode the report is out even if opening then fails, which is when it is needed most.
  Status st = printInfo(sstDir, vlogDir, opt.externalMagicVersion, j);
  if (!st.ok()) return Wrap(st, "failed to print information in MANIFEST file");

  Options dbOpt = DBOptionsFromRootFlags();
  dbOpt.ReadOnly = opt.readOnly;
  // Both cache sizes are in bytes: 100 << 20 is 104857600, or 100 MiB, and the index cache gets
  // 200 MiB.
  dbOpt.BlockCacheSize = 100 << 20;
  dbOpt.IndexCacheSize = 200 << 20;
  // The key is moved out, so `key` must not be used below this line.
  dbOpt.EncryptionKey = std::move(*key);
  dbOpt.ChecksumVerificationMode = *cvMode;
  dbOpt.ExternalMagicVersion = opt.externalMagicVersion;
  Result<std::unique_ptr<DB>> opened = DB::Open(dbOpt);
  if (!opened.ok()) return Wrap(opened.status(), "failed to open database");
  std::unique_ptr<DB> db = std::move(*opened);
  // Closes the database on every exit; a close failure is reported unless an
  // earlier error is.
  auto finish = [&db, &emit](Status st) {
    // The database is closed before the document is written, so a close error leaves standard
    // output empty in JSON mode. An earlier error is the one returned, and the close still
    // happens.
    Status closed = db->Close();
    return emit(st.ok() ? closed : st);
  };

  if (opt.showTables) {
    st = tableInfo(sstDir, db.get(), j);
    if (!st.ok()) return finish(st);
  }
  // Decoded whether or not a histogram or a key listing was asked for, so a malformed prefix fails
  // the command in any case. No prefix decodes to an empty string, which matches all keys.
  Result<std::string> prefix = decodeHex(opt.withPrefix);
  if (!prefix.ok()) {
    return finish(Wrapf(prefix.status(), "failed to decode hex prefix: {}", opt.withPrefix));
  }
  if (opt.withHistogram) {
    st = PrintHistogram(db.get(), *prefix, j);
    if (!st.ok()) return finish(st);
  }
  if (opt.showKeys) {
    st = showKeys(opt, db.get(), *prefix, j);
    if (!st.ok()) return finish(st);
  }
  if (!opt.keyLookup.empty()) {
    st = lookup(opt, db.get(), j);
    if (!st.ok()) {
      return finish(Wrapf(st, "failed to perform lookup for the key: {}", lowerHex(opt.keyLookup)));
    }
  }
  return finish(Status());
}

}  // namespace

// Registers the command under `root` and ties each flag to a field of one options object, which
// the handler reads when the command runs.
void AddInfoCommand(Command* root) {
  // Shared with the handler: the lambda holds a copy of the pointer, so the object outlives this
  // function. The flags below only get raw addresses of its fields and depend on that copy to keep
  // them valid.
  auto opt = std::make_shared<InfoOptions>();
  Command* cmd = root->AddCommand(std::make_shared<Command>(
      "info", "Health info about Vallow database.",
      "\nThis command prints information about the vallow key-value store.  It reads MANIFEST and "
      "prints its\ninfo. It also prints info about missing/extra files, and general information "
      "about the value log\nfiles (which are not referenced by the manifest).  Use this tool to "
      "report any issues about Vallow\nto the Orvane team.\n",
      [opt] { return handleInfo(*opt); }));
  BoolFlag(cmd, &opt->showTables, "show-tables", "s", false,
           "If set to true, show tables as well.");
  BoolFlag(cmd, &opt->withHistogram, "histogram", "", false,
           "Show a histogram of the key and value sizes.");
  BoolFlag(cmd, &opt->showKeys, "show-keys", "", false, "Show keys stored in Vallow");
  // Takes hex like --lookup, not the plain text of the prefix. It narrows the histogram and the
  // key listing but not the lookup.
  StringFlag(cmd, &opt->withPrefix, "with-prefix", "", "",
             "Consider only the keys with specified prefix");
  StringFlag(cmd, &opt->keyLookup, "lookup", "l", "", "Hex of the key to lookup");
  BoolFlag(cmd, &opt->itemMeta, "show-meta", "", true, "Output item meta data as well");
  BoolFlag(cmd, &opt->keyHistory, "history", "", false, "Show all versions of a key");
  // Read only by showKeys; the histogram and the lookup run without internal keys being asked for.
  BoolFlag(cmd, &opt->showInternal, "show-internal", "", false,
           "Show internal keys along with other keys. This option should be used along with "
           "--show-key option");
  // On by default, so that a plain `info` opens the database for reading; the directory report
  // comes first and does not depend on this setting.
  BoolFlag(cmd, &opt->readOnly, "read-only", "", true,
           "If set to true, DB will be opened in read only mode. If DB has not been closed "
           "properly, this option can be set to false to open DB.");
  BoolFlag(cmd, &opt->truncate, "truncate", "", false,
           "If set to true, it allows truncation of value log files if they have corrupt data.");
  StringFlag(cmd, &opt->encryptionKey, "enc-key", "", "",
             "Use the provided encryption key (visible to other users in the process list: "
             "prefer --enc-key-file or $VALLOW_ENC_KEY)");
  StringFlag(cmd, &opt->encryptionKeyFile, "enc-key-file", "", "",
             "Read the encryption key from this file (used when --enc-key is empty; "
             "else $VALLOW_ENC_KEY is used)");
  // The text is checked by checksumVerificationMode when the command runs, so a new mode has to be
  // added there as well as in this list.
  StringFlag(cmd, &opt->checksumVerificationMode, "cv-mode", "", "none",
             "[none, table, block, tableAndBlock] Specifies when the db should verify checksum "
             "for SST.");
  BoolFlag(cmd, &opt->discard, "discard", "", false,
           "Parse and print DISCARD file from value logs.");
  Uint16Flag(cmd, &opt->externalMagicVersion, "external-magic", "", 0, "External magic number");
  BoolFlag(cmd, &opt->json, "json", "", false,
           "Print the report as one JSON document on standard output");
}

}  // namespace vallow::cmd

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
  std::string withPrefix;                // hex; only keys with this prefix
  std::string keyLookup;                 // hex; the key to look up
  bool itemMeta;                         // print each item's meta data
  bool keyHistory;                       // every version of a key, not only the newest
  bool showInternal;                     // internal keys too (with showKeys)
  bool readOnly;                         // open the database read-only
  bool truncate;                         // accepted; has no effect
  std::string encryptionKey;             // the key's bytes as typed; empty: none
  std::string checksumVerificationMode;  // none, table, block or tableAndBlock
  bool discard;                          // print only the discard statistics
  uint16_t externalMagicVersion;         // expected external magic number of the manifest
  std::string encryptionKeyFile;         // file holding the key; used when enc-key is empty
};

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
  std::sort(names->begin(), names->end());
  std::vector<DirEntry> entries;
  for (const std::string& name : *names) {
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
    Status st = f->file->Close();
    if (!st.ok()) return st;
    entries.push_back(std::move(e));
  }
  return entries;
}

// The size of the table file of `id` in `entries`, or 0.
uint64_t getInfo(const std::vector<DirEntry>& entries, uint64_t id) {
  const std::string name = fmt::format("{:06d}.sst", id);
  for (const DirEntry& e : entries) {
    if (e.name == name) return e.size;
  }
  return 0;
}

// "2026-12-20T10:29:02Z", or with the local zone's offset ("+01:00").
std::string rfc3339(std::chrono::system_clock::time_point t) {
  time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm tm;
  localtime_r(&secs, &tm);
  char date[32];
  strftime(date, sizeof(date), "%Y-%m-%dT%H:%M:%S", &tm);
  long off = tm.tm_gmtoff;
  if (off == 0) return std::string(date) + "Z";
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  return fmt::format("{}{}{:02d}:{:02d}", date, sign, off / 3600, (off % 3600) / 60);
}

// `t` relative to `base` in words: "2 minutes earlier", "1 hour later".
std::string relativeTime(std::chrono::system_clock::time_point t,
                         std::chrono::system_clock::time_point base) {
  const char* dir = t < base ? "earlier" : "later";
  int64_t secs =
      std::chrono::duration_cast<std::chrono::seconds>(t < base ? base - t : t - base).count();
  struct Step {
    int64_t secs;
    const char* unit;
  };
  static const Step steps[] = {
      {365 * 86400, "year"}, {86400, "day"}, {3600, "hour"}, {60, "minute"}, {1, "second"}};
  for (const Step& s : steps) {
    if (secs >= s.secs || s.secs == 1) {
      int64_t n = secs / s.secs;
      return fmt::format("{} {}{} {}", n, s.unit, n == 1 ? "" : "s", dir);
    }
  }
  return dir;  // not reached: the last step always matches
}

// The directory report against the manifest; opens no database.
Status printInfo(const std::string& dir, const std::string& valueDir, uint16_t extMagic) {
  if (dir.empty()) return Status::InvalidArgument("--dir not supplied");
  z::FileSystem* fs = z::FileSystem::Default();
  Result<z::FileSystem::Opened> mf =
      fs->OpenFile(dir + "/" + std::string(ManifestFilename), O_RDONLY);
  if (!mf.ok()) return mf.status();
  Result<ReplayResult> replay = ReplayManifestFile(mf->file.get(), extMagic);
  Status closed = mf->file->Close();
  if (!replay.ok()) return replay.status();
  if (!closed.ok()) return closed;
  const Manifest& manifest = replay->manifest;

  Result<std::vector<DirEntry>> fileinfos = readDir(dir);
  if (!fileinfos.ok()) return fileinfos.status();
  std::map<std::string, const DirEntry*> byName;
  for (const DirEntry& e : *fileinfos) byName[e.name] = &e;
  std::set<std::string> seen;
  fmt::print("\n");

  bool truncated = false;
  std::chrono::system_clock::time_point manifestTime;
  if (auto it = byName.find(std::string(ManifestFilename)); it != byName.end()) {
    const DirEntry& e = *it->second;
    manifestTime = e.modTime;
    std::string note;
    if (static_cast<int64_t>(e.size) != replay->truncOffset) {
      truncated = true;
      note = fmt::format(" [TRUNCATED to {}]", replay->truncOffset);
    }
    fmt::print("[{:>25}] {:<12} {:>6} MA{}\n", rfc3339(e.modTime), e.name, z::IBytes(e.size), note);
    seen.insert(e.name);
  } else {
    fmt::print("{} [MISSING]\n", ManifestFilename);
  }

  int64_t numMissing = 0, numEmpty = 0;
  std::vector<uint64_t> levelSizes(manifest.Levels.size(), 0);
  for (size_t level = 0; level < manifest.Levels.size(); level++) {
    for (uint64_t id : manifest.Levels[level].Tables) {
      const std::string name = fmt::format("{:06d}.sst", id);
      auto it = byName.find(name);
      if (it == byName.end()) {
        fmt::print("{} [MISSING]\n", name);
        numMissing++;
        continue;
      }
      const DirEntry& e = *it->second;
      seen.insert(name);
      levelSizes[level] += e.size;
      std::string note;
      if (e.size == 0) {
        note = " [EMPTY]";
        numEmpty++;
      }
      fmt::print("[{:>25}] {:<12} {:>6} L{} {}\n", relativeTime(e.modTime, manifestTime), e.name,
                 z::IBytes(e.size), level, note);
    }
  }

  const std::string vdir = valueDir.empty() ? dir : valueDir;
  std::vector<DirEntry> valueEntries;
  if (vdir != dir) {
    Result<std::vector<DirEntry>> v = readDir(vdir);
    if (!v.ok()) return v.status();
    valueEntries = std::move(*v);
  }
  const std::vector<DirEntry>& vlogCandidates = vdir == dir ? *fileinfos : valueEntries;
  std::vector<const DirEntry*> valueDirExtras;
  uint64_t valueLogSize = 0;
  for (const DirEntry& e : vlogCandidates) {
    if (e.name.size() >= 5 && e.name.compare(e.name.size() - 5, 5, ".vlog") == 0) {
      std::string note;
      if (e.size == 0) {
        note = " [EMPTY]";
        numEmpty++;
      }
      fmt::print("[{:>25}] {:<12} {:>6} VL{}\n", relativeTime(e.modTime, manifestTime), e.name,
                 z::IBytes(e.size), note);
      if (vdir == dir) seen.insert(e.name);
      valueLogSize += e.size;
    } else if (vdir != dir) {
      valueDirExtras.push_back(&e);
    }
  }

  int64_t numExtra = 0;
  for (const DirEntry& e : *fileinfos) {
    if (seen.count(e.name)) continue;
    if (numExtra == 0) fmt::print("\n[EXTRA]\n");
    fmt::print("[{}] {:<12} {:>6}\n", rfc3339(e.modTime), e.name, z::IBytes(e.size));
    numExtra++;
  }
  if (!valueDirExtras.empty()) fmt::print("\n[ValueDir EXTRA]\n");
  for (const DirEntry* e : valueDirExtras) {
    fmt::print("[{}] {:<12} {:>6}\n", rfc3339(e->modTime), e->name, z::IBytes(e->size));
    numExtra++;
  }

  fmt::print("\n[Summary]\n");
  uint64_t totalSize = 0;
  for (size_t level = 0; level < levelSizes.size(); level++) {
    fmt::print("Level {} size: {:>12}\n", level, z::IBytes(levelSizes[level]));
    totalSize += levelSizes[level];
  }
  fmt::print("Total SST size: {:>10}\n", z::IBytes(totalSize));
  fmt::print("Value log size: {:>10}\n", z::IBytes(valueLogSize));
  fmt::print("\n");
  if (numExtra > 0 || numMissing > 0 || numEmpty > 0 || truncated) {
    fmt::print("Abnormalities:\n");
  } else {
    fmt::print("Abnormalities: None.\n");
  }
  fmt::print("{} extra {}.\n", numExtra, numExtra == 1 ? "file" : "files");
  fmt::print("{} missing {}.\n", numMissing, numMissing == 1 ? "file" : "files");
  fmt::print("{} empty {}.\n", numEmpty, numEmpty == 1 ? "file" : "files");
  fmt::print("{} truncated {}.\n", truncated ? 1 : 0, truncated ? "manifest" : "manifests");
  std::fflush(stdout);
  return Status();
}

// The upper-case hex of `b`, right-aligned in `width` columns.
std::string upperHex(std::string_view b, size_t width) {
  std::string h;
  for (unsigned char c : b) h += fmt::format("{:02X}", c);
  if (h.size() < width) h.insert(0, width - h.size(), ' ');
  return h;
}

// Lists every table of `db` with its sizes, ratios and key range.
Status tableInfo(const std::string& dir, DB* db) {
  Result<std::vector<DirEntry>> entries = readDir(dir);
  if (!entries.ok()) return entries.status();
  fmt::print("\n");
  fmt::print(
      "SSTable [Li, Id, Total Keys] [Compression Ratio, StaleData Ratio, Uncompressed Size, Index "
      "Size, BF Size] [Left Key, Version -> Right Key, Version]\n");
  uint64_t totalIndex = 0, totalBloom = 0;
  double ratioSum = 0;
  std::vector<TableInfo> tables = db->lc()->getTableInfo();
  for (const TableInfo& t : tables) {
    double fileSize = static_cast<double>(getInfo(*entries, t.ID));
    double ratio = static_cast<double>(t.UncompressedSize) / (fileSize - t.IndexSz);
    double stale = static_cast<double>(t.StaleDataSize) / static_cast<double>(t.UncompressedSize);
    ratioSum += ratio;
    totalIndex += static_cast<uint64_t>(t.IndexSz);
    totalBloom += static_cast<uint64_t>(t.BloomFilterSize);
    fmt::print("SSTable [L{}, {:03d}, {:07d}] [{:.2f}, {:.2f}, {}, {}, {}] [{}, v{} -> {}, v{}]\n",
               t.Level, t.ID, t.KeyCount, ratio, stale, z::IBytes(t.UncompressedSize),
               z::IBytes(static_cast<uint64_t>(t.IndexSz)),
               z::IBytes(static_cast<uint64_t>(t.BloomFilterSize)),
               upperHex(y::ParseKey(t.Left), 20), y::ParseTs(t.Left),
               upperHex(y::ParseKey(t.Right), 20), y::ParseTs(t.Right));
  }
  fmt::print("\n");
  fmt::print("Total Index Size: {}\n", z::IBytes(totalIndex));
  fmt::print("Total BloomFilter Size: {}\n", z::IBytes(totalBloom));
  fmt::print("Mean Compression Ratio: {:.2f}\n",
             tables.empty() ? 0.0 : ratioSum / static_cast<double>(tables.size()));
  fmt::print("\n");
  std::fflush(stdout);
  return Status();
}

// "none", "table", "block", "tableAndBlock" -> the checksum mode.
Result<options::ChecksumVerificationMode> checksumVerificationMode(const std::string& mode) {
  if (mode == "none") return options::VerifyNone;
  if (mode == "table") return options::VerifyTable;
  if (mode == "block") return options::VerifyBlock;
  if (mode == "tableAndBlock") return options::VerifyTableAndBlock;
  return Status::InvalidArgument(fmt::format("Invalid checksum verification mode: {}", mode));
}

// Decodes hexadecimal text (either case) into bytes.
Result<std::string> decodeHex(const std::string& text) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < text.size(); i++) {
    if (nibble(text[i]) < 0) {
      unsigned char c = static_cast<unsigned char>(text[i]);
      return Status::InvalidArgument(c >= 0x20 && c < 0x7f
                                         ? fmt::format("invalid byte: U+{:04X} '{}'", c, text[i])
                                         : fmt::format("invalid byte: U+{:04X}", c));
    }
  }
  if (text.size() % 2 != 0) return Status::InvalidArgument("odd length hex string");
  for (size_t i = 0; i < text.size(); i += 2) {
    out.push_back(static_cast<char>(nibble(text[i]) << 4 | nibble(text[i + 1])));
  }
  return out;
}

// Prints the DISCARD file of `valueDir`, one line per value-log file. Reads
// the file without mapping it writable or creating it, so that a directory
// without one is reported, not changed.
Status printDiscard(const std::string& valueDir) {
  z::FileSystem* fs = z::FileSystem::Default();
  const std::string path = valueDir + "/" + kDiscardFileName;
  Result<z::FileSystem::Opened> f = fs->OpenFile(path, O_RDONLY);
  if (!f.ok()) return Wrapf(f.status(), "while opening file: {}\n", kDiscardFileName);
  Result<uint64_t> size = f->file->Size();
  if (!size.ok()) return size.status();
  std::string data(*size, '\0');
  Result<size_t> got = f->file->ReadAt(0, data.data(), data.size());
  Status closed = f->file->Close();
  if (!got.ok()) return got.status();
  if (!closed.ok()) return closed;
  data.resize(*got);
  auto be64 = [&](size_t off) {
    uint64_t v = 0;
    for (size_t i = 0; i < 8; i++) v = v << 8 | static_cast<uint8_t>(data[off + i]);
    return v;
  };
  for (size_t off = 0; off + kDiscardSlotSize <= data.size(); off += kDiscardSlotSize) {
    uint64_t fid = be64(off);
    if (fid == 0) break;  // the zero slot ends the table
    uint64_t discard = be64(off + 8);
    fmt::print("Value Log Fid: {:5d}. Stats: {:10d} [ {} ]\n", fid, discard, z::IBytes(discard));
  }
  fmt::print("DONE\n");
  std::fflush(stdout);
  return Status();
}

// Size histogram of keys or values: counts per bin of ascending upper
// bounds, the last count for sizes at or above the last bound.
struct HistogramData {
  std::vector<int64_t> bins;
  std::vector<int64_t> countPerBin;
  int64_t totalCount = 0;
  int64_t min = std::numeric_limits<int64_t>::max();
  int64_t max = std::numeric_limits<int64_t>::min();
  int64_t sum = 0;

  // Bounds 2^1 .. 2^maxExponent.
  static HistogramData withPowersOfTwo(int maxExponent) {
    HistogramData h;
    for (int i = 1; i <= maxExponent; i++) h.bins.push_back(int64_t{1} << i);
    h.countPerBin.assign(h.bins.size() + 1, 0);
    return h;
  }

  void Update(int64_t value) {
    max = std::max(max, value);
    min = std::min(min, value);
    sum += value;
    totalCount++;
    size_t i = std::upper_bound(bins.begin(), bins.end(), value) - bins.begin();
    countPerBin[i]++;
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
  HistogramData keySizeHistogram = HistogramData::withPowersOfTwo(16);
  HistogramData valueSizeHistogram = HistogramData::withPowersOfTwo(30);
};

// The master key: "enc-key" as typed, else the contents of "enc-key-file",
// else $VALLOW_ENC_KEY. Never printed.
Result<std::string> encryptionKey(const InfoOptions& opt) {
  KeySource src;
  src.typed = opt.encryptionKey;
  src.file = opt.encryptionKeyFile;
  src.envName = kEncKeyEnvVar;
  src.trimLineBreak = true;
  return ResolveKey(src);
}

// Builds the key and value size histograms of the live keys that begin with
// `prefix` (all keys for an empty one).
Result<SizeHistogram> buildHistogram(DB* db, const std::string& prefix) {
  SizeHistogram h;
  std::unique_ptr<Txn> txn = db->NewTransaction(false);
  IteratorOptions o;
  o.Prefix = prefix;
  std::unique_ptr<Iterator> it = txn->NewIterator(o);
  for (it->Seek(prefix); it->ValidForPrefix(prefix); it->Next()) {
    Item* item = it->Item();
    h.keySizeHistogram.Update(item->KeySize());
    h.valueSizeHistogram.Update(item->ValueSize());
  }
  Status st = it->Close();
  if (!st.ok()) return st;
  return h;
}

Status PrintHistogram(DB* db, const std::string& prefix) {
  if (db == nullptr) {
    fmt::print("\nCannot build histogram: DB is nil.\n");
    return Status();
  }
  Result<SizeHistogram> h = buildHistogram(db, prefix);
  if (!h.ok()) return h.status();
  fmt::print("Histogram of key sizes (in bytes)\n");
  h->keySizeHistogram.printHistogram();
  fmt::print("Histogram of value sizes (in bytes)\n");
  h->valueSizeHistogram.printHistogram();
  std::fflush(stdout);
  return Status();
}

std::string lowerHex(std::string_view b) {
  std::string h;
  for (unsigned char c : b) h += fmt::format("{:02x}", c);
  return h;
}

// Prints one line about `item` (and its value with `showValue`); returns
// the size it accounts for.
Result<int64_t> printKeyReturnSize(const InfoOptions& opt, Item* item, bool showValue) {
  std::string line = fmt::format("Key: {}\tversion: {}", lowerHex(item->Key()), item->Version());
  int64_t size = item->EstimatedSize();
  if (opt.itemMeta) line += fmt::format("\tsize: {}\tmeta: b{:04b}", size, item->UserMeta());
  if (item->IsDeletedOrExpired()) line += "\t{deleted}";
  if (item->DiscardEarlierVersions()) line += "\t{discard}";
  if (showValue) {
    Result<std::string> v = item->ValueCopy();
    if (!v.ok()) {
      return Wrapf(v.status(), "failed to copy value of the key: {}({})", lowerHex(item->Key()),
                   item->Version());
    }
    line += "\n\tvalue: [";
    for (size_t i = 0; i < v->size(); i++) {
      line += fmt::format("{}{}", i == 0 ? "" : " ", static_cast<unsigned char>((*v)[i]));
    }
    line += "]";
  }
  fmt::print("{}\n", line);
  return size;
}

Status showKeys(const InfoOptions& opt, DB* db, const std::string& prefix) {
  if (!prefix.empty()) fmt::print("Only choosing keys with prefix: \n{}", y::HexDump(prefix));
  std::unique_ptr<Txn> txn = db->NewTransaction(false);
  IteratorOptions o;
  o.AllVersions = opt.keyHistory;
  o.InternalAccess = opt.showInternal;
  o.Prefix = prefix;
  std::unique_ptr<Iterator> it = txn->NewIterator(o);
  int64_t totalKeys = 0, totalSize = 0;
  for (it->Seek(prefix); it->ValidForPrefix(prefix); it->Next()) {
    Item* item = it->Item();
    Result<int64_t> sz = printKeyReturnSize(opt, item, false);
    if (!sz.ok()) {
      (void)it->Close();  // the print failure is the one reported
      return Wrapf(sz.status(), "failed to print information about key: {}({})",
                   lowerHex(item->Key()), item->Version());
    }
    totalKeys++;
    totalSize += *sz;
  }
  Status st = it->Close();
  if (!st.ok()) return st;
  fmt::print("\n[Summary]\n");
  fmt::print("Total Number of keys: {}\n", totalKeys);
  fmt::print("Total Size of key-value pairs: {}\n", totalSize);
  std::fflush(stdout);
  return Status();
}

Status lookup(const InfoOptions& opt, DB* db) {
  Result<std::string> key = decodeHex(opt.keyLookup);
  if (!key.ok()) return Wrapf(key.status(), "failed to decode key: \"{}\"", opt.keyLookup);
  std::unique_ptr<Txn> txn = db->NewTransaction(false);
  IteratorOptions o;
  o.AllVersions = opt.keyHistory;
  o.PrefetchValues = opt.keyHistory;
  std::unique_ptr<Iterator> it = txn->NewKeyIterator(*key, o);
  it->Rewind();
  auto fail = [&it](Status st) {
    (void)it->Close();  // `st` is the error reported
    return st;
  };
  if (!it->Valid() || it->Item()->Key() != *key) {
    Status st = it->status();
    if (!st.ok()) return fail(st);
    return fail(Status::NotFound("Unable to rewind to key:\n" + y::HexDump(*key)));
  }
  fmt::print("\n");
  do {
    Item* item = it->Item();
    Result<int64_t> sz = printKeyReturnSize(opt, item, true);
    if (!sz.ok()) {
      return fail(Wrapf(sz.status(), "failed to print information about key: {}({})",
                        lowerHex(item->Key()), item->Version()));
    }
    if (!opt.keyHistory) break;
    it->Next();
  } while (it->Valid() && it->Item()->Key() == *key);
  std::fflush(stdout);
  return it->Close();
}

Status handleInfo(const InfoOptions& opt) {
  Result<options::ChecksumVerificationMode> cvMode =
      checksumVerificationMode(opt.checksumVerificationMode);
  if (!cvMode.ok()) return cvMode.status();
  Result<std::string> key = encryptionKey(opt);
  if (!key.ok()) return key.status();

  if (opt.discard) return printDiscard(vlogDir);

  Status st = printInfo(sstDir, vlogDir, opt.externalMagicVersion);
  if (!st.ok()) return Wrap(st, "failed to print information in MANIFEST file");

  Options dbOpt = DBOptionsFromRootFlags();
  dbOpt.ReadOnly = opt.readOnly;
  dbOpt.BlockCacheSize = 100 << 20;
  dbOpt.IndexCacheSize = 200 << 20;
  dbOpt.EncryptionKey = std::move(*key);
  dbOpt.ChecksumVerificationMode = *cvMode;
  dbOpt.ExternalMagicVersion = opt.externalMagicVersion;
  Result<std::unique_ptr<DB>> opened = DB::Open(dbOpt);
  if (!opened.ok()) return Wrap(opened.status(), "failed to open database");
  std::unique_ptr<DB> db = std::move(*opened);
  // Closes the database on every exit; a close failure is reported unless an
  // earlier error is.
  auto finish = [&db](Status st) {
    Status closed = db->Close();
    return st.ok() ? closed : st;
  };

  if (opt.showTables) {
    st = tableInfo(sstDir, db.get());
    if (!st.ok()) return finish(st);
  }
  Result<std::string> prefix = decodeHex(opt.withPrefix);
  if (!prefix.ok()) {
    return finish(Wrapf(prefix.status(), "failed to decode hex prefix: {}", opt.withPrefix));
  }
  if (opt.withHistogram) {
    st = PrintHistogram(db.get(), *prefix);
    if (!st.ok()) return finish(st);
  }
  if (opt.showKeys) {
    st = showKeys(opt, db.get(), *prefix);
    if (!st.ok()) return finish(st);
  }
  if (!opt.keyLookup.empty()) {
    st = lookup(opt, db.get());
    if (!st.ok()) {
      return finish(Wrapf(st, "failed to perform lookup for the key: {}", lowerHex(opt.keyLookup)));
    }
  }
  return finish(Status());
}

}  // namespace

void AddInfoCommand(Command* root) {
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
  StringFlag(cmd, &opt->withPrefix, "with-prefix", "", "",
             "Consider only the keys with specified prefix");
  StringFlag(cmd, &opt->keyLookup, "lookup", "l", "", "Hex of the key to lookup");
  BoolFlag(cmd, &opt->itemMeta, "show-meta", "", true, "Output item meta data as well");
  BoolFlag(cmd, &opt->keyHistory, "history", "", false, "Show all versions of a key");
  BoolFlag(cmd, &opt->showInternal, "show-internal", "", false,
           "Show internal keys along with other keys. This option should be used along with "
           "--show-key option");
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
  StringFlag(cmd, &opt->checksumVerificationMode, "cv-mode", "", "none",
             "[none, table, block, tableAndBlock] Specifies when the db should verify checksum "
             "for SST.");
  BoolFlag(cmd, &opt->discard, "discard", "", false,
           "Parse and print DISCARD file from value logs.");
  Uint16Flag(cmd, &opt->externalMagicVersion, "external-magic", "", 0, "External magic number");
}

}  // namespace vallow::cmd

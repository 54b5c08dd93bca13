/*
 * Checks the settings record from its defaults to its text forms: the copying setters, validation,
 * the printed record, the logger it carries and the option string that can be read back into it.
 * Setter and option-string results are compared through ToString, either split by Fields into
 * tokens or as a whole, so a value counts as changed when its print changes. checkAndSetOptions
 * writes the derived batch limits into the record, so a test that reads those limits calls it
 * first. Messages are captured in memory or in a temporary file, which is read back once writing
 * has ended.
 */
#include "options.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "logger.h"
#include "z/flags.h"

namespace vallow {
namespace {

using namespace std::chrono_literals;

// The printed record split into "Name:value" tokens (values in these tests
// hold no blanks).
std::vector<std::string> Fields(const Options& opt) {
  // The outer braces must be dropped before splitting, or the first token would read
  // "{Dir:/data/db" and the last would carry a closing brace. Splitting is on whitespace only, so
  // a directory such as "/my db" would come out as two tokens and shift the positions of the ones
  // after it.
  std::string text = opt.ToString();
  EXPECT_EQ(text.front(), '{');
  EXPECT_EQ(text.back(), '}');
  std::vector<std::string> out;
  std::istringstream in(text.substr(1, text.size() - 2));
  for (std::string tok; in >> tok;) out.push_back(tok);
  return out;
}

// The defaults that shape what lands on disk (file and block sizes, the
// filter, the codec, which values go to the value log) and the ones whose
// meaning is a sentinel; the rest are checked through their effects (the
// derived limits below, and the options line).
TEST(OptionsTest, DefaultsThatShapeTheFiles) {
  Options opt = DefaultOptions("/data/db");
  EXPECT_EQ(opt.Dir, "/data/db");
  EXPECT_EQ(opt.ValueDir, "/data/db");
  // 67108864 is 64 MiB. The batch limits tested further down follow from it, so changing this
  // default also changes the expected 10066329 and 104857.
  EXPECT_EQ(opt.MemTableSize, 67108864);        // the log is twice this
  // One byte short of 1 GiB (1073741824), and inside the accepted range of 1 MB up to, but not
  // including, 2 GB.
  EXPECT_EQ(opt.ValueLogFileSize, 1073741823);  // one value log file
  EXPECT_EQ(opt.BaseTableSize, 2097152);        // tables of level 1
  EXPECT_EQ(opt.BlockSize, 4096);               // table blocks
  EXPECT_EQ(opt.BloomFalsePositive, 0.01);      // filter bits per key
  EXPECT_EQ(opt.Compression, options::CompressionSnappy);
  EXPECT_EQ(opt.ValueThreshold, 1048576);  // larger values go to the log
  EXPECT_EQ(opt.NamespaceOffset, -1);      // -1: no namespace
  EXPECT_EQ(opt.IndexCacheSize, 0);        // 0: no index cache

  // Each call makes its own logger, at level INFO.
  ASSERT_NE(opt.Logger, nullptr);
  // The cast gives null when the record holds another kind of logger, so the pointer is asserted
  // before level() is read through it.
  auto* log = dynamic_cast<DefaultLog*>(opt.Logger.get());
  ASSERT_NE(log, nullptr);
  EXPECT_EQ(log->level(), LoggingLevel::INFO);
  EXPECT_NE(DefaultOptions("/x").Logger, opt.Logger);
}

// The numbers are spelled out so that reordering or inserting an enumerator fails here. The
// compression values are compared with unsigned literals because that enumeration is based on
// uint32_t, while the checksum modes are based on int.
TEST(OptionsTest, EnumerationNumbers) {
  // Stored in table files and accepted from option strings.
  EXPECT_EQ(options::CompressionNone, 0u);
  EXPECT_EQ(options::CompressionSnappy, 1u);
  EXPECT_EQ(options::CompressionZstd, 2u);
  EXPECT_EQ(options::VerifyNone, 0);
  EXPECT_EQ(options::VerifyTable, 1);
  EXPECT_EQ(options::VerifyBlock, 2);
  EXPECT_EQ(options::VerifyTableAndBlock, 3);
  EXPECT_EQ(BlockCache, 0);
  EXPECT_EQ(IndexCache, 1);
  // Severity rises with the number, and level filters depend on that order: RecordingLogger below
  // compares levels with >=, so swapping two of them would change what gets logged.
  EXPECT_EQ(static_cast<int>(LoggingLevel::DEBUG), 0);
  EXPECT_EQ(static_cast<int>(LoggingLevel::INFO), 1);
  EXPECT_EQ(static_cast<int>(LoggingLevel::WARNING), 2);
  EXPECT_EQ(static_cast<int>(LoggingLevel::ERROR), 3);
}

// Each setter changes exactly its own field in the copy and nothing in the
// original.
TEST(OptionsTest, SettersChangeOneFieldOfACopy) {
  struct Case {
    std::function<Options(const Options&)> set;
    std::string field;  // "Name:value" expected in the copy
  };
  // A value here has to differ from the default, because a setter that did nothing would otherwise
  // pass. The expected text is in printed form: 1 << 22 appears as 4194304, 90 seconds as 1m30s,
  // an enumerator as its number, a null logger as <nil> and a key only as <redacted>.
  const std::vector<Case> cases = {
      {[](const Options& o) { return o.WithDir("/other"); }, "Dir:/other"},
      {[](const Options& o) { return o.WithValueDir("/vlog"); }, "ValueDir:/vlog"},
      {[](const Options& o) { return o.WithSyncWrites(true); }, "SyncWrites:true"},
      {[](const Options& o) { return o.WithNumVersionsToKeep(3); }, "NumVersionsToKeep:3"},
      {[](const Options& o) { return o.WithNumGoroutines(16); }, "NumGoroutines:16"},
      {[](const Options& o) { return o.WithReadOnly(true); }, "ReadOnly:true"},
      {[](const Options& o) { return o.WithMetricsEnabled(false); }, "MetricsEnabled:false"},
      {[](const Options& o) { return o.WithLogger(nullptr); }, "Logger:<nil>"},
      {[](const Options& o) { return o.WithLoggingLevel(LoggingLevel::ERROR); },
       "Logger:{level:ERROR}"},
      {[](const Options& o) { return o.WithBaseTableSize(1 << 22); }, "BaseTableSize:4194304"},
      {[](const Options& o) { return o.WithLevelSizeMultiplier(5); }, "LevelSizeMultiplier:5"},
      {[](const Options& o) { return o.WithMaxLevels(4); }, "MaxLevels:4"},
      {[](const Options& o) { return o.WithValueThreshold(1024); }, "ValueThreshold:1024"},
      {[](const Options& o) { return o.WithVLogPercentile(0.9); }, "VLogPercentile:0.9"},
      {[](const Options& o) { return o.WithNumMemtables(2); }, "NumMemtables:2"},
      {[](const Options& o) { return o.WithMemTableSize(1 << 20); }, "MemTableSize:1048576"},
      {[](const Options& o) { return o.WithBloomFalsePositive(0.5); }, "BloomFalsePositive:0.5"},
      {[](const Options& o) { return o.WithBlockSize(8192); }, "BlockSize:8192"},
      {[](const Options& o) { return o.WithNumLevelZeroTables(3); }, "NumLevelZeroTables:3"},
      {[](const Options& o) { return o.WithNumLevelZeroTablesStall(9); },
       "NumLevelZeroTablesStall:9"},
      {[](const Options& o) { return o.WithBaseLevelSize(1 << 21); }, "BaseLevelSize:2097152"},
      {[](const Options& o) { return o.WithValueLogFileSize(1 << 20); },
       "ValueLogFileSize:1048576"},
      {[](const Options& o) { return o.WithValueLogMaxEntries(77); }, "ValueLogMaxEntries:77"},
      {[](const Options& o) { return o.WithNumCompactors(0); }, "NumCompactors:0"},
      {[](const Options& o) { return o.WithCompactL0OnClose(true); }, "CompactL0OnClose:true"},
      {[](const Options& o) { return o.WithEncryptionKey("k"); }, "EncryptionKey:<redacted>"},
      {[](const Options& o) { return o.WithEncryptionKeyRotationDuration(90s); },
       "EncryptionKeyRotationDuration:1m30s"},
      {[](const Options& o) { return o.WithCompression(options::CompressionZstd); },
       "Compression:2"},
      {[](const Options& o) { return o.WithVerifyValueChecksum(true); },
       "VerifyValueChecksum:true"},
      {[](const Options& o) {
         return o.WithChecksumVerificationMode(options::VerifyTableAndBlock);
       },
       "ChecksumVerificationMode:3"},
      {[](const Options& o) { return o.WithBlockCacheSize(0); }, "BlockCacheSize:0"},
      {[](const Options& o) { return o.WithInMemory(true); }, "InMemory:true"},
      {[](const Options& o) { return o.WithZSTDCompressionLevel(9); }, "ZSTDCompressionLevel:9"},
      {[](const Options& o) { return o.WithBypassLockGuard(true); }, "BypassLockGuard:true"},
      {[](const Options& o) { return o.WithIndexCacheSize(1 << 20); }, "IndexCacheSize:1048576"},
      {[](const Options& o) { return o.WithDetectConflicts(false); }, "DetectConflicts:false"},
      {[](const Options& o) { return o.WithNamespaceOffset(4); }, "NamespaceOffset:4"},
      {[](const Options& o) { return o.WithExternalMagic(513); }, "ExternalMagicVersion:513"},
  };
  // One base record serves all the cases, so a setter that wrote through to its source would show
  // up as a difference from the tokens saved in before.
  const Options base = DefaultOptions("/data/db");
  const std::vector<std::string> before = Fields(base);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    Options changed = c.set(base);
    EXPECT_EQ(Fields(base), before) << "the original changed";
    // The colon stays in the name so that the prefix match is exact. Without it
    // "NumLevelZeroTables" would also match the "NumLevelZeroTablesStall" token and overwrite
    // both.
    std::string name = c.field.substr(0, c.field.find(':') + 1);
    // The expected record is the untouched one with a single token replaced. Comparing the whole
    // list therefore catches a setter that misses its field as well as one that disturbs a
    // neighbour.
    std::vector<std::string> want = before;
    bool found = false;
    for (auto& f : want) {
      if (f.rfind(name, 0) == 0) {
        f = c.field;
        found = true;
      }
    }
    // A misspelled name in the table would leave want equal to the original, and a setter without
    // effect would then pass, so the test stops here.
    ASSERT_TRUE(found);
    EXPECT_EQ(Fields(changed), want);
  }
}

// The level belongs to the logger object, not to the record. The base must still report INFO
// afterwards, which shows that the setter gives the copy another logger and does not adjust the
// one the base holds.
TEST(OptionsTest, WithLoggingLevelMakesANewLogger) {
  const Options base = DefaultOptions("/d");
  Options changed = base.WithLoggingLevel(LoggingLevel::DEBUG);
  auto* log = dynamic_cast<DefaultLog*>(changed.Logger.get());
  ASSERT_NE(log, nullptr);
  EXPECT_EQ(log->level(), LoggingLevel::DEBUG);
  EXPECT_NE(changed.Logger, base.Logger);
  EXPECT_EQ(dynamic_cast<DefaultLog*>(base.Logger.get())->level(), LoggingLevel::INFO);
}

// Boundary table for validation. Limits are tried on both sides where it matters: a value log file
// of 1048576 bytes passes and 1048575 fails, 2147483647 passes and 2147483648 fails, and a
// threshold of 1048576 passes while 1048577 fails.
TEST(CheckAndSetOptionsTest, Cases) {
  struct Case {
    const char* name;
    // Takes the record by value and returns the altered one, so a case can chain several setters
    // without touching another case.
    std::function<Options(Options)> change;
    std::string error;  // empty: accepted
    // Expected maxBatchSize after the call, for refused records too. Zero marks a refusal that
    // comes before the limits are derived (one compactor, in-memory mode with directories, an
    // oversized memtable); later refusals leave the derived values in the record.
    int64_t max_batch_size;
  };
  // Equals 15 percent of the default memtable, rounded down: 67108864 * 15 / 100 = 10066329. By
  // the same arithmetic a 1 MiB memtable gives 157286 and a 3 GiB one gives 483183820.
  constexpr int64_t kDefaultBatch = 10066329;
  // NaN compares false with both bounds, so a check written as "below 0 or above 1" would let it
  // through. The table requires it to be refused like -0.1 and 1.5.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Each case should break one rule at a time. A threshold of 200000, for example, is under the
  // fixed limit of 1048576 and fails only because a 1 MiB memtable allows batches of 157286. The 3
  // GB sizes start from int64_t{3}, since 3 << 30 does not fit a 32-bit int.
  const std::vector<Case> cases = {
      {"defaults", [](Options o) { return o; }, "", kDefaultBatch},
      {"no compactors", [](Options o) { return o.WithNumCompactors(0); }, "", kDefaultBatch},
      {"one compactor", [](Options o) { return o.WithNumCompactors(1); },
       "Cannot have 1 compactor. Need at least 2", 0},  // refused before deriving
      {"two compactors", [](Options o) { return o.WithNumCompactors(2); }, "", kDefaultBatch},
      {"in memory with dirs", [](Options o) { return o.WithInMemory(true); },
       "Cannot use vallow in Disk-less mode with Dir or ValueDir set", 0},
      {"in memory with value dir", [](Options o) { return o.WithInMemory(true).WithDir(""); },
       "Cannot use vallow in Disk-less mode with Dir or ValueDir set", 0},
      {"in memory without dirs",
       [](Options o) { return o.WithInMemory(true).WithDir("").WithValueDir(""); }, "",
       kDefaultBatch},
      {"percentile below 0", [](Options o) { return o.WithVLogPercentile(-0.1); },
       "vlogPercentile must be within range of 0.0-1.0", kDefaultBatch},
      {"percentile above 1", [](Options o) { return o.WithVLogPercentile(1.5); },
       "vlogPercentile must be within range of 0.0-1.0", kDefaultBatch},
      {"percentile NaN", [nan](Options o) { return o.WithVLogPercentile(nan); },
       "vlogPercentile must be within range of 0.0-1.0", kDefaultBatch},
      {"percentile 1", [](Options o) { return o.WithVLogPercentile(1.0); }, "", kDefaultBatch},
      {"threshold at limit", [](Options o) { return o.WithValueThreshold(1048576); }, "",
       kDefaultBatch},
      {"threshold above limit", [](Options o) { return o.WithValueThreshold(1048577); },
       "Invalid ValueThreshold, must be less or equal to 1048576", kDefaultBatch},
      {"threshold above batch size",
       [](Options o) { return o.WithMemTableSize(1 << 20).WithValueThreshold(200000); },
       "Valuethreshold 200000 greater than max batch size of 157286. Either reduce "
       "opt.ValueThreshold or increase opt.BaseTableSize.",
       157286},
      {"memtable of 3GB", [](Options o) { return o.WithMemTableSize(int64_t{3} << 30); }, "",
       483183820},
      {"memtable above 3GB", [](Options o) { return o.WithMemTableSize((int64_t{3} << 30) + 1); },
       "Invalid MemTableSize, must be at most 3GB", 0},
      {"threshold at batch size",
       [](Options o) { return o.WithMemTableSize(1 << 20).WithValueThreshold(157286); }, "",
       157286},
      {"vlog file at 1MB", [](Options o) { return o.WithValueLogFileSize(1048576); }, "",
       kDefaultBatch},
      {"vlog file below 1MB", [](Options o) { return o.WithValueLogFileSize(1048575); },
       "Invalid ValueLogFileSize, must be in range [1MB, 2GB)", kDefaultBatch},
      {"vlog file 2GB-1", [](Options o) { return o.WithValueLogFileSize(2147483647); }, "",
       kDefaultBatch},
      {"vlog file 2GB", [](Options o) { return o.WithValueLogFileSize(2147483648); },
       "Invalid ValueLogFileSize, must be in range [1MB, 2GB)", kDefaultBatch},
      {"snappy without block cache", [](Options o) { return o.WithBlockCacheSize(0); },
       "BlockCacheSize should be set since compression/encryption are enabled", kDefaultBatch},
      {"zstd without block cache",
       [](Options o) { return o.WithCompression(options::CompressionZstd).WithBlockCacheSize(0); },
       "BlockCacheSize should be set since compression/encryption are enabled", kDefaultBatch},
      {"encryption without block cache",
       [](Options o) {
         // Compression is switched off so that encryption alone is the reason for demanding a
         // block cache; with the default Snappy the same message would appear without a key.
         return o.WithCompression(options::CompressionNone)
             .WithEncryptionKey(std::string(16, 'k'))
             .WithBlockCacheSize(0);
       },
       "BlockCacheSize should be set since compression/encryption are enabled", kDefaultBatch},
      {"encryption without index cache",
       [](Options o) { return o.WithEncryptionKey(std::string(16, 'k')); },
       "Index Cache must be set for encrypted workloads", kDefaultBatch},
      {"encryption with index cache",
       [](Options o) {
         // Differs from the case before it only in the index cache, which shows that its size is
         // what decides. The default block cache stays in place because encryption needs that as
         // well.
         return o.WithEncryptionKey(std::string(16, 'k')).WithIndexCacheSize(1 << 20);
       },
       "", kDefaultBatch},
      {"no compression, no block cache",
       [](Options o) { return o.WithCompression(options::CompressionNone).WithBlockCacheSize(0); },
       "", kDefaultBatch},
      // A size whose arena could not be addressed is refused, not overflowed.
      {"huge memtable",
       [](Options o) { return o.WithMemTableSize(std::numeric_limits<int64_t>::max()); },
       "Invalid MemTableSize, must be at most 3GB", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts from fresh defaults each time, as checkAndSetOptions writes into the record it is
    // given and leftovers from one case could hide a missing derivation in the next.
    Options opt = c.change(DefaultOptions("/data/db"));
    Status s = checkAndSetOptions(&opt);
    // An accepted record is reduced to the empty string, so one comparison covers both outcomes:
    // an unexpected refusal shows its message, and an unexpected success shows as a missing one.
    EXPECT_EQ(s.ok() ? "" : s.message(), c.error);
    if (!s.ok()) {
      EXPECT_TRUE(s.IsInvalidArgument()) << CodeName(s.code());
    }
    EXPECT_EQ(opt.maxBatchSize, c.max_batch_size);
    // Integer division, so the count is rounded down: 10066329 / 96 = 104857 and 157286 / 96 =
    // 1638. For an early refusal both sides are zero.
    EXPECT_EQ(opt.maxBatchCount, c.max_batch_size / 96);
    // The threshold bound is checked only where the limits were derived. It is the smaller of
    // 1048576 and the batch size, so the default memtable gives 1048576 and a 1 MiB memtable gives
    // 157286.
    if (c.max_batch_size > 0) {
      EXPECT_EQ(opt.maxValueThreshold,
                static_cast<double>(std::min<int64_t>(1048576, c.max_batch_size)));
    }
  }
}

// Repeats the derivation with literal results, whereas the table above computes its count and
// bound from the batch size. A wrong formula shared by that computation and the code would still
// be caught here.
TEST(CheckAndSetOptionsTest, DerivedValuesOfTheDefaults) {
  Options opt = DefaultOptions("/data/db");
  ASSERT_TRUE(checkAndSetOptions(&opt).ok());
  EXPECT_EQ(opt.maxBatchSize, 10066329);
  EXPECT_EQ(opt.maxBatchCount, 104857);
  EXPECT_EQ(opt.maxValueThreshold, 1048576.0);

  // A small memtable lowers the value-threshold bound to the batch size.
  Options small = DefaultOptions("/d").WithMemTableSize(1 << 20).WithValueThreshold(1000);
  // The threshold of 1000 set on this record is needed for it to be accepted: the default of
  // 1048576 is larger than the 157286-byte batch that a 1 MiB memtable allows.
  ASSERT_TRUE(checkAndSetOptions(&small).ok());
  EXPECT_EQ(small.maxBatchSize, 157286);
  EXPECT_EQ(small.maxBatchCount, 1638);
  EXPECT_EQ(small.maxValueThreshold, 157286.0);
}

// The two settings conflict, and validation settles it by clearing CompactL0OnClose in the
// caller's record while still returning success. A caller that needs the effective value has to
// read it after checkAndSetOptions.
TEST(CheckAndSetOptionsTest, ReadOnlyTurnsOffCompactionOnClose) {
  Options opt = DefaultOptions("/d").WithReadOnly(true).WithCompactL0OnClose(true);
  ASSERT_TRUE(checkAndSetOptions(&opt).ok());
  EXPECT_FALSE(opt.CompactL0OnClose);

  // The same flag on a writable record survives, so the clearing above is due to ReadOnly and not
  // to validation in general.
  Options writable = DefaultOptions("/d").WithCompactL0OnClose(true);
  ASSERT_TRUE(checkAndSetOptions(&writable).ok());
  EXPECT_TRUE(writable.CompactL0OnClose);
}

TEST(OptionsToStringTest, AllFieldsInOrderWithoutTheKey) {
  const std::string key = "SECRETKEY-0123456789abcdefghijkl";  // 32 bytes
  // The index cache has to be set along with the key, or validation would refuse the record before
  // there is anything to print.
  Options opt = DefaultOptions("/data/db").WithEncryptionKey(key).WithIndexCacheSize(1 << 20);
  // Validation runs before printing so that the derived fields at the end of the record hold their
  // computed values.
  ASSERT_TRUE(checkAndSetOptions(&opt).ok());
  std::string text = opt.ToString();
  // Looking for the leading part alone also catches a print that shortens or partly masks the key;
  // the next check looks for the key as a whole.
  EXPECT_EQ(text.find("SECRETKEY"), std::string::npos) << text;
  EXPECT_EQ(text.find(key), std::string::npos);

  // The order is part of the expectation. The numbered checks below index into the same sequence,
  // so a field added in the middle moves them: EncryptionKey is at 32 and the derived values fill
  // 40 to 42.
  const std::vector<std::string> names = {"Dir",
                                          "ValueDir",
                                          "SyncWrites",
                                          "NumVersionsToKeep",
                                          "ReadOnly",
                                          "Logger",
                                          "Compression",
                                          "InMemory",
                                          "MetricsEnabled",
                                          "NumGoroutines",
                                          "MemTableSize",
                                          "BaseTableSize",
                                          "BaseLevelSize",
                                          "LevelSizeMultiplier",
                                          "TableSizeMultiplier",
                                          "MaxLevels",
                                          "VLogPercentile",
                                          "ValueThreshold",
                                          "NumMemtables",
                                          "BlockSize",
                                          "BloomFalsePositive",
                                          "BlockCacheSize",
                                          "IndexCacheSize",
                                          "NumLevelZeroTables",
                                          "NumLevelZeroTablesStall",
                                          "ValueLogFileSize",
                                          "ValueLogMaxEntries",
                                          "NumCompactors",
                                          "CompactL0OnClose",
                                          "LmaxCompaction",
                                          "ZSTDCompressionLevel",
                                          "VerifyValueChecksum",
                                          "EncryptionKey",
                                          "EncryptionKeyRotationDuration",
                                          "BypassLockGuard",
                                          "ChecksumVerificationMode",
                                          "DetectConflicts",
                                          "NamespaceOffset",
                                          "ExternalMagicVersion",
                                          "managedTxns",
                                          "maxBatchCount",
                                          "maxBatchSize",
                                          "maxValueThreshold"};
  std::vector<std::string> fields = Fields(opt);
  // Has to stop the test on a mismatch, because the loop below indexes fields by the length of
  // names and would run past the end of a shorter list.
  ASSERT_EQ(fields.size(), names.size()) << text;
  for (size_t i = 0; i < names.size(); i++) {
    EXPECT_EQ(fields[i].substr(0, fields[i].find(':')), names[i]);
  }
  EXPECT_EQ(fields[0], "Dir:/data/db");
  EXPECT_EQ(fields[5], "Logger:{level:INFO}");
  EXPECT_EQ(fields[16], "VLogPercentile:0");
  EXPECT_EQ(fields[20], "BloomFalsePositive:0.01");
  EXPECT_EQ(fields[32], "EncryptionKey:<redacted>");
  // Ten days, with the zero minutes and seconds written out. The option string carries the same
  // default as 864000000000000 nanoseconds.
  EXPECT_EQ(fields[33], "EncryptionKeyRotationDuration:240h0m0s");
  EXPECT_EQ(fields[41], "maxBatchSize:10066329");
  // The bound is held as a double but prints without fraction or exponent, just as the percentile
  // above prints as 0.
  EXPECT_EQ(fields[42], "maxValueThreshold:1048576");

  // A record without a key prints "[]" instead of the redaction mark, so the output tells whether
  // encryption is on. The trailing blank in the search text makes sure nothing follows the
  // brackets.
  EXPECT_NE(DefaultOptions("/d").ToString().find("EncryptionKey:[] "), std::string::npos);
}

TEST(OptionsToStringTest, Durations) {
  struct Case {
    // Held in nanoseconds, the finest unit used, so the literals in microseconds up to hours
    // convert to it without loss.
    std::chrono::nanoseconds d;
    const char* text;
  };
  // Below one second the value is given in a single unit with a fraction: 1500ns is 1.5
  // microseconds and 2500us is 2.5ms. From a minute up, the smaller units are written even when
  // zero: 3601s is 1h0m1s, and an hour plus a millisecond is 1h0m0.001s. The sign goes in front,
  // and zero is "0s".
  const Case cases[] = {
      {0ns, "0s"},       {300ns, "300ns"}, {1500ns, "1.5\u00b5s"},
      {2500us, "2.5ms"}, {1500ms, "1.5s"}, {90s, "1m30s"},
      {3601s, "1h0m1s"}, {-2s, "-2s"},     {1h + 1ms, "1h0m0.001s"},
  };
  for (const auto& c : cases) {
    std::string text = DefaultOptions("/d").WithEncryptionKeyRotationDuration(c.d).ToString();
    // The name and colon before the value and the blank after it fix both ends, so extra digits or
    // units on either side make the search fail.
    EXPECT_NE(text.find(std::string("EncryptionKeyRotationDuration:") + c.text + " "),
              std::string::npos)
        << c.text << " in " << text;
  }
}

// Records every message it is given.
class RecordingLogger : public Logger {
 public:
  explicit RecordingLogger(LoggingLevel min) : min_(min) {}
  // Stores the message without looking at its level. A message below the minimum would therefore
  // appear in lines if the caller did not consult Enabled first, which is what the forwarding test
  // relies on. The view is copied into a string because its text need not outlive the call. There
  // is no lock, so use it from one thread.
  void Log(LoggingLevel level, std::string_view msg) override {
    lines.push_back(LoggingLevelName(level) + "|" + std::string(msg));
  }
  // The minimum itself is enabled: with INFO (1), levels 1 to 3 pass and DEBUG (0) does not.
  bool Enabled(LoggingLevel level) const override { return level >= min_; }
  std::vector<std::string> lines;

 private:
  LoggingLevel min_;
};

TEST(OptionsLoggingTest, ForwardsToTheLoggerOrNowhere) {
  // The test keeps its own shared pointer, so it can read the recorded lines after the record has
  // been given the same logger.
  auto rec = std::make_shared<RecordingLogger>(LoggingLevel::INFO);
  Options opt = DefaultOptions("/d").WithLogger(rec);
  opt.Errorf("e {}", 1);
  opt.Warningf("w {}", "two");
  // The width in the format shows that arguments go through real formatting: 3 becomes 00003.
  opt.Infof("i {:05d}", 3);
  opt.Debugf("d {}", 4);  // below the logger's level: never formatted or logged
  EXPECT_EQ(rec->lines, (std::vector<std::string>{"ERROR|e 1", "WARNING|w two", "INFO|i 00003"}));

  // A null logger is a valid setting that discards messages. The copy goes silent while the
  // recorder keeps its three lines, so nothing reached it by way of the old pointer.
  Options silent = opt.WithLogger(nullptr);
  silent.Errorf("nobody hears {}", 1);  // must not crash
  EXPECT_EQ(rec->lines.size(), 3u);
}

// A temporary file that the default logger writes to.
class LogFile {
 public:
  // tmpfile returns null when it cannot create the file, which is why the destructor tests the
  // handle before closing it. The file disappears by itself once closed.
  LogFile() : f_(std::tmpfile()) {}
  ~LogFile() {
    if (f_) std::fclose(f_);
  }
  // Copying is disabled because the object owns the handle, and two copies would close it twice.
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  std::FILE* get() { return f_; }
  // Reads the whole file back from the start, so call it only after writers have finished. The
  // flush is required because C does not allow reading a stream straight after writing to it
  // without a flush or a reposition in between.
  std::vector<std::string> Lines() {
    std::fflush(f_);
    std::rewind(f_);
    std::string all;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof(buf), f_)) > 0;) all.append(buf, n);
    std::vector<std::string> out;
    size_t start = 0;
    // After each newline, start moves to the byte behind it. For "a\nb\n" the lines are "a" and
    // "b" and start ends at 4, the size of the text. An unfinished last line would leave start
    // short of the size, which the check after the loop reports. An empty file gives no lines and
    // passes.
    for (size_t nl; (nl = all.find('\n', start)) != std::string::npos; start = nl + 1) {
      out.push_back(all.substr(start, nl - start));
    }
    EXPECT_EQ(start, all.size()) << "last line without newline";
    return out;
  }

 private:
  std::FILE* f_;
};

// Whether `line` starts with "vallow YYYY/MM/DD HH:MM:SS " (27 bytes).
bool HasLinePrefix(const std::string& line) {
  // A '0' in the shape stands for any digit, and the other characters must match exactly. Only the
  // form is checked, not the calendar, so month 99 would pass. The length test comes first because
  // the loop reads the line at every position of the shape.
  const std::string shape = "vallow 0000/00/00 00:00:00 ";
  if (line.size() < shape.size()) return false;
  for (size_t i = 0; i < shape.size(); i++) {
    bool ok = shape[i] == '0' ? (line[i] >= '0' && line[i] <= '9') : line[i] == shape[i];
    if (!ok) return false;
  }
  return true;
}

TEST(DefaultLogTest, LevelFilterPrefixAndNewline) {
  LogFile file;
  ASSERT_NE(file.get(), nullptr);
  // Declared after the file, so it is destroyed first and does not outlive the handle it writes
  // to.
  DefaultLog log(LoggingLevel::WARNING, file.get());
  log.Errorf("disk {} is full", "sda");
  // A logger that always added a newline would leave an empty third line here, and the count of
  // two below would fail.
  log.Warningf("slow write\n");  // has its newline already
  log.Infof("hidden {}", 1);
  log.Debugf("hidden {}", 2);
  std::vector<std::string> lines = file.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(HasLinePrefix(lines[0])) << lines[0];
  EXPECT_TRUE(HasLinePrefix(lines[1])) << lines[1];
  // Position 27 is the first byte after the prefix, where the level tag begins.
  EXPECT_EQ(lines[0].substr(27), "ERROR: disk sda is full");
  EXPECT_EQ(lines[1].substr(27), "WARNING: slow write");

  struct Case {
    LoggingLevel level;
    size_t lines;
  };
  // With level number n, 4 - n of the four messages get through: DEBUG (0) keeps 4 and ERROR (3)
  // keeps 1. A new file for each level keeps the counts separate.
  for (Case c : {Case{LoggingLevel::DEBUG, 4}, Case{LoggingLevel::INFO, 3},
                 Case{LoggingLevel::WARNING, 2}, Case{LoggingLevel::ERROR, 1}}) {
    LogFile f;
    DefaultLog l(c.level, f.get());
    l.Errorf("e");
    l.Warningf("w");
    l.Infof("i");
    l.Debugf("d");
    EXPECT_EQ(f.Lines().size(), c.lines) << LoggingLevelName(c.level);
  }
}

// Several threads share one logger, and each message must reach the file as one unbroken line. The
// long payload gives a torn write room to show.
TEST(DefaultLogConcurrentTest, LinesDoNotInterleave) {
  LogFile file;
  ASSERT_NE(file.get(), nullptr);
  DefaultLog log(LoggingLevel::DEBUG, file.get());
  constexpr int kThreads = 4, kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    // The thread number is captured by value because the loop changes it while threads are
    // starting. The logger is captured by reference, so the threads have to be joined before it
    // goes out of scope.
    threads.emplace_back([&log, t] {
      for (int i = 0; i < kLines; i++)
        log.Infof("thread {} line {} {}", t, i, std::string(100, 'x'));
    });
  }
  // Joining comes before reading: it ensures that all writes are done, and destroying a thread
  // object that was not joined would end the process.
  for (auto& th : threads) th.join();
  std::vector<std::string> lines = file.Lines();
  // 4 threads with 200 lines each must give exactly 800. A lost newline would merge two lines and
  // lower the count, and a split line would raise it.
  ASSERT_EQ(lines.size(), size_t{kThreads * kLines});
  // Every line whole: prefix, tag, text and the full payload, nothing else.
  const std::string tail = " " + std::string(100, 'x');
  for (const auto& l : lines) {
    // Stops at the first bad line, and also guarantees the 27 bytes that the substr below skips.
    ASSERT_TRUE(HasLinePrefix(l)) << l;
    ASSERT_EQ(l.substr(27, 13), "INFO: thread ") << l;
    // The size is compared first because the subtraction is unsigned and would wrap around for a
    // line shorter than the tail.
    ASSERT_TRUE(l.size() > tail.size() && l.substr(l.size() - tail.size()) == tail) << l;
    // The search starts at 1 to pass over the line's own prefix; a second "vallow" would mean that
    // another line began inside this one.
    ASSERT_EQ(l.find("vallow", 1), std::string::npos) << l;
  }
}

}  // namespace
}  // namespace vallow

namespace vallow {
namespace {

namespace fs = std::filesystem;

// Parses a codec name with an optional level after a colon. Plain "zstd" gets level 3, while
// Snappy and none report level 0 even when a level is given, as in "snappy:5". Names are
// case-sensitive, and a level too large for an int gets the same message as one that is not a
// number.
TEST(ParseCompressionTest, Cases) {
  struct Case {
    std::string text;
    bool ok;
    options::CompressionType type;
    int level;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"zstd", true, options::CompressionZstd, 3, ""},
      {"zstd:7", true, options::CompressionZstd, 7, ""},
      {"snappy", true, options::CompressionSnappy, 0, ""},
      {"none", true, options::CompressionNone, 0, ""},
      {"snappy:5", true, options::CompressionSnappy, 0, ""},
      {"zstd:0", false, {}, 0, "ERROR: compression level(0) must be greater than zero"},
      {"zstd:-2", false, {}, 0, "ERROR: compression level(-2) must be greater than zero"},
      {"zstd:x", false, {}, 0, "ERROR: compression level(x) is not a number"},
      {"zstd:99999999999", false, {}, 0, "ERROR: compression level(99999999999) is not a number"},
      {"zstd:1:2", false, {}, 0, "ERROR: Invalid vallow.compression argument"},
      {"lz4", false, {}, 0, "ERROR: compression type (lz4) invalid"},
      {"ZSTD", false, {}, 0, "ERROR: compression type (ZSTD) invalid"},
      {"", false, {}, 0, "ERROR: compression type () invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parseCompression(c.text);
    // The result may be dereferenced only on success, so a mismatch between expected and actual
    // outcome ends the test before either branch runs.
    ASSERT_EQ(r.ok(), c.ok) << r.status();
    if (c.ok) {
      EXPECT_EQ(r->Type, c.type);
      EXPECT_EQ(r->Level, c.level);
    } else {
      EXPECT_TRUE(r.status().IsInvalidArgument());
      EXPECT_EQ(r.status().message(), c.error);
    }
  }
}

TEST(GenerateSuperFlagTest, NamesEveryPlainFieldOnce) {
  const std::string text = generateSuperFlag(DefaultOptions("/p"));
  // Keys are lower-case field names in the order of the printed record, and compression is written
  // as its number instead of its name.
  EXPECT_EQ(text.rfind("dir=/p; valuedir=/p; syncwrites=false; numversionstokeep=1; "
                       "readonly=false; compression=1; inmemory=false; ",
                       0),
            0u)
      << text;
  // The "; " after each value fixes its end, so valuelogfilesize=1073741823 cannot match a longer
  // number. Durations are written as whole nanoseconds.
  for (const char* item :
       {"vlogpercentile=0; ", "bloomfalsepositive=0.01; ", "valuelogfilesize=1073741823; ",
        "encryptionkeyrotationduration=864000000000000; ", "checksumverificationmode=0; "}) {
    EXPECT_NE(text.find(item), std::string::npos) << item;
  }
  // The last item also ends in "; ", so the string closes with an empty item, which FromSuperFlag
  // has to tolerate when reading it back.
  EXPECT_TRUE(text.ends_with("detectconflicts=true; namespaceoffset=-1; ")) << text;
  // "encryptionkey=" includes the equals sign because the rotation duration key starts with the
  // same word and does belong in the string.
  for (const char* absent : {"logger", "encryptionkey=", "externalmagic", "managed", "maxbatch"}) {
    EXPECT_EQ(text.find(absent), std::string::npos) << absent;
  }
  auto flag = z::SuperFlag::NewSuperFlag(text);
  ASSERT_TRUE(flag.ok());
  // One equals sign per item, since no value here contains one. The printed record has 43 fields;
  // without the logger, the key, the external magic, managedTxns and the three derived limits, 36
  // remain.
  EXPECT_EQ(std::count(text.begin(), text.end(), '='), 36);
}

TEST(FromSuperFlagTest, ChangesExactlyTheNamedFields) {
  const Options base = DefaultOptions("/db");
  struct Case {
    std::string text;
    Options want;
  };
  // Besides plain values, the table covers lenient input: blanks around keys and values, empty
  // items, mixed-case keys, and numbers in hexadecimal (0x10 is 16), binary (0b10 is 2) or with
  // underscores. An empty value after the equals sign is accepted for a directory and clears it. A
  // codec given by name also sets the level, so "none" resets it to 0.
  const std::vector<Case> cases = {
      {"", base},
      {"numversionstokeep=3; compression=zstd:2", base.WithNumVersionsToKeep(3)
                                                      .WithCompression(options::CompressionZstd)
                                                      .WithZSTDCompressionLevel(2)},
      // A number selects the type and keeps the level.
      {"compression=2", base.WithCompression(options::CompressionZstd)},
      {"compression=none",
       base.WithCompression(options::CompressionNone).WithZSTDCompressionLevel(0)},
      {"  BlockSize = 8192 ; ;SyncWrites=true;", base.WithBlockSize(8192).WithSyncWrites(true)},
      {"vlogpercentile=0.5; valuelogmaxentries=0x10; dir=/x; namespaceoffset=-1",
       base.WithVLogPercentile(0.5).WithValueLogMaxEntries(16).WithDir("/x")},
      {"encryptionkeyrotationduration=3600000000000; checksumverificationmode=3",
       base.WithEncryptionKeyRotationDuration(std::chrono::hours(1))
           .WithChecksumVerificationMode(options::VerifyTableAndBlock)},
      {"memtablesize=1_048_576; numcompactors=0b10; valuedir=",
       base.WithMemTableSize(1 << 20).WithNumCompactors(2).WithValueDir("")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = base.FromSuperFlag(c.text);
    ASSERT_TRUE(got.ok()) << got.status();
    // Comparing whole prints shows that the named fields changed and that the other printed ones
    // kept the base's values.
    EXPECT_EQ(got->ToString(), c.want.ToString());
  }
  // Fields without a setter are reachable too.
  auto lmax = base.FromSuperFlag("lmaxcompaction=true; tablesizemultiplier=3");
  ASSERT_TRUE(lmax.ok());
  EXPECT_TRUE(lmax->LmaxCompaction);
  EXPECT_EQ(lmax->TableSizeMultiplier, 3);
  // A record's own string gives the record back.
  Options odd = base.WithBloomFalsePositive(0.1 + 0.2).WithCompression(options::CompressionZstd);
  // 0.1 + 0.2 is not the double 0.3 and takes 17 significant digits to write exactly, which puts
  // the number's text to the test in both directions. The codec is written as a number, which
  // leaves the level alone when read back.
  auto round = base.FromSuperFlag(generateSuperFlag(odd));
  ASSERT_TRUE(round.ok()) << round.status();
  EXPECT_EQ(round->ToString(), odd.ToString());
}

// Operator errors: an InvalidArgument naming the key or item, and the record
// is left alone.
TEST(FromSuperFlagTest, BadStringsAreErrorsNamingTheKey) {
  const Options base = DefaultOptions("/db");
  const std::string before = base.ToString();
  struct Case {
    std::string text;
    std::string error;  // a part of the message
  };
  // Logger and encryption key are refused like unknown keys, matching their absence from
  // generateSuperFlag. Numbers are checked against the field's type: 4294967296 is 2^32 and too
  // large for int, and -1 is refused for an unsigned field instead of wrapping. Durations take
  // nanoseconds only, so "1h" fails. For the two enumerations the first number past the last
  // member is tried, 3 and 4.
  const std::vector<Case> cases = {
      {"numversionstokeep", "superflag: missing value for 'numversionstokeep' in flag"},
      {"nosuchkey=1; numversionstokeep=2", "superflag: found invalid options: nosuchkey=1.\n"},
      {"logger=x", "found invalid options: logger=x."},
      {"encryptionkey=abc", "found invalid options: encryptionkey=abc."},
      {"numversionstokeep=three",
       "Unable to parse three as int64 for key: numversionstokeep. Options: "},
      {"maxlevels=4294967296", "Unable to parse 4294967296 as int for key: maxlevels."},
      {"syncwrites=yes", "Unable to parse yes as bool for key: syncwrites."},
      {"bloomfalsepositive=x", "Unable to parse x as float64 for key: bloomfalsepositive."},
      {"valuelogmaxentries=-1", "Unable to parse -1 as uint32 for key: valuelogmaxentries."},
      {"encryptionkeyrotationduration=1h", "as int64 for key: encryptionkeyrotationduration."},
      {"compression=lz4", "ERROR: compression type (lz4) invalid"},
      {"compression=zstd:0", "ERROR: compression level(0) must be greater than zero"},
      {"compression=3", "ERROR: Invalid format or compression type. Got: 3"},
      {"checksumverificationmode=4", "Invalid value 4 for key: checksumverificationmode"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = base.FromSuperFlag(c.text);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(got.status().IsInvalidArgument()) << got.status();
    // Only part of the message is matched, because some messages go on to quote the options.
    EXPECT_NE(got.status().message().find(c.error), std::string::npos) << got.status();
    EXPECT_EQ(base.ToString(), before);
  }
}

// The fuzz seeds (src/testdata/fuzz/super_flag) apply cleanly and give
// records whose own strings give them back.
TEST(FromSuperFlagTest, FuzzSeedsReplay) {
  // Counts the files replayed, since an empty directory would otherwise pass without testing
  // anything. A missing directory fails on its own, as the iterator's constructor throws.
  int seeds = 0;
  for (const auto& ent :
       fs::directory_iterator(std::string(VALLOW_SOURCE_DIR) + "/src/testdata/fuzz/super_flag")) {
    // Opened in binary mode so that the seed's bytes reach the parser without newline translation.
    std::ifstream in(ent.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    auto opt = DefaultOptions("/db").FromSuperFlag(ss.str());
    ASSERT_TRUE(opt.ok()) << ent.path() << ": " << opt.status();
    // Regenerates the string from the parsed record and applies it to that same record, which must
    // leave it unchanged. This also shows that whatever a seed sets is written in a form the
    // parser accepts.
    auto round = opt->FromSuperFlag(generateSuperFlag(*opt));
    ASSERT_TRUE(round.ok()) << round.status();
    EXPECT_EQ(round->ToString(), opt->ToString());
    ++seeds;
  }
  EXPECT_GT(seeds, 0);
}

}  // namespace
}  // namespace vallow

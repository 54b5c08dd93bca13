#include "options.h"

#include <algorithm>
#include <iterator>

namespace vallow {

namespace {

// Largest value threshold: 1 MiB.
constexpr int64_t kValueThresholdLimit = 1 << 20;
// Value-log files hold at least 1 MiB and stay below 2 GiB, since value
// pointers carry 32-bit offsets.
constexpr int64_t kMinValueLogFileSize = 1 << 20;
constexpr int64_t kMaxValueLogFileSize = int64_t{2} << 30;
// Largest memtable: its arena (about 1.3 times MemTableSize) and its log are
// addressed with 32-bit offsets.
constexpr int64_t kMaxMemTableSize = int64_t{3} << 30;
// Largest skiplist node in bytes; sets the entry-count limit of a batch.
constexpr int64_t kMaxSkiplistNodeSize = 96;

// `v` in units of 10^-prec, as "int[.frac]" with trailing zeros dropped.
std::string FixedPoint(uint64_t v, int prec) {
  uint64_t scale = 1;
  for (int i = 0; i < prec; i++) scale *= 10;
  std::string out = std::to_string(v / scale);
  uint64_t frac = v % scale;
  if (frac == 0) return out;
  std::string digits = std::to_string(frac);
  digits.insert(0, static_cast<size_t>(prec) - digits.size(), '0');
  while (digits.back() == '0') digits.pop_back();
  return out + "." + digits;
}

// The usual compact duration text: "0s", "300ns", "1.5ms", "2.5s",
// "1m30s", "240h0m0s".
std::string DurationText(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  std::string sign = n < 0 ? "-" : "";
  // Negate in unsigned arithmetic so that the minimum value does not overflow.
  uint64_t u = n < 0 ? ~static_cast<uint64_t>(n) + 1 : static_cast<uint64_t>(n);
  if (u < 1000) return sign + std::to_string(u) + "ns";
  if (u < 1000000) return sign + FixedPoint(u, 3) + "\u00b5s";
  if (u < 1000000000) return sign + FixedPoint(u, 6) + "ms";
  uint64_t secs = u / 1000000000;
  uint64_t h = secs / 3600, m = secs / 60 % 60;
  std::string out = sign;
  if (h > 0) out += std::to_string(h) + "h";
  if (h > 0 || m > 0) out += std::to_string(m) + "m";
  return out + FixedPoint(u % 60000000000, 9) + "s";
}

std::string LoggerText(const std::shared_ptr<Logger>& logger) {
  return logger ? logger->ToString() : "<nil>";
}

}  // namespace

Options DefaultOptions(std::string path) {
  Options opt;
  opt.Dir = path;
  opt.ValueDir = std::move(path);
  opt.Logger = defaultLogger(INFO);
  return opt;
}

// Each setter copies the record and changes one field.
#define VALLOW_OPTION_SETTER(Field, Type)        \
  Options Options::With##Field(Type val) const { \
    Options copy = *this;                        \
    copy.Field = std::move(val);                 \
    return copy;                                 \
  }

VALLOW_OPTION_SETTER(Dir, std::string)
VALLOW_OPTION_SETTER(ValueDir, std::string)
VALLOW_OPTION_SETTER(SyncWrites, bool)
VALLOW_OPTION_SETTER(NumVersionsToKeep, int)
VALLOW_OPTION_SETTER(NumGoroutines, int)
VALLOW_OPTION_SETTER(ReadOnly, bool)
VALLOW_OPTION_SETTER(MetricsEnabled, bool)
VALLOW_OPTION_SETTER(Logger, std::shared_ptr<::vallow::Logger>)
VALLOW_OPTION_SETTER(FS, z::FileSystem*)
VALLOW_OPTION_SETTER(BaseTableSize, int64_t)
VALLOW_OPTION_SETTER(LevelSizeMultiplier, int)
VALLOW_OPTION_SETTER(MaxLevels, int)
VALLOW_OPTION_SETTER(ValueThreshold, int64_t)
VALLOW_OPTION_SETTER(VLogPercentile, double)
VALLOW_OPTION_SETTER(NumMemtables, int)
VALLOW_OPTION_SETTER(MemTableSize, int64_t)
VALLOW_OPTION_SETTER(BloomFalsePositive, double)
VALLOW_OPTION_SETTER(BlockSize, int)
VALLOW_OPTION_SETTER(NumLevelZeroTables, int)
VALLOW_OPTION_SETTER(NumLevelZeroTablesStall, int)
VALLOW_OPTION_SETTER(BaseLevelSize, int64_t)
VALLOW_OPTION_SETTER(ValueLogFileSize, int64_t)
VALLOW_OPTION_SETTER(ValueLogMaxEntries, uint32_t)
VALLOW_OPTION_SETTER(NumCompactors, int)
VALLOW_OPTION_SETTER(CompactL0OnClose, bool)
VALLOW_OPTION_SETTER(EncryptionKey, std::string)
VALLOW_OPTION_SETTER(EncryptionKeyRotationDuration, std::chrono::nanoseconds)
VALLOW_OPTION_SETTER(Compression, options::CompressionType)
VALLOW_OPTION_SETTER(VerifyValueChecksum, bool)
VALLOW_OPTION_SETTER(ChecksumVerificationMode, options::ChecksumVerificationMode)
VALLOW_OPTION_SETTER(BlockCacheSize, int64_t)
VALLOW_OPTION_SETTER(InMemory, bool)
VALLOW_OPTION_SETTER(ZSTDCompressionLevel, int)
VALLOW_OPTION_SETTER(BypassLockGuard, bool)
VALLOW_OPTION_SETTER(IndexCacheSize, int64_t)
VALLOW_OPTION_SETTER(DetectConflicts, bool)
VALLOW_OPTION_SETTER(NamespaceOffset, int)

#undef VALLOW_OPTION_SETTER

Options Options::WithExternalMagic(uint16_t val) const {
  Options copy = *this;
  copy.ExternalMagicVersion = val;
  return copy;
}

Options Options::WithLoggingLevel(loggingLevel level) const {
  Options copy = *this;
  copy.Logger = defaultLogger(level);
  return copy;
}

std::string Options::ToString() const {
  std::string out = "{";
  auto field = [&out](std::string_view name, const auto& value) {
    if (out.size() > 1) out.push_back(' ');
    fmt::format_to(std::back_inserter(out), "{}:{}", name, value);
  };
  field("Dir", Dir);
  field("ValueDir", ValueDir);
  field("SyncWrites", SyncWrites);
  field("NumVersionsToKeep", NumVersionsToKeep);
  field("ReadOnly", ReadOnly);
  field("Logger", LoggerText(Logger));
  field("Compression", static_cast<uint32_t>(Compression));
  field("InMemory", InMemory);
  field("MetricsEnabled", MetricsEnabled);
  field("NumGoroutines", NumGoroutines);
  field("MemTableSize", MemTableSize);
  field("BaseTableSize", BaseTableSize);
  field("BaseLevelSize", BaseLevelSize);
  field("LevelSizeMultiplier", LevelSizeMultiplier);
  field("TableSizeMultiplier", TableSizeMultiplier);
  field("MaxLevels", MaxLevels);
  field("VLogPercentile", VLogPercentile);
  field("ValueThreshold", ValueThreshold);
  field("NumMemtables", NumMemtables);
  field("BlockSize", BlockSize);
  field("BloomFalsePositive", BloomFalsePositive);
  field("BlockCacheSize", BlockCacheSize);
  field("IndexCacheSize", IndexCacheSize);
  field("NumLevelZeroTables", NumLevelZeroTables);
  field("NumLevelZeroTablesStall", NumLevelZeroTablesStall);
  field("ValueLogFileSize", ValueLogFileSize);
  field("ValueLogMaxEntries", ValueLogMaxEntries);
  field("NumCompactors", NumCompactors);
  field("CompactL0OnClose", CompactL0OnClose);
  field("LmaxCompaction", LmaxCompaction);
  field("ZSTDCompressionLevel", ZSTDCompressionLevel);
  field("VerifyValueChecksum", VerifyValueChecksum);
  // The master key is a secret: show only whether one is set.
  field("EncryptionKey", EncryptionKey.empty() ? "[]" : "<redacted>");
  field("EncryptionKeyRotationDuration", DurationText(EncryptionKeyRotationDuration));
  field("BypassLockGuard", BypassLockGuard);
  field("ChecksumVerificationMode", static_cast<int>(ChecksumVerificationMode));
  field("DetectConflicts", DetectConflicts);
  field("NamespaceOffset", NamespaceOffset);
  field("ExternalMagicVersion", ExternalMagicVersion);
  field("managedTxns", managedTxns);
  field("maxBatchCount", maxBatchCount);
  field("maxBatchSize", maxBatchSize);
  field("maxValueThreshold", maxValueThreshold);
  out.push_back('}');
  return out;
}

Status checkAndSetOptions(Options* opt) {
  // 0 compactors is allowed (no compaction); one alone cannot keep level 0
  // and the other levels moving together.
  if (opt->NumCompactors == 1) {
    return Status::InvalidArgument("Cannot have 1 compactor. Need at least 2");
  }
  if (opt->InMemory && (!opt->Dir.empty() || !opt->ValueDir.empty())) {
    return Status::InvalidArgument("Cannot use vallow in Disk-less mode with Dir or ValueDir set");
  }

  if (opt->MemTableSize > kMaxMemTableSize) {
    return Status::InvalidArgument("Invalid MemTableSize, must be at most 3GB");
  }

  // A batch may fill at most 15% of a memtable; every entry costs at least
  // one skiplist node. (15 * MemTableSize) / 100, split so that no size
  // overflows.
  opt->maxBatchSize = opt->MemTableSize / 100 * 15 + opt->MemTableSize % 100 * 15 / 100;
  opt->maxBatchCount = opt->maxBatchSize / kMaxSkiplistNodeSize;
  opt->maxValueThreshold =
      static_cast<double>(std::min<int64_t>(kValueThresholdLimit, opt->maxBatchSize));

  // Written as "not within" so that NaN is refused too.
  if (!(opt->VLogPercentile >= 0.0 && opt->VLogPercentile <= 1.0)) {
    return Status::InvalidArgument("vlogPercentile must be within range of 0.0-1.0");
  }
  if (opt->ValueThreshold > kValueThresholdLimit) {
    return Status::InvalidArgument(
        fmt::format("Invalid ValueThreshold, must be less or equal to {}", kValueThresholdLimit));
  }
  if (opt->ValueThreshold > opt->maxBatchSize) {
    return Status::InvalidArgument(
        fmt::format("Valuethreshold {} greater than max batch size of {}. Either reduce "
                    "opt.ValueThreshold or increase opt.BaseTableSize.",
                    opt->ValueThreshold, opt->maxBatchSize));
  }
  if (opt->ValueLogFileSize < kMinValueLogFileSize ||
      opt->ValueLogFileSize >= kMaxValueLogFileSize) {
    return Status::InvalidArgument("Invalid ValueLogFileSize, must be in range [1MB, 2GB)");
  }
  if (opt->ReadOnly) {
    // Compacting writes; a read-only database must not.
    opt->CompactL0OnClose = false;
  }
  // Compressed or enciphered blocks are decoded into fresh memory on every
  // read unless the block cache keeps them.
  bool needs_cache = opt->Compression != options::CompressionNone || !opt->EncryptionKey.empty();
  if (needs_cache && opt->BlockCacheSize == 0) {
    return Status::InvalidArgument(
        "BlockCacheSize should be set since compression/encryption are enabled");
  }
  // Encrypted tables keep their deciphered index only in the index cache;
  // refused here so that no table is opened without one.
  if (!opt->EncryptionKey.empty() && opt->IndexCacheSize == 0) {
    return Status::InvalidArgument("Index Cache must be set for encrypted workloads");
  }
  return Status();
}

}  // namespace vallow

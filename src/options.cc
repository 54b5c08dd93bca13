/*
 * Builds, prints, validates and parses the configuration record of a database. DefaultOptions and
 * the setters only fill in fields; checkAndSetOptions later judges the whole record and derives
 * the batch limits from MemTableSize, so it has to run after the last change. Option strings go
 * both ways through one table of fields: generateSuperFlag walks it to write text, and
 * FromSuperFlag walks it to apply text to a copy, using the record's own generated text as the
 * defaults. Compression is the exception, since its text can carry a level too; parseCompression
 * handles it after the other fields.
 */
#include "options.h"

#include <algorithm>
#include <cctype>
#include <functional>
#include <iterator>
#include <limits>
#include <type_traits>
#include <vector>

#include "z/flags.h"

namespace vallow {

namespace {

// Largest value threshold: 1 MiB.
constexpr int64_t kValueThresholdLimit = 1 << 20;
// Value-log files hold at least 1 MiB and stay below 2 GiB, since value
// pointers carry 32-bit offsets.
constexpr int64_t kMinValueLogFileSize = 1 << 20;
// The int64_t operand matters because 2 GiB does not fit in a 32-bit int. The bound itself is
// refused: checkAndSetOptions compares with >=.
constexpr int64_t kMaxValueLogFileSize = int64_t{2} << 30;
// Largest memtable: its arena (about 1.3 times MemTableSize) and its log are
// addressed with 32-bit offsets.
constexpr int64_t kMaxMemTableSize = int64_t{3} << 30;
// Largest skiplist node in bytes; sets the entry-count limit of a batch.
constexpr int64_t kMaxSkiplistNodeSize = 96;

// `v` in units of 10^-prec, as "int[.frac]" with trailing zeros dropped.
std::string FixedPoint(uint64_t v, int prec) {
  // The scale must fit in 64 bits; the callers pass 3, 6 and 9.
  uint64_t scale = 1;
  for (int i = 0; i < prec; i++) scale *= 10;
  std::string out = std::to_string(v / scale);
  uint64_t frac = v % scale;
  // Returning here also protects the trimming loop below: a nonzero fraction has a nonzero digit,
  // so the loop stops before the string runs empty.
  if (frac == 0) return out;
  std::string digits = std::to_string(frac);
  // Restores the leading zeros that to_string loses. For v = 1050 and prec = 3 the fraction is 50,
  // padded to "050" and trimmed to "05", giving "1.05". The fraction is below 10^prec, so it has
  // at most prec digits and the subtraction cannot wrap.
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
  // Below one second a single unit is used, the largest that leaves a nonzero whole part: 1500 ns
  // becomes "1.5" microseconds, not "0.0015ms".
  if (u < 1000) return sign + std::to_string(u) + "ns";
  if (u < 1000000) return sign + FixedPoint(u, 3) + "\u00b5s";
  if (u < 1000000000) return sign + FixedPoint(u, 6) + "ms";
  uint64_t secs = u / 1000000000;
  uint64_t h = secs / 3600, m = secs / 60 % 60;
  std::string out = sign;
  if (h > 0) out += std::to_string(h) + "h";
  // Minutes appear whenever hours do, even at zero, so ten days print as "240h0m0s" and not
  // "240h0s".
  if (h > 0 || m > 0) out += std::to_string(m) + "m";
  // The remainder is taken in nanoseconds, so fractions of a second survive. For 90 s, secs is 90,
  // h is 0, m is 1 and the remainder is 30000000000, which gives "1m30s".
  return out + FixedPoint(u % 60000000000, 9) + "s";
}

// A record may have no logger, so the pointer is tested before ToString is called on it.
std::string LoggerText(const std::shared_ptr<Logger>& logger) {
  return logger ? logger->ToString() : "<nil>";
}

}  // namespace

Options DefaultOptions(std::string path) {
  Options opt;
  // Dir takes a copy first because the next line moves from path; in the other order Dir would
  // read a moved-from string.
  opt.Dir = path;
  opt.ValueDir = std::move(path);
  opt.Logger = defaultLogger(LoggingLevel::INFO);
  return opt;
}

// Each setter copies the record and changes one field.
#define VALLOW_OPTION_SETTER(Field, Type)        \
  Options Options::With##Field(Type val) const { \
    Options copy = *this;                        \
    copy.Field = std::move(val);                 \
    return copy;                                 \
  }

// The setters check nothing; ranges are judged in checkAndSetOptions. The logger type is written
// with its full namespace because the field Logger hides the type's name inside Options.
// TableSizeMultiplier and LmaxCompaction have no setter and are changed directly or through an
// option string.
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
  // Written out by hand because the macro would derive the method's name from the field and call
  // it WithExternalMagicVersion.
  Options copy = *this;
  copy.ExternalMagicVersion = val;
  return copy;
}

Options Options::WithLoggingLevel(LoggingLevel level) const {
  Options copy = *this;
  // Drops whatever logger the record had, including a caller's own or a null one that kept it
  // silent.
  copy.Logger = defaultLogger(level);
  return copy;
}

std::string Options::ToString() const {
  std::string out = "{";
  auto field = [&out](std::string_view name, const auto& value) {
    // Only the opening brace is present before the first field, so a size above 1 means that a
    // separator is due.
    if (out.size() > 1) out.push_back(' ');
    fmt::format_to(std::back_inserter(out), "{}:{}", name, value);
  };
  field("Dir", Dir);
  field("ValueDir", ValueDir);
  field("SyncWrites", SyncWrites);
  field("NumVersionsToKeep", NumVersionsToKeep);
  field("ReadOnly", ReadOnly);
  field("Logger", LoggerText(Logger));
  // The enumerations are cast so that they print as plain numbers, as they do in option strings.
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

// Checks run in order and the first failure is returned, so a record with several bad settings
// reports one at a time. The record is changed in place, and limits already derived stay in it
// when a later check fails.
Status checkAndSetOptions(Options* opt) {
  // 0 compactors is allowed (no compaction); one alone cannot keep level 0
  // and the other levels moving together.
  if (opt->NumCompactors == 1) {
    return Status::InvalidArgument("Cannot have 1 compactor. Need at least 2");
  }
  // Both paths must be empty, so an in-memory record starts from DefaultOptions with an empty
  // path; setting InMemory on a record that has a path is refused.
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
  // With the default MemTableSize of 67108864, maxBatchSize is 671088 * 15 + 64 * 15 / 100 =
  // 10066329, and the count is 10066329 / 96 = 104857.
  opt->maxBatchCount = opt->maxBatchSize / kMaxSkiplistNodeSize;
  // The smaller of 1 MiB and the batch size. A 1 MiB memtable gives a batch size of 157286, which
  // then becomes the cap.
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
  // Values below the threshold are not sent to the value log, so the threshold may not exceed what
  // one batch holds. This needs maxBatchSize and so must follow its derivation. Shrinking
  // MemTableSize to 1 MiB while keeping the default threshold of 1 MiB fails here.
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
  // Snappy is the default compression, so turning the block cache off also requires
  // CompressionNone and no key.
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

// ---- Option strings ----

namespace {

// One field that option strings can set: its name in the string, its text
// in generateSuperFlag, and how a merged flag sets it.
struct SuperFlagField {
  // In lower case, as it is matched in option strings.
  std::string name;
  std::function<std::string(const Options&)> text;
  std::function<Status(const z::SuperFlag&, Options*)> set;  // empty: set apart
};

// `v` of the int range, else the int64 parse error of `key` spelled "int".
Result<int> ToInt(const z::SuperFlag& f, std::string_view key) {
  // Parsed as 64 bits and narrowed afterwards, so that 3000000000 is reported as out of range
  // instead of wrapping to a negative int.
  auto v = f.GetInt64(key);
  if (!v.ok()) return v.status();
  if (*v < std::numeric_limits<int>::min() || *v > std::numeric_limits<int>::max()) {
    return Status::InvalidArgument(fmt::format(
        "Unable to parse {} as int for key: {}. Options: {}\n", f.GetString(key), key, f.String()));
  }
  return static_cast<int>(*v);
}

template <typename T>
SuperFlagField Field(std::string_view fieldName, T Options::*member) {
  // The member's type picks one branch at compile time; the others are discarded, which they must
  // be, as their assignments would not compile for this type. In each setter a failed parse
  // returns before the assignment and leaves the field as it was.
  SuperFlagField f;
  f.name = std::string(fieldName);
  // The parameter is unsigned char because std::tolower is undefined for negative values other
  // than EOF.
  std::transform(f.name.begin(), f.name.end(), f.name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // The lambdas outlive this call inside the table, so they capture their own copy of the key and
  // the member pointer by value, never a reference to f.
  const std::string key = f.name;
  if constexpr (std::is_same_v<T, bool>) {
    f.text = [member](const Options& o) { return std::string(o.*member ? "true" : "false"); };
    f.set = [member, key](const z::SuperFlag& fl, Options* o) {
      auto v = fl.GetBool(key);
      if (!v.ok()) return v.status();
      o->*member = *v;
      return Status();
    };
  } else if constexpr (std::is_same_v<T, int>) {
    f.text = [member](const Options& o) { return std::to_string(o.*member); };
    f.set = [member, key](const z::SuperFlag& fl, Options* o) {
      auto v = ToInt(fl, key);
      if (!v.ok()) return v.status();
      o->*member = *v;
      return Status();
    };
  } else if constexpr (std::is_same_v<T, int64_t>) {
    f.text = [member](const Options& o) { return std::to_string(o.*member); };
    f.set = [member, key](const z::SuperFlag& fl, Options* o) {
      auto v = fl.GetInt64(key);
      if (!v.ok()) return v.status();
      o->*member = *v;
      return Status();
    };
  } else if constexpr (std::is_same_v<T, uint32_t>) {
    f.text = [member](const Options& o) { return std::to_string(o.*member); };
    f.set = [member, key](const z::SuperFlag& fl, Options* o) {
      auto v = fl.GetUint32(key);
      if (!v.ok()) return v.status();
      o->*member = *v;
      return Status();
    };
  } else if constexpr (std::is_same_v<T, double>) {
    // fmt writes the shortest text that reads back as the same double; std::to_string would cut to
    // six decimals and turn 0.0000001 into zero.
    f.text = [member](const Options& o) { return fmt::format("{}", o.*member); };
    f.set = [member, key](const z::SuperFlag& fl, Options* o) {
      auto v = fl.GetFloat64(key);
      if (!v.ok()) return v.status();
      o->*member = *v;
      return Status();
    };
  } else if constexpr (std::is_same_v<T, std::string>) {
    f.text = [member](const Options& o) { return o.*member; };
    f.set = [member, key](const z::SuperFlag& fl, Options* o) {
      o->*member = fl.GetString(key);
      return Status();
    };
  } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
    // A duration is a signed integer of nanoseconds.
    f.text = [member](const Options& o) { return std::to_string((o.*member).count()); };
    // The text is a bare nanosecond count, not the form DurationText prints: the default of ten
    // days is 864000000000000.
    f.set = [member, key](const z::SuperFlag& fl, Options* o) {
      auto v = fl.GetInt64(key);
      if (!v.ok()) return v.status();
      o->*member = std::chrono::nanoseconds(*v);
      return Status();
    };
  } else if constexpr (std::is_same_v<T, options::ChecksumVerificationMode>) {
    f.text = [member](const Options& o) { return std::to_string(static_cast<int>(o.*member)); };
    f.set = [member, key](const z::SuperFlag& fl, Options* o) {
      auto v = ToInt(fl, key);
      if (!v.ok()) return v.status();
      // Only the four modes mean anything to the table layer.
      if (*v < options::VerifyNone || *v > options::VerifyTableAndBlock) {
        return Status::InvalidArgument(fmt::format(
            "Invalid value {} for key: {}: checksum verification modes are 0 to 3", *v, key));
      }
      o->*member = static_cast<options::ChecksumVerificationMode>(*v);
      return Status();
    };
  } else {
    // Adding a field of a type without a branch stops the build here rather than leaving an entry
    // that cannot be read.
    static_assert(std::is_same_v<T, options::CompressionType>);
    f.text = [member](const Options& o) {
      return std::to_string(static_cast<uint32_t>(o.*member));
    };
    // Set apart from the others, from the caller's text only.
  }
  return f;
}

// Makes the key and the member pointer from one token, so they cannot drift apart.
#define VALLOW_SUPERFLAG_FIELD(name) Field(#name, &Options::name)

// The fields of option strings, in declaration order.
const std::vector<SuperFlagField>& SuperFlagFields() {
  // Built once, on first use, with initialization that the language makes thread-safe. The order
  // fixes the order of the generated text and also which error is returned when several values are
  // bad.
  static const std::vector<SuperFlagField> fields = {
      VALLOW_SUPERFLAG_FIELD(Dir),
      VALLOW_SUPERFLAG_FIELD(ValueDir),
      VALLOW_SUPERFLAG_FIELD(SyncWrites),
      VALLOW_SUPERFLAG_FIELD(NumVersionsToKeep),
      VALLOW_SUPERFLAG_FIELD(ReadOnly),
      VALLOW_SUPERFLAG_FIELD(Compression),
      VALLOW_SUPERFLAG_FIELD(InMemory),
      VALLOW_SUPERFLAG_FIELD(MetricsEnabled),
      VALLOW_SUPERFLAG_FIELD(NumGoroutines),
      VALLOW_SUPERFLAG_FIELD(MemTableSize),
      VALLOW_SUPERFLAG_FIELD(BaseTableSize),
      VALLOW_SUPERFLAG_FIELD(BaseLevelSize),
      VALLOW_SUPERFLAG_FIELD(LevelSizeMultiplier),
      VALLOW_SUPERFLAG_FIELD(TableSizeMultiplier),
      VALLOW_SUPERFLAG_FIELD(MaxLevels),
      VALLOW_SUPERFLAG_FIELD(VLogPercentile),
      VALLOW_SUPERFLAG_FIELD(ValueThreshold),
      VALLOW_SUPERFLAG_FIELD(NumMemtables),
      VALLOW_SUPERFLAG_FIELD(BlockSize),
      VALLOW_SUPERFLAG_FIELD(BloomFalsePositive),
      VALLOW_SUPERFLAG_FIELD(BlockCacheSize),
      VALLOW_SUPERFLAG_FIELD(IndexCacheSize),
      VALLOW_SUPERFLAG_FIELD(NumLevelZeroTables),
      VALLOW_SUPERFLAG_FIELD(NumLevelZeroTablesStall),
      VALLOW_SUPERFLAG_FIELD(ValueLogFileSize),
      VALLOW_SUPERFLAG_FIELD(ValueLogMaxEntries),
      VALLOW_SUPERFLAG_FIELD(NumCompactors),
      VALLOW_SUPERFLAG_FIELD(CompactL0OnClose),
      VALLOW_SUPERFLAG_FIELD(LmaxCompaction),
      VALLOW_SUPERFLAG_FIELD(ZSTDCompressionLevel),
      VALLOW_SUPERFLAG_FIELD(VerifyValueChecksum),
      VALLOW_SUPERFLAG_FIELD(EncryptionKeyRotationDuration),
      VALLOW_SUPERFLAG_FIELD(BypassLockGuard),
      VALLOW_SUPERFLAG_FIELD(ChecksumVerificationMode),
      VALLOW_SUPERFLAG_FIELD(DetectConflicts),
      VALLOW_SUPERFLAG_FIELD(NamespaceOffset),
  };
  return fields;
}

#undef VALLOW_SUPERFLAG_FIELD

// A decimal int as an operator writes one: an optional sign and digits.
bool ParseDecimalInt(std::string_view s, int* out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Catches empty text and a lone sign, so "zstd:" is refused as having no number.
  if (s.empty()) return false;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
    // The limit is one above the int maximum so that the digits of -2147483648 get through.
    // Stopping here also keeps v small enough that the next multiplication cannot overflow,
    // however long the input is.
    if (v > int64_t{std::numeric_limits<int>::max()} + 1) return false;
  }
  if (neg) v = -v;
  // Now that the sign is known, 2147483648 is refused while -2147483648 passes. *out is written
  // only on success.
  if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) return false;
  *out = static_cast<int>(v);
  return true;
}

}  // namespace

std::string generateSuperFlag(const Options& opt) {
  std::string out;
  for (const auto& f : SuperFlagFields()) {
    out += f.name;
    out += '=';
    out += f.text(opt);
    // Every item is terminated, the last one included, so FromSuperFlag can append another item
    // directly.
    out += "; ";
  }
  return out;
}

Result<CompressionSetting> parseCompression(std::string_view text) {
  std::vector<std::string_view> parts;
  // Splits at each colon, keeping empty parts: "zstd:5" gives "zstd" and "5", while empty text
  // gives one empty part, which fails below as an invalid type.
  for (size_t start = 0;;) {
    size_t colon = text.find(':', start);
    parts.push_back(text.substr(start, colon == std::string_view::npos ? colon : colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  if (parts.size() > 2)
    return Status::InvalidArgument("ERROR: Invalid vallow.compression argument");
  int level = 3;
  if (parts.size() == 2) {
    // The level is checked before the type, so an unknown type with a bad level reports the level.
    // On success it replaces the default of 3.
    if (!ParseDecimalInt(parts[1], &level)) {
      return Status::InvalidArgument(
          fmt::format("ERROR: compression level({}) is not a number", parts[1]));
    }
    // Negative numbers parse, so "zstd:-1" gets this message and not the one about a missing
    // number.
    if (level <= 0) {
      return Status::InvalidArgument(
          fmt::format("ERROR: compression level({}) must be greater than zero", level));
    }
  }
  CompressionSetting c;
  if (parts[0] == "none") {
    c.Type = options::CompressionNone;
  } else if (parts[0] == "zstd") {
    c.Type = options::CompressionZstd;
    // Only zstd carries the level on; the other types leave Level at 0.
    c.Level = level;
  } else if (parts[0] == "snappy") {
    c.Type = options::CompressionSnappy;
  } else {
    return Status::InvalidArgument(fmt::format("ERROR: compression type ({}) invalid", parts[0]));
  }
  return c;
}

Result<Options> Options::FromSuperFlag(std::string_view text) const {
  const std::string defaults = generateSuperFlag(*this) + "compression=;";
  auto flag = z::SuperFlag::NewSuperFlag(text);
  if (!flag.ok()) return flag.status();
  // What the caller wrote for compression, before the defaults fill in.
  const std::string compression = flag->GetString("compression");
  // Must come after the caller's compression text was read, because afterwards a default could no
  // longer be told from something the caller wrote.
  VALLOW_RETURN_IF_ERROR(flag->MergeAndCheckDefault(defaults));

  // Values go into a copy, so an error halfway through the fields discards the partial result.
  Options opt = *this;
  for (const auto& f : SuperFlagFields()) {
    // Compression has no setter in the table, and calling an empty std::function would throw.
    if (f.set) VALLOW_RETURN_IF_ERROR(f.set(*flag, &opt));
  }
  if (!compression.empty()) {
    auto c = parseCompression(compression);
    if (c.ok()) {
      opt.Compression = c->Type;
      // Runs after the field loop, so the level from the compression text wins:
      // "compression=zstd:2; zstdcompressionlevel=5" ends at level 2. A numeric compression type
      // sets no level and would keep the 5.
      opt.ZSTDCompressionLevel = c->Level;
    } else {
      // Also the number of a compression type; anything else that is not a
      // number reports why it is not a compression text.
      auto n = flag->GetUint32("compression");
      // Text that is no number keeps the parseCompression error, so "zstd:0" is reported as a bad
      // level.
      if (!n.ok()) return c.status();
      // Checked before the cast so that only numbers 0 to 2 become a compression type.
      if (*n >= 3) {
        return Status::InvalidArgument(
            fmt::format("ERROR: Invalid format or compression type. Got: {}", compression));
      }
      opt.Compression = static_cast<options::CompressionType>(*n);
    }
  }
  return opt;
}

}  // namespace vallow

#include "table/table.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "base/temp_dir_testutil.h"
#include "table/builder.h"
#include "table/iterator.h"
#include "table/table_testutil.h"
#include "y/bloom.h"
#include "y/key.h"
#include "z/calloc.h"
#include "z/engine_heap.h"
#include "z/fault_injection_fs_testutil.h"

namespace vallow::table {
namespace {

using testing::Key;
using testing::TestOptions;
using testing::Val;

std::shared_ptr<Table> MustOpenInMemory(const std::string& img, const Options& opts) {
  auto t = Table::OpenInMemory(img, 1, opts);
  EXPECT_TRUE(t.ok()) << t.status();
  return t.ok() ? *t : nullptr;
}

// Table::Get of `probe` against the table's sorted keys: a hit exactly when
// `ge`, the first key at or after the probe (null when there is none), has
// the probe's user key, and then with ge's version and `value`.
void ExpectGetAgrees(Table* t, const std::string& probe, const std::string* ge,
                     std::string_view value) {
  const bool hit = ge != nullptr && y::SameKey(probe, *ge);
  uint64_t version = 0;
  std::string encoded;
  auto got = t->Get(probe, &version, &encoded);
  ASSERT_TRUE(got.ok()) << got.status();
  ASSERT_EQ(*got, hit);
  if (hit) {
    EXPECT_EQ(version, y::ParseTs(*ge));
    y::ValueStruct vs;
    vs.Decode(encoded);
    EXPECT_EQ(vs.Value, value);
  }
}

TEST(TableNameTest, ParseAndFormat) {
  struct Case {
    std::string name;
    std::optional<uint64_t> want;
  };
  for (const Case& c : std::vector<Case>{{"000042.sst", 42},
                                         {"42.sst", 42},
                                         {"/some/dir/000042.sst", 42},
                                         {"000042.tmp", std::nullopt},
                                         {"abc.sst", std::nullopt},
                                         {".sst", std::nullopt},
                                         {"-1.sst", std::nullopt}}) {
    EXPECT_EQ(ParseFileID(c.name), c.want) << c.name;
  }
  EXPECT_EQ(IDToFilename(7), "000007.sst");
  EXPECT_EQ(IDToFilename(1234567), "1234567.sst");
  EXPECT_EQ(NewFilename(7, "/d"), "/d/000007.sst");
}

// Round trips across the settings that change how blocks are stored.
TEST(TableTest, RoundTripAcrossSettings) {
  struct Case {
    options::CompressionType compression;
    double bloom;
    int block_size;
    options::ChecksumVerificationMode chk_mode;
    int n;
  };
  std::vector<Case> cases = {
      {options::CompressionNone, 0.01, 4096, options::VerifyNone, 1},
      {options::CompressionNone, 0.01, 4096, options::VerifyTableAndBlock, 3000},
      {options::CompressionNone, 0, 64, options::VerifyBlock, 500},  // about one entry per block
      {options::CompressionSnappy, 0.01, 4096, options::VerifyTable, 3000},
      {options::CompressionSnappy, 0.1, 1024, options::VerifyBlock, 3000},
      {options::CompressionZstd, 0.01, 4096, options::VerifyTableAndBlock, 3000},
      {options::CompressionZstd, 0, 300, options::VerifyNone, 800},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("compression={} bloom={} block={} mode={} n={}", c.compression,
                             c.bloom, c.block_size, c.chk_mode, c.n));
    Options opts = TestOptions();
    opts.Compression = c.compression;
    opts.BloomFalsePositive = c.bloom;
    opts.BlockSize = c.block_size;
    opts.ChkMode = c.chk_mode;
    auto t = MustOpenInMemory(testing::BuildImage(opts, c.n), opts);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->Smallest(), Key(0));
    EXPECT_EQ(t->Biggest(), Key(c.n - 1));
    EXPECT_EQ(t->KeyCount(), static_cast<uint32_t>(c.n));
    EXPECT_EQ(t->MaxVersion(), 1u);
    EXPECT_EQ(t->BloomFilterSize() > 0, c.bloom > 0);
    EXPECT_TRUE(t->VerifyChecksum().ok());

    auto fwd = t->NewIterator({});
    int i = 0;
    for (fwd->Rewind(); fwd->Valid(); fwd->Next(), ++i) {
      ASSERT_EQ(fwd->Key(), Key(i));
      y::ValueStruct v = fwd->Value();
      ASSERT_EQ(v.Value, Val(i));
      ASSERT_EQ(v.Meta, i % 3);
      ASSERT_EQ(v.Version, 1u);
    }
    EXPECT_EQ(i, c.n);
    EXPECT_TRUE(fwd->Close().ok());

    auto rev = t->NewIterator({.reversed = true});
    i = c.n - 1;
    for (rev->Rewind(); rev->Valid(); rev->Next(), --i) ASSERT_EQ(rev->Key(), Key(i));
    EXPECT_EQ(i, -1);
    EXPECT_TRUE(rev->Close().ok());

    for (int k = 0; k < c.n; k += 7) {
      EXPECT_FALSE(t->DoesNotHave(y::Hash(y::ParseKey(Key(k)))));
    }
    EXPECT_TRUE(t->DecrRef().ok());
  }
}

// jemalloc's arena lookup, referred to weakly: resolved when the test links jemalloc.
extern "C" int mallctl(const char* name, void* oldp, size_t* oldlenp, void* newp, size_t newlen)
    __attribute__((weak));

// The jemalloc arena holding `p`, or -1 without jemalloc.
long long ArenaOf(const void* p) {
  if (!z::UsesJemalloc() || mallctl == nullptr) return -1;
  unsigned index = 0;
  size_t len = sizeof(index);
  if (mallctl("arenas.lookup", &index, &len, &p, sizeof(p)) != 0) return -1;
  return index;
}

// A decompressed block the cache will hold lives in the engine heap, not
// in the reading thread's arena; one read past the cache (a compaction's)
// lives in the general heap. Either way the cache is charged at least the
// size class the bytes occupy: a block whose decoded size lies just above a
// class boundary (block sizes around 4 KiB decode to 4.1 KiB, in the 5 KiB
// class) must not be charged only its bytes, or the cache holds more memory
// than its budget. A plain block aliases the table and owns no decoded
// bytes.
TEST(TableTest, DecodedBlocksComeFromTheirHeapChargedTheirSizeClass) {
  struct Case {
    options::CompressionType compression;
    int block_size;
  };
  const Case cases[] = {{options::CompressionSnappy, 4096},
                        {options::CompressionSnappy, 4300},
                        {options::CompressionZstd, 4300},
                        {options::CompressionNone, 4300}};
  z::EngineHeapBuffer probe = z::NewEngineHeapBuffer(4096);
  const long long heap = ArenaOf(probe.get());
  for (const Case& c : cases) {
    for (bool use_cache : {true, false}) {
      SCOPED_TRACE(fmt::format("compression={} block={} use_cache={}", c.compression, c.block_size,
                               use_cache));
      testing::MapBlockCache cache;
      Options opts = TestOptions();
      opts.Compression = c.compression;
      opts.BlockSize = c.block_size;
      opts.BlockCache = &cache;
      auto t = MustOpenInMemory(testing::BuildImage(opts, 3000), opts);
      ASSERT_NE(t, nullptr);
      ASSERT_GT(t->NumBlocks(), 10);
      for (int i = 0; i < t->NumBlocks(); i++) {
        auto b = t->block(i, use_cache);
        ASSERT_TRUE(b.ok()) << b.status().ToString();
        const Block& blk = **b;
        if (c.compression == options::CompressionNone) {
          EXPECT_EQ(blk.decoded, nullptr);
          continue;
        }
        ASSERT_NE(blk.decoded, nullptr);
        const size_t n = blk.decoded.get_deleter().size();
        ASSERT_GE(n, blk.data.size() + blk.checksum.size());
        EXPECT_EQ(blk.decoded.get_deleter().engine(), use_cache);
        const size_t occupied = use_cache ? z::EngineHeapAllocationSize(n) : z::AllocationSize(n);
        EXPECT_GE(blk.size(), static_cast<int64_t>(occupied + sizeof(Block)))
            << "block " << i << " of " << n << " decoded bytes";
        if (heap >= 0) {
          EXPECT_EQ(ArenaOf(blk.data.data()) == heap, use_cache) << "block " << i;
        }
      }
      EXPECT_TRUE(t->DecrRef().ok());
    }
  }
}

TEST(TableTest, SeekSemantics) {
  Options opts = TestOptions();
  opts.BlockSize = 200;
  // Even keys only, so odd keys fall between entries (and between blocks).
  Builder b(opts);
  std::vector<std::string> vals;
  for (int i = 0; i < 400; i += 2) {
    y::ValueStruct v;
    v.Value = "v";
    b.Add(Key(i), v, 0);
  }
  auto t = MustOpenInMemory(*b.Finish(), opts);
  ASSERT_GT(t->NumBlocks(), 5);
  struct Case {
    bool reversed;
    std::string seek;
    std::optional<std::string> want;
  };
  std::vector<Case> cases = {
      {false, Key(0), Key(0)},
      {false, Key(51), Key(52)},
      {false, Key(52), Key(52)},
      {false, y::KeyWithTs("a", 1), Key(0)},
      {false, Key(398), Key(398)},
      {false, Key(399), std::nullopt},  // past the biggest key
      {true, Key(51), Key(50)},
      {true, Key(52), Key(52)},
      {true, Key(1000), Key(398)},
      {true, y::KeyWithTs("a", 1), std::nullopt},  // before the smallest
      // Same user key, other versions: a newer version sorts first.
      {false, Key(52, 5), Key(52)},
      {false, Key(52, 0), Key(54)},
      {true, Key(52, 0), Key(52)},
      {true, Key(52, 5), Key(50)},
  };
  // Seeks to every block boundary: the key just before a block's base key
  // lands on that base key.
  for (int blk = 1; blk < t->NumBlocks(); ++blk) {
    IndexRef ix = *t->fetchIndex();
    std::string base(Table::offsets(ix, blk).key);
    int n = std::stoi(std::string(y::ParseKey(base)).substr(3));
    cases.push_back({false, Key(n - 1), base});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("reversed={} seek={}", c.reversed, y::ParseKey(c.seek)));
    auto it = t->NewIterator({.reversed = c.reversed});
    it->Seek(c.seek);
    ASSERT_EQ(it->Valid(), c.want.has_value());
    if (c.want) {
      EXPECT_EQ(it->Key(), *c.want);
    }
    EXPECT_TRUE(it->Close().ok());
  }
  EXPECT_TRUE(t->DecrRef().ok());
}

// A seek's binary search decides by the blocks' 8-byte key prefixes where
// they differ: keys shorter than 8 bytes, long shared prefixes and high
// bytes must all land where a plain search over the keys lands.
TEST(TableTest, SeekAcrossKeyPrefixes) {
  using namespace std::string_literals;
  Options opts = TestOptions();
  opts.BlockSize = 64;  // a block or two per key
  std::vector<std::string> users = {"",
                                    "a",
                                    "a\x01",
                                    "ab",
                                    "abcdefg",
                                    "abcdefgh",
                                    "abcdefgh\x00"s,
                                    "abcdefghi",
                                    "abcdefghij",
                                    "abcdefgz",
                                    "b",
                                    "\x7f",
                                    "\x80",
                                    "\x80\x80\x80\x80\x80\x80\x80\x80\x01",
                                    "\xff",
                                    "\xff\xff\xff\xff\xff\xff\xff\xff\xff"};
  std::sort(users.begin(), users.end());
  std::vector<std::string> keys;  // each user key at versions 7 and 3
  for (const std::string& u : users) {
    keys.push_back(y::KeyWithTs(u, 7));
    keys.push_back(y::KeyWithTs(u, 3));
  }
  Builder b(opts);
  const std::string val(40, 'v');
  for (const std::string& k : keys) {
    y::ValueStruct v;
    v.Value = val;
    b.Add(k, v, 0);
  }
  auto t = MustOpenInMemory(*b.Finish(), opts);
  ASSERT_GT(t->NumBlocks(), 10);
  std::vector<std::string> probes = keys;
  for (const std::string& u : users) {
    for (uint64_t ts : {9, 5, 1}) probes.push_back(y::KeyWithTs(u, ts));
    probes.push_back(y::KeyWithTs(u + "\x00"s, 9));
    probes.push_back(y::KeyWithTs(u + "\xff", 9));
  }
  auto less = [](const std::string& a, const std::string& c) { return y::CompareKeys(a, c) < 0; };
  for (const std::string& probe : probes) {
    SCOPED_TRACE(::testing::PrintToString(probe));
    auto want = std::lower_bound(keys.begin(), keys.end(), probe, less);
    auto it = t->NewIterator({});
    it->Seek(probe);
    ASSERT_EQ(it->Valid(), want != keys.end());
    if (want != keys.end()) {
      EXPECT_EQ(it->Key(), *want);
    }
    EXPECT_TRUE(it->Close().ok());
    // A point lookup finds the same entry when it has the probe's user key
    // (also when that is the first entry of the next block).
    ExpectGetAgrees(t.get(), probe, want != keys.end() ? &*want : nullptr, val);
  }
  EXPECT_TRUE(t->DecrRef().ok());
}

// An unencrypted table places lookups by a few bytes of each block's base
// key. Every case below builds a table whose neighbouring base keys defeat
// some wrong rule for how many bytes to keep (too few past a long shared
// prefix, the fence's zero padding taken for bytes, a key that is a prefix
// of its neighbour, one user key at several versions across blocks), then
// checks every stored key and many absent ones: the first block after each
// against a search of the full stored index, and Seek (both ways) and Get
// against a plain search of the sorted keys.
TEST(TableRoutingTest, AgreesWithTheFullIndex) {
  using namespace std::string_literals;
  struct Case {
    std::string name;
    std::vector<std::string> users;    // each user key once, at version 5 ...
    std::vector<std::string> spanned;  // ... and these at versions 60 .. 2
    size_t block_size;
  };
  std::vector<Case> cases;
  {
    // Neighbours sharing 9 .. 31 bytes: the distinguishing byte lies past
    // the fence, at varying depths.
    Case c{"long shared prefixes", {}, {}, 96};
    const std::string shared = "common-prefix-of-all-the-keys--";
    for (size_t depth = 9; depth < shared.size(); depth += 3) {
      for (char x : {'a', 'm', 'z'}) c.users.push_back(shared.substr(0, depth) + x + "tail");
    }
    cases.push_back(c);
  }
  cases.push_back({"user keys shorter than 8 bytes",
                   {"", "\x00"s, "a", "a\x00"s, "a\x00\x00"s, "ab", "abcdefg", "abcdefg\x00"s,
                    "abcdefg\x00\x00"s, "abcdefgh", "b\x00\x00\x00\x00\x00\x00\x00\x00"s, "c"},
                   {},
                   64});
  cases.push_back(
      {"keys that are prefixes of others",
       {"prefixed-key", "prefixed-key\x00"s, "prefixed-key0", "prefixed-key01", "prefixed-key012",
        "prefixed-key0123", "prefixed-key0123456789", "prefixed-key1", "prefixed-kez"},
       {},
       64});
  cases.push_back({"one user key across blocks",
                   {"a-key-before-the-spanned-one", "span-me-across-many-blocks-9",
                    "zz-a-key-after-the-spanned-one"},
                   {"span-me-across-many-blocks-0", "span-me-across-many-blocks-00"},
                   96});
  {
    // 32-byte random keys: all but a few blocks keep no byte past the
    // fence, so most lookups of a block's first key are undecided.
    Case c{"random 32-byte keys", {}, {}, 512};
    std::mt19937_64 rng(7);
    for (int i = 0; i < 3000; ++i) {
      std::string u(32, '\0');
      for (char& ch : u) ch = static_cast<char>(rng());
      c.users.push_back(u);
    }
    cases.push_back(c);
  }
  auto less = [](const std::string& a, const std::string& b) { return y::CompareKeys(a, b) < 0; };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> keys;
    for (const std::string& u : c.users) keys.push_back(y::KeyWithTs(u, 5));
    for (const std::string& u : c.spanned) {
      for (uint64_t v = 60; v >= 2; v -= 2) keys.push_back(y::KeyWithTs(u, v));
    }
    std::sort(keys.begin(), keys.end(), less);
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    Options opts = TestOptions();
    opts.BlockSize = c.block_size;
    testing::MapBlockCache cache;
    opts.BlockCache = &cache;
    Builder b(opts);
    for (const std::string& k : keys) {
      y::ValueStruct v;
      v.Value = k;
      b.Add(k, v, 0);
    }
    auto t = MustOpenInMemory(*b.Finish(), opts);
    ASSERT_GT(t->NumBlocks(), 4);
    IndexRef ix = *t->fetchIndex();

    std::vector<std::string> probes = keys;
    auto addAround = [&](const std::string& k) {
      const std::string u(y::ParseKey(k));
      const uint64_t v = y::ParseTs(k);
      for (uint64_t w : {v + 1, v - 1, v + 3, uint64_t{0}, ~uint64_t{0}}) {
        probes.push_back(y::KeyWithTs(u, w));
      }
      probes.push_back(y::KeyWithTs(u + "\x00"s, 9));
      probes.push_back(y::KeyWithTs(u + "\xff", 9));
      if (!u.empty()) {
        std::string shorter = u.substr(0, u.size() - 1);
        probes.push_back(y::KeyWithTs(shorter, 9));
        std::string up = u, down = u;
        up.back() = static_cast<char>(up.back() + 1);
        down.back() = static_cast<char>(down.back() - 1);
        probes.push_back(y::KeyWithTs(up, 9));
        probes.push_back(y::KeyWithTs(down, 9));
      }
    };
    for (const std::string& k : keys) addAround(k);
    // Each block's first key, and keys just below and above it.
    for (int i = 0; i < t->NumBlocks(); ++i) addAround(std::string(Table::offsets(ix, i).key));
    probes.push_back(y::KeyWithTs("", ~uint64_t{0}));            // before the first block
    probes.push_back(y::KeyWithTs(std::string(40, '\xff'), 0));  // after the last

    for (const std::string& probe : probes) {
      SCOPED_TRACE(::testing::PrintToString(probe));
      Table::HeldBlock held;
      auto after = t->locate(probe, nullptr, true, &held);
      ASSERT_TRUE(after.ok()) << after.status();
      ASSERT_EQ(*after, t->firstBlockAfter(ix, probe));

      auto ge = std::lower_bound(keys.begin(), keys.end(), probe, less);
      auto le = std::upper_bound(keys.begin(), keys.end(), probe, less);
      for (bool reversed : {false, true}) {
        auto it = t->NewIterator({.reversed = reversed});
        it->Seek(probe);
        if (!reversed) {
          ASSERT_EQ(it->Valid(), ge != keys.end());
          if (ge != keys.end()) {
            EXPECT_EQ(it->Key(), *ge);
          }
        } else {
          ASSERT_EQ(it->Valid(), le != keys.begin());
          if (le != keys.begin()) {
            EXPECT_EQ(it->Key(), *std::prev(le));
          }
          // Stepping back from there visits the keys before it in order.
          if (it->Valid() && le - keys.begin() >= 2) {
            it->Next();
            ASSERT_TRUE(it->Valid());
            EXPECT_EQ(it->Key(), *std::prev(le, 2));
          }
        }
        EXPECT_TRUE(it->Close().ok());
      }
      const std::string* first = ge != keys.end() ? &*ge : nullptr;
      ExpectGetAgrees(t.get(), probe, first, first != nullptr ? std::string_view(*first) : "");
    }
    EXPECT_TRUE(t->DecrRef().ok());
  }
}

// For random 32-byte keys the table holds a small part of its stored index:
// 20 bytes per block and the filter, against some 64 bytes per block
// stored.
TEST(TableRoutingTest, HoldsLessThanTheStoredIndex) {
  Options opts = TestOptions();
  std::mt19937_64 rng(11);
  std::vector<std::string> keys;
  for (int i = 0; i < 20000; ++i) {
    std::string u(32, '\0');
    for (char& ch : u) ch = static_cast<char>(rng());
    keys.push_back(y::KeyWithTs(u, 1));
  }
  std::sort(keys.begin(), keys.end(),
            [](const std::string& a, const std::string& b) { return y::CompareKeys(a, b) < 0; });
  Builder b(opts);
  const std::string val(128, 'v');
  for (const std::string& k : keys) {
    y::ValueStruct v;
    v.Value = val;
    b.Add(k, v, 0);
  }
  auto t = MustOpenInMemory(*b.Finish(), opts);
  ASSERT_GT(t->NumBlocks(), 100);
  ASSERT_GT(t->BloomFilterSize(), 0);
  const size_t filter = static_cast<size_t>(t->BloomFilterSize());
  EXPECT_GE(t->HeldIndexBytes(), filter);
  EXPECT_LT(t->HeldIndexBytes() - filter, (static_cast<size_t>(t->IndexSize()) - filter) / 2);
  EXPECT_TRUE(t->DecrRef().ok());
}

TEST(TableTest, KeyRebuildWithVaryingOverlap) {
  Options opts = TestOptions();
  std::vector<std::string> keys = {y::KeyWithTs("aaaaaaaaaaaaaaaa", 9),
                                   y::KeyWithTs("aaaaaaaaaaaaaaab", 9),
                                   y::KeyWithTs("aab", 9),
                                   y::KeyWithTs("aaba", 9),
                                   y::KeyWithTs("aac", 9),
                                   y::KeyWithTs("b", 9)};
  Builder b(opts);
  for (const auto& k : keys) {
    y::ValueStruct v;
    v.Value = k;
    b.Add(k, v, 0);
  }
  auto t = MustOpenInMemory(*b.Finish(), opts);
  for (IterOptions opt : {IterOptions{}, IterOptions{.reversed = true}}) {
    auto it = t->NewIterator(opt);
    std::vector<std::string> got;
    for (it->Rewind(); it->Valid(); it->Next()) {
      got.emplace_back(it->Key());
      EXPECT_EQ(it->Value().Value, it->Key());
    }
    if (opt.reversed) std::reverse(got.begin(), got.end());
    EXPECT_EQ(got, keys);
    EXPECT_TRUE(it->Close().ok());
  }
  EXPECT_TRUE(t->DecrRef().ok());
}

TEST(TableTest, FileLifecycleAndBlockCache) {
  TempDir dir;
  testing::MapBlockCache cache;
  Options opts = TestOptions();
  opts.BlockCache = &cache;
  opts.BlockSize = 512;
  std::string fname = NewFilename(42, dir.path());
  Builder b(opts);
  for (int i = 0; i < 1000; ++i) {
    y::ValueStruct v;
    std::string val = Val(i);
    v.Value = val;
    b.Add(Key(i), v, 0);
  }
  auto t = CreateTable(fname, &b);
  ASSERT_TRUE(t.ok()) << t.status();
  EXPECT_EQ((*t)->ID(), 42u);
  EXPECT_EQ((*t)->Filename(), fname);
  EXPECT_EQ((*t)->Size(), static_cast<int64_t>(std::filesystem::file_size(fname)));
  EXPECT_EQ(cache.size(), 0u);  // biggest key was read with no_cache

  auto it = (*t)->NewIterator({.no_cache = true});
  for (it->Rewind(); it->Valid(); it->Next()) {
  }
  EXPECT_TRUE(it->Close().ok());
  EXPECT_EQ(cache.size(), 0u);

  it = (*t)->NewIterator({});
  int n = 0;
  for (it->Rewind(); it->Valid(); it->Next()) ++n;
  EXPECT_EQ(n, 1000);
  EXPECT_TRUE(it->Close().ok());
  EXPECT_EQ(cache.size(), static_cast<size_t>((*t)->NumBlocks()));

  // A second build of the same name fails: creation is exclusive.
  Builder b2(opts);
  y::ValueStruct v;
  b2.Add(Key(1), v, 0);
  auto dup = CreateTable(fname, &b2);
  ASSERT_FALSE(dup.ok());
  EXPECT_NE(dup.status().message().find("while creating table"), std::string::npos);

  // Reopen from disk, then drop every reference: file and cache entries go.
  auto again = Table::Open(fname, opts);
  ASSERT_TRUE(again.ok()) << again.status();
  EXPECT_EQ((*again)->Biggest(), Key(999));
  EXPECT_TRUE((*t)->DecrRef().ok());
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_FALSE(std::filesystem::exists(fname));

  std::ofstream(dir.path() + "/table.tmp") << "not a table";
  auto bad_name = Table::Open(dir.path() + "/table.tmp", opts);
  ASSERT_FALSE(bad_name.ok());
  EXPECT_EQ(bad_name.status().message(), "Invalid filename: " + dir.path() + "/table.tmp");

  // An id too large for the block cache's keys is refused, not fatal.
  const std::string huge = dir.path() + "/4294967295.sst";
  const std::string img = testing::BuildImage(opts, 10);
  std::ofstream(huge, std::ios::binary).write(img.data(), static_cast<std::streamsize>(img.size()));
  auto too_big = Table::Open(huge, opts);
  ASSERT_FALSE(too_big.ok());
  EXPECT_TRUE(too_big.status().IsInvalidArgument()) << too_big.status();
  EXPECT_FALSE(Table::OpenInMemory(img, UINT32_MAX, opts).ok());
}

// Closing (the database shutting down) releases the mapping and the cache
// entries of the table but keeps its file, also when an iterator is the
// last holder; the file opens again afterwards.
TEST(TableTest, CloseKeepsFile) {
  TempDir dir;
  testing::MapBlockCache cache;
  Options opts = TestOptions();
  opts.BlockCache = &cache;
  opts.BlockSize = 512;
  std::string fname = NewFilename(3, dir.path());
  Builder b(opts);
  for (int i = 0; i < 500; ++i) {
    y::ValueStruct v;
    std::string val = Val(i);
    v.Value = val;
    b.Add(Key(i), v, 0);
  }
  auto t = CreateTable(fname, &b);
  ASSERT_TRUE(t.ok()) << t.status();
  auto it = (*t)->NewIterator({});
  it->Rewind();
  ASSERT_TRUE(it->Valid());
  ASSERT_GT(cache.size(), 0u);
  EXPECT_TRUE((*t)->Close().ok());
  EXPECT_GT(cache.size(), 0u);  // the iterator still reads
  int n = 0;
  for (; it->Valid(); it->Next()) ++n;
  EXPECT_EQ(n, 500);
  EXPECT_TRUE(it->Close().ok());
  EXPECT_EQ(cache.size(), 0u);
  ASSERT_TRUE(std::filesystem::exists(fname));

  auto again = Table::Open(fname, opts);
  ASSERT_TRUE(again.ok()) << again.status();
  EXPECT_EQ((*again)->Biggest(), Key(499));
  EXPECT_TRUE((*again)->Close().ok());
  EXPECT_TRUE(std::filesystem::exists(fname));
}

// A build whose write fails (here the file-size limit) reports the error and
// leaves no partial table file behind.
TEST(TableTest, FailedBuildLeavesNoFile) {
  TempDir dir;
  Options opts = TestOptions();
  std::string fname = NewFilename(4, dir.path());
  Builder b(opts);
  for (int i = 0; i < 5000; ++i) {
    y::ValueStruct v;
    std::string val = Val(i);
    v.Value = val;
    b.Add(Key(i), v, 0);
  }
  struct rlimit old;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = 16 << 10;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  auto t = CreateTable(fname, &b);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
  std::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(t.ok());
  EXPECT_NE(t.status().message().find("while creating table"), std::string::npos) << t.status();
  EXPECT_FALSE(std::filesystem::exists(fname));
}

// Every file call of a table build, failed by injection: an error and no
// file left under the table's name, so that the build can be run again.
// A build that succeeds has synced its file.
TEST(TableTest, InjectedFileFailuresLeaveNoTable) {
  using z::FileOp;
  TempDir dir;
  const FileOp ops[] = {FileOp::kOpen, FileOp::kWrite, FileOp::kSync, FileOp::kClose, FileOp::kMap};
  uint64_t id = 10;
  for (FileOp op : ops) {
    SCOPED_TRACE(std::string(z::FileOpName(op)));
    z::FaultInjectionFileSystem ffs;
    Options opts = TestOptions();
    opts.FS = &ffs;
    const std::string fname = NewFilename(++id, dir.path());
    auto build = [&] {
      Builder b(opts);
      for (int i = 0; i < 500; ++i) {
        y::ValueStruct v;
        std::string val = Val(i);
        v.Value = val;
        b.Add(Key(i), v, 0);
      }
      return CreateTable(fname, &b);
    };
    ffs.FailOn(op, ".sst");
    auto t = build();
    ASSERT_FALSE(t.ok());
    EXPECT_TRUE(t.status().IsIOError()) << t.status();
    EXPECT_EQ(ffs.InjectedFaults(), 1);
    EXPECT_FALSE(std::filesystem::exists(fname));

    ffs.ResetCounts();
    t = build();
    ASSERT_TRUE(t.ok()) << t.status();
    std::vector<std::string> syncs;
    for (const auto& p : ffs.SyncPoints()) syncs.push_back(p.ToString());
    EXPECT_EQ(syncs, std::vector<std::string>{"fsync " + fname});
    ASSERT_TRUE((*t)->DecrRef().ok());
  }
}

TEST(TableTest, KeySplitsAndStaleSize) {
  Options opts = TestOptions();
  opts.BlockSize = 256;
  auto t = MustOpenInMemory(testing::BuildImage(opts, 1000), opts);
  EXPECT_TRUE(t->KeySplits(0, "")->empty());
  auto splits = *t->KeySplits(4, "");
  EXPECT_GE(splits.size(), 4u);
  EXPECT_EQ(splits[0], Key(0));
  EXPECT_TRUE(t->KeySplits(4, "zzz")->empty());
  EXPECT_EQ(*t->StaleDataSize(), 0u);
  EXPECT_TRUE(t->DecrRef().ok());
}

TEST(TableConcurrentTest, ReadersShareTableAndCache) {
  testing::MapBlockCache cache;
  Options opts = TestOptions();
  opts.BlockCache = &cache;
  opts.Compression = options::CompressionSnappy;
  opts.ChkMode = options::VerifyBlock;
  opts.BlockSize = 1024;
  auto t = MustOpenInMemory(testing::BuildImage(opts, 4000), opts);
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int w = 0; w < 8; ++w) {
    threads.emplace_back([&, w] {
      for (int round = 0; round < 20; ++round) {
        auto it = t->NewIterator({.reversed = w % 2 == 1});
        int k = (w * 131 + round * 977) % 4000;
        it->Seek(Key(k));
        for (int step = 0; step < 50 && it->Valid(); ++step, it->Next()) {
          int want = w % 2 ? k - step : k + step;
          if (it->Key() != Key(want) || it->Value().Value != Val(want)) bad++;
        }
        if (!it->Close().ok()) bad++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_TRUE(t->DecrRef().ok());
}

}  // namespace
}  // namespace vallow::table

namespace vallow::table {
namespace {

TEST(TableTest, BloomFilterLookups) {
  Options opts = TestOptions();
  auto with = MustOpenInMemory(testing::BuildImage(opts, 2000), opts);
  opts.BloomFalsePositive = 0;
  auto without = MustOpenInMemory(testing::BuildImage(opts, 2000), opts);
  int ruled_out = 0;
  for (int i = 0; i < 2000; ++i) {
    uint32_t present = y::Hash(y::ParseKey(Key(i)));
    uint32_t absent = y::Hash(fmt::format("absent{}", i));
    EXPECT_FALSE(with->DoesNotHave(present));
    EXPECT_FALSE(without->DoesNotHave(present));
    EXPECT_FALSE(without->DoesNotHave(absent));
    ruled_out += with->DoesNotHave(absent);
  }
  EXPECT_GT(ruled_out, 1900);  // 1% target, about 3.6% with 4 probes
  EXPECT_EQ(without->BloomFilterSize(), 0);
  EXPECT_TRUE(with->DecrRef().ok());
  EXPECT_TRUE(without->DecrRef().ok());
}

}  // namespace
}  // namespace vallow::table

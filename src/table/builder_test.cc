#include "table/builder.h"

#include <flatbuffers/flatbuffers.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include "base/temp_dir_testutil.h"
#include "fb/flatbuffer_generated.h"
#include "pb/vallowpb4.pb.h"
#include "table/block_pool.h"
#include "table/table_testutil.h"
#include "y/checksum.h"
#include "y/coding.h"
#include "z/fault_injection_fs_testutil.h"

namespace vallow::table {
namespace {

using testing::Key;
using testing::TestOptions;

// The tail of a file image: data size, index bytes.
struct Tail {
  size_t data_size = 0;
  std::string index;  // a copy: FlatBuffers needs aligned bytes
};

Tail ReadTail(std::string_view img) {
  uint32_t c = y::GetBigEndian32(img.data() + img.size() - 4);
  uint32_t i = y::GetBigEndian32(img.data() + img.size() - 8 - c);
  Tail t;
  t.data_size = img.size() - 8 - c - i;
  t.index = std::string(img.substr(t.data_size, i));
  vallowpb4::Checksum chk;
  EXPECT_TRUE(chk.ParseFromArray(img.data() + img.size() - 4 - c, static_cast<int>(c)));
  EXPECT_EQ(chk.algo(), vallowpb4::Checksum::CRC32C);
  EXPECT_EQ(chk.sum(), y::Crc32c(t.index));
  return t;
}

y::ValueStruct V(std::string_view s) {
  y::ValueStruct v;
  v.Value = s;
  return v;
}

TEST(BuilderTest, FileLayoutAndIndex) {
  Options opts = TestOptions();
  opts.BlockSize = 256;
  std::string img = testing::BuildImage(opts, 500);
  Tail t = ReadTail(img);
  const fb::TableIndex* ix = fb::GetTableIndex(t.index.data());
  ASSERT_GT(ix->offsets()->size(), 10u);
  EXPECT_EQ(ix->key_count(), 500u);
  EXPECT_EQ(ix->max_version(), 1u);
  EXPECT_NE(ix->bloom_filter(), nullptr);
  uint32_t expect_off = 0;
  uint64_t uncompressed = 0;
  for (const fb::BlockOffset* bo : *ix->offsets()) {
    EXPECT_EQ(bo->offset(), expect_off);
    std::string_view blk(img.data() + bo->offset(), bo->len());
    // Trailer: checksum length, checksum over everything before it.
    uint32_t k = y::GetBigEndian32(blk.data() + blk.size() - 4);
    vallowpb4::Checksum chk;
    ASSERT_TRUE(chk.ParseFromArray(blk.data() + blk.size() - 4 - k, static_cast<int>(k)));
    std::string_view body = blk.substr(0, blk.size() - 4 - k);
    EXPECT_EQ(chk.sum(), y::Crc32c(body));
    // First entry: overlap 0, whole key, equal to the index's base key.
    uint16_t overlap, diff;
    std::memcpy(&overlap, blk.data(), 2);
    std::memcpy(&diff, blk.data() + 2, 2);
    EXPECT_EQ(overlap, 0);
    EXPECT_EQ(
        std::string_view(blk.data() + 4, diff),
        std::string_view(reinterpret_cast<const char*>(bo->key()->data()), bo->key()->size()));
    expect_off += bo->len();
    uncompressed += bo->len();
  }
  EXPECT_EQ(expect_off, t.data_size);
  EXPECT_EQ(ix->uncompressed_size(), uncompressed);
  // On-disk size: no value-log bytes, the blocks and the index itself.
  EXPECT_EQ(ix->on_disk_size(), t.data_size + t.index.size());
}

TEST(BuilderTest, PrefixCompressionOfVersions) {
  Builder b(TestOptions());
  b.Add(y::KeyWithTs("k1", 5), V("a"), 0);
  b.Add(y::KeyWithTs("k1", 4), V("b"), 0);
  std::string img = *b.Finish();
  // Second entry starts after the first: header 4 + key 10 + value 4
  // (meta, user meta, expiry varint, one byte).
  const char* e2 = img.data() + 4 + 10 + 4;
  uint16_t overlap, diff;
  std::memcpy(&overlap, e2, 2);
  std::memcpy(&diff, e2 + 2, 2);
  // "k1" + seven equal bytes of ~5 and ~4, then the last byte differs.
  EXPECT_EQ(overlap, 9);
  EXPECT_EQ(diff, 1);
}

TEST(BuilderTest, BlockBoundaries) {
  Options opts = TestOptions();
  opts.BlockSize = 100;
  Builder b(opts);
  std::string big(500, 'x');
  b.Add(Key(1), V(big), 0);  // larger than a block: a block of its own
  b.Add(Key(2), V("s"), 0);
  b.Add(Key(3), V("s"), 0);
  std::string img = *b.Finish();
  Tail tail = ReadTail(img);
  const fb::TableIndex* ix = fb::GetTableIndex(tail.index.data());
  ASSERT_EQ(ix->offsets()->size(), 2u);
  EXPECT_GT(ix->offsets()->Get(0)->len(), 500u);
  auto k = ix->offsets()->Get(1)->key();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(k->data()), k->size()), Key(2));
}

TEST(BuilderTest, NoFilterEmptyAndStaleAndCapacity) {
  Options opts = TestOptions();
  opts.BloomFalsePositive = 0;
  {
    std::string img = testing::BuildImage(opts, 10);
    Tail tail = ReadTail(img);
    EXPECT_EQ(fb::GetTableIndex(tail.index.data())->bloom_filter(), nullptr);
  }
  {
    Builder b(opts);
    EXPECT_TRUE(b.Empty());
    EXPECT_EQ(b.Done()->Size, 0);
  }
  {
    Builder b(opts);
    b.Add(Key(1, 0), V("v"), 7);  // version 0 and 7 value-log bytes
    b.AddStaleKey(Key(2, 0), V("vv"), 0);
    EXPECT_FALSE(b.Empty());
    std::string img = *b.Finish();
    Tail t = ReadTail(img);
    const fb::TableIndex* ix = fb::GetTableIndex(t.index.data());
    EXPECT_EQ(ix->max_version(), 0u);
    EXPECT_EQ(ix->stale_data_size(), Key(2, 0).size() + 2 + 8);
    EXPECT_EQ(ix->on_disk_size(), 7 + t.data_size + t.index.size());
  }
  {
    opts.TableSize = 4096;
    Builder b(opts);
    int n = 0;
    while (!b.ReachedCapacity()) b.Add(Key(n++), V(std::string(50, 'c')), 0);
    std::string img = *b.Finish();
    EXPECT_GT(n, 10);
    // The open block's entry bytes are not counted: the table may pass its
    // capacity by up to one block.
    EXPECT_LT(img.size(), 4096u + opts.BlockSize + 512);
  }
}

TEST(BuilderConcurrentTest, CompressedBuildsMatchPlainContent) {
  // Compression runs on worker threads; the blocks must stay in file order.
  testing::MapIndexCache index_cache;
  auto key = std::make_shared<vallowpb4::DataKey>();
  key->set_key_id(1);
  key->set_data(std::string(32, 'k'));
  struct Case {
    options::CompressionType c;
    bool encrypted;
  };
  for (const Case& cs : std::vector<Case>{{options::CompressionSnappy, false},
                                          {options::CompressionZstd, false},
                                          {options::CompressionNone, true},
                                          {options::CompressionZstd, true}}) {
    Options opts = TestOptions();
    opts.Compression = cs.c;
    opts.BlockSize = 512;
    if (cs.encrypted) {
      opts.DataKey = key;
      opts.IndexCache = &index_cache;
    }
    std::string img = testing::BuildImage(opts, 5000);
    // Without workers the adding thread compresses: the same image (IVs
    // are random, so only unencrypted images compare).
    Options inline_opts = opts;
    inline_opts.BlockWorkers = 0;
    std::string inline_img = testing::BuildImage(inline_opts, 5000);
    if (!cs.encrypted) {
      EXPECT_EQ(inline_img, img);
    }
    const uint64_t id = cs.encrypted ? 2 : 1;
    for (const std::string* image : {&img, &inline_img}) {
      auto t = Table::OpenInMemory(*image, image == &img ? id : id + 10, opts);
      ASSERT_TRUE(t.ok()) << t.status();
      if (cs.c != options::CompressionNone) {
        EXPECT_LT((*t)->Size(), static_cast<int64_t>((*t)->UncompressedSize()));
      }
      auto it = (*t)->NewIterator({});
      int i = 0;
      for (it->Rewind(); it->Valid(); it->Next(), ++i) {
        ASSERT_EQ(it->Key(), Key(i));
        ASSERT_EQ(it->Value().Value, testing::Val(i));
      }
      EXPECT_EQ(i, 5000);
      EXPECT_TRUE(it->Close().ok());
      EXPECT_TRUE((*t)->DecrRef().ok());
    }
  }
}

// A builder dropped without Done (a load given up half-way) stops its
// block workers cleanly, with blocks still queued for them.
TEST(BuilderConcurrentTest, DestroyedWithoutDoneStopsWorkers) {
  Options opts = TestOptions();
  opts.Compression = options::CompressionSnappy;
  opts.BlockSize = 256;
  opts.BlockWorkers = 4;
  for (int round = 0; round < 20; round++) {
    auto b = NewTableBuilder(opts);
    for (int i = 0; i < 2000; i++) b->Add(Key(i), V(testing::Val(i)), 0);
  }
}

std::string ReadFile(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Adds keys 0 .. n-1 as BuildImage does.
void AddKeys(Builder* b, int n) {
  for (int i = 0; i < n; ++i) {
    y::ValueStruct v;
    std::string val = testing::Val(i);
    v.Value = val;
    v.Meta = static_cast<uint8_t>(i % 3);
    b->Add(Key(i), v, 0);
  }
}

// Builders that share one pool (as a database's flushes and compactions
// do) give the bytes an inline build gives, block for block in file order,
// whether their batches go to the workers, to the adding thread when the
// queue is full, or all to the adding thread once the pool has stopped; a
// failing block fails only the build it belongs to.
TEST(BuilderConcurrentTest, SharedPoolKeepsEachBuildsOutput) {
  TempDir dir;
  struct Case {
    const char* name;
    int workers;
    size_t queue;
    bool stopped;
  };
  const std::vector<Case> cases = {
      {"roomy pool", 3, 16, false},
      {"queue of one: most batches inline", 1, 1, false},
      {"stopped pool", 2, 4, true},
  };
  Options base = TestOptions();
  base.Compression = options::CompressionSnappy;
  base.BlockSize = 256;
  base.TableSize = 1 << 20;
  const int n = 20000;
  Options inline_opts = base;
  inline_opts.BlockWorkers = 0;
  const std::string want = testing::BuildImage(inline_opts, n);
  uint64_t id = 1;
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    BlockPool pool(cs.workers, cs.queue);
    if (cs.stopped) pool.Stop();
    Options opts = base;
    opts.Pool = &pool;
    constexpr int kBuilds = 4;
    std::vector<std::string> images(kBuilds), files(kBuilds);
    std::vector<Status> failed(kBuilds);
    std::vector<std::string> fnames;
    for (int t = 0; t < kBuilds; ++t) fnames.push_back(NewFilename(id++, dir.path()));
    {
      std::vector<std::thread> threads;
      for (int t = 0; t < kBuilds; ++t) {
        threads.emplace_back([&, t] {
          // In memory, writing a file, and one whose blocks all fail.
          images[t] = testing::BuildImage(opts, n);
          Builder w(opts, fnames[t]);
          AddKeys(&w, n);
          Result<BuildData> bd = w.Done();
          if (bd.ok()) files[t] = ReadFile(fnames[t]);
          Options bad = opts;
          bad.Compression = static_cast<options::CompressionType>(9);
          Builder f(bad);
          AddKeys(&f, n);
          failed[t] = f.Finish().status();
        });
      }
      for (auto& th : threads) th.join();
    }
    for (int t = 0; t < kBuilds; ++t) {
      EXPECT_TRUE(images[t] == want) << "build " << t;
      EXPECT_TRUE(files[t] == want) << "file " << t;
      EXPECT_NE(failed[t].message().find("Unsupported compression type"), std::string::npos)
          << failed[t];
    }
  }
}

// A block the workers cannot compress or encrypt fails the build: the first
// error comes back from Finish()/Done() (and CreateTable), never the end of
// the process.
TEST(BuilderTest, WorkerFailureIsReturnedByFinish) {
  struct Case {
    const char* name;
    std::function<void(Options*)> set;
    std::string want;  // part of the error message
  };
  const std::vector<Case> cases = {
      {"cipher refuses the key",
       [](Options* o) {
         auto dk = std::make_shared<vallowpb4::DataKey>();
         dk->set_key_id(1);
         dk->set_data(std::string(5, 'k'));  // no AES key has 5 bytes
         o->DataKey = dk;
       },
       "Error while encrypting in Builder.encrypt err: crypto/aes: invalid key size 5"},
      {"unknown compression",
       [](Options* o) { o->Compression = static_cast<options::CompressionType>(9); },
       "Unsupported compression type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // With workers and without (the adding thread compresses).
    for (const auto& [via_done, workers] :
         std::vector<std::pair<bool, int>>{{false, -1}, {true, -1}, {false, 0}, {true, 0}}) {
      Options opts = TestOptions();
      opts.BlockSize = 128;  // many blocks, spread over the workers
      opts.BlockWorkers = workers;
      c.set(&opts);
      Builder b(opts);
      for (int i = 0; i < 2000; ++i) b.Add(Key(i), V("value"), 0);
      Status s = via_done ? b.Done().status() : b.Finish().status();
      ASSERT_FALSE(s.ok());
      EXPECT_NE(s.message().find(c.want), std::string::npos) << s;
    }
  }
}

// A builder that writes its file as it goes leaves the bytes an in-memory
// build of the same entries gives, in every block form, with the blocks
// handled by the workers (out of order) or by the adding thread.
TEST(BuilderWritingTest, FileMatchesInMemoryImage) {
  TempDir dir;
  testing::MapIndexCache index_cache;
  auto key = std::make_shared<vallowpb4::DataKey>();
  key->set_key_id(1);
  key->set_data(std::string(32, 'k'));
  struct Case {
    const char* name;
    options::CompressionType c;
    bool encrypted;
    int workers;
  };
  const std::vector<Case> cases = {
      {"plain", options::CompressionNone, false, -1},
      {"snappy", options::CompressionSnappy, false, -1},
      {"snappy inline", options::CompressionSnappy, false, 0},
      {"zstd", options::CompressionZstd, false, 3},
      {"encrypted", options::CompressionNone, true, -1},
      {"encrypted zstd inline", options::CompressionZstd, true, 0},
  };
  uint64_t id = 1;
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    Options opts = TestOptions();
    opts.Compression = cs.c;
    opts.BlockWorkers = cs.workers;
    opts.BlockSize = 512;
    if (cs.encrypted) {
      opts.DataKey = key;
      opts.IndexCache = &index_cache;
    }
    // A smaller table size makes smaller pieces: the file goes out in
    // about a dozen writes.
    opts.TableSize = 2 << 20;
    const int n = 30000;
    const std::string img = testing::BuildImage(opts, n);
    const std::string fname = NewFilename(id++, dir.path());
    Builder b(opts, fname);
    AddKeys(&b, n);
    auto t = CreateTable(fname, &b);
    ASSERT_TRUE(t.ok()) << t.status();
    const std::string file = ReadFile(fname);
    // IVs are random: an encrypted table compares by the sizes of its
    // blocks and index (the index checksum's varint may differ in length)
    // and by its entries.
    if (!cs.encrypted) {
      EXPECT_TRUE(file == img) << "file " << file.size() << " bytes, image " << img.size();
    }
    const Tail file_tail = ReadTail(file), img_tail = ReadTail(img);
    EXPECT_EQ(file_tail.data_size, img_tail.data_size);
    EXPECT_EQ(file_tail.index.size(), img_tail.index.size());
    auto it = (*t)->NewIterator({});
    int i = 0;
    for (it->Rewind(); it->Valid(); it->Next(), ++i) {
      ASSERT_EQ(it->Key(), Key(i));
      ASSERT_EQ(it->Value().Value, testing::Val(i));
    }
    EXPECT_EQ(i, n);
    EXPECT_TRUE(it->Close().ok());
    EXPECT_TRUE((*t)->DecrRef().ok());
  }
}

// Values of a block or more fill a block of their own; a writing build
// without transforms writes them from the caller's bytes. Its file must be
// the in-memory image byte for byte, and it must close its table at the
// same entry (ReachedCapacity) for every mix of large and small values,
// sizes right at the block size, and versions of one key. With compression
// or encryption the same entries must read back. Each value is overwritten
// after Add: a build that kept a view of it would write the wrong bytes.
TEST(BuilderWritingTest, LargeValuesMatchInMemoryImage) {
  TempDir dir;
  testing::MapIndexCache index_cache;
  auto key = std::make_shared<vallowpb4::DataKey>();
  key->set_key_id(1);
  key->set_data(std::string(32, 'k'));
  constexpr int kBlock = 1024;
  struct Entry {
    int key;
    uint64_t version;
    size_t size;
  };
  // Value sizes cycle through the pattern; a pattern entry 0 marks a
  // second version of the previous key.
  struct Case {
    const char* name;
    std::vector<size_t> sizes;
    options::CompressionType c = options::CompressionNone;
    bool encrypted = false;
  };
  const std::vector<Case> cases = {
      {"large only", {16 << 10}},
      {"around the block size", {kBlock - 1, kBlock, kBlock + 1, kBlock - 40, kBlock - 60}},
      {"large among small", {10, 20, 5000, 30, 3 * kBlock, 3 * kBlock, 7}},
      {"versions of large values", {2 * kBlock, 0, 0, 50, 0, 4 * kBlock}},
      {"large snappy", {10, 5000, 3 * kBlock, 0}, options::CompressionSnappy},
      {"large encrypted", {10, 5000, 3 * kBlock, 0}, options::CompressionNone, true},
  };
  uint64_t id = 100;
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    Options opts = TestOptions();
    opts.BlockSize = kBlock;
    opts.TableSize = 1 << 20;
    opts.Compression = cs.c;
    // Blocks handled on the adding thread: the size estimate, and so
    // ReachedCapacity, does not depend on the workers' timing.
    opts.BlockWorkers = 0;
    if (cs.encrypted) {
      opts.DataKey = key;
      opts.IndexCache = &index_cache;
    }
    std::vector<Entry> entries;
    for (int i = 0, k = 0; i < 600; i++) {
      const size_t sz = cs.sizes[i % cs.sizes.size()];
      if (sz == 0 && !entries.empty()) {
        Entry e = entries.back();
        e.version--;  // newer versions come first
        e.size = 2 * kBlock + static_cast<size_t>(i);
        entries.push_back(e);
      } else {
        entries.push_back({k++, 1000, sz == 0 ? 1 : sz});
      }
    }
    auto value = [](const Entry& e) {
      std::string v(e.size, '\0');
      for (size_t j = 0; j < v.size(); j++) v[j] = static_cast<char>(e.key * 31 + e.version + j);
      return v;
    };
    Builder mem(opts);
    const std::string fname = NewFilename(id++, dir.path());
    Builder file(opts, fname);
    std::vector<bool> memFull, fileFull;
    for (const Entry& e : entries) {
      std::string v = value(e);
      y::ValueStruct vs;
      vs.Value = v;
      vs.Meta = static_cast<uint8_t>(e.key % 3);
      vs.UserMeta = 7;
      vs.ExpiresAt = static_cast<uint64_t>(e.key) * 1000;
      const std::string k = Key(e.key, e.version);
      mem.Add(k, vs, 0);
      memFull.push_back(mem.ReachedCapacity());
      file.Add(k, vs, 0);
      fileFull.push_back(file.ReachedCapacity());
      std::fill(v.begin(), v.end(), 'x');
    }
    EXPECT_EQ(memFull, fileFull);
    auto img = mem.Finish();
    ASSERT_TRUE(img.ok()) << img.status();
    auto t = CreateTable(fname, &file);
    ASSERT_TRUE(t.ok()) << t.status();
    if (!cs.encrypted) {
      const std::string got = ReadFile(fname);
      EXPECT_TRUE(got == *img) << "file " << got.size() << " bytes, image " << img->size();
    }
    auto it = (*t)->NewIterator({});
    size_t i = 0;
    for (it->Rewind(); it->Valid() && i < entries.size(); it->Next(), ++i) {
      ASSERT_EQ(it->Key(), Key(entries[i].key, entries[i].version));
      ASSERT_EQ(it->Value().Value, value(entries[i])) << i;
      ASSERT_EQ(it->Value().ExpiresAt, static_cast<uint64_t>(entries[i].key) * 1000);
    }
    EXPECT_EQ(i, entries.size());
    EXPECT_FALSE(it->Valid());
    EXPECT_TRUE(it->Close().ok());
    EXPECT_TRUE((*t)->DecrRef().ok());
  }
}

// A writing build that does not end in a table leaves no file behind: not
// when it is dropped half-way (a compaction or load given up), not when a
// write or the final sync fails. One with no entry never makes a file.
TEST(BuilderWritingTest, UnfinishedBuildLeavesNoFile) {
  TempDir dir;
  struct Case {
    const char* name;
    z::FileOp fail;  // kOpen: no fault
    int skip;        // calls of that kind that still pass
    bool done;       // Done() is called (else the builder is dropped)
    int n;           // entries
    options::CompressionType c = options::CompressionNone;
  };
  // Uncompressed, every finished block is at once ready to go out: the
  // writes of a build do not depend on the workers' timing.
  const std::vector<Case> cases = {
      {"dropped after writing", z::FileOp::kOpen, 0, false, 3000},
      {"dropped with blocks at the workers", z::FileOp::kOpen, 0, false, 60000,
       options::CompressionSnappy},
      {"dropped before any write", z::FileOp::kOpen, 0, false, 10},
      {"first write fails", z::FileOp::kWrite, 0, true, 3000},
      {"a later write fails", z::FileOp::kWrite, 3, true, 3000},
      {"last write fails", z::FileOp::kWrite, 0, true, 10},
      {"sync fails", z::FileOp::kSync, 0, true, 3000},
      {"no entry", z::FileOp::kOpen, 0, true, 0},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    z::FaultInjectionFileSystem fs;
    const std::string fname = NewFilename(7, dir.path());
    if (cs.fail != z::FileOp::kOpen) fs.FailOn(cs.fail, fname, cs.skip);
    Options opts = TestOptions();
    opts.FS = &fs;
    opts.BlockSize = 512;
    opts.TableSize = 64 << 10;  // written in pieces of 4 KiB
    opts.Compression = cs.c;
    {
      Builder b(opts, fname);
      AddKeys(&b, cs.n);
      if (cs.done) {
        Result<BuildData> bd = b.Done();
        if (cs.n == 0) {
          ASSERT_TRUE(bd.ok()) << bd.status();
          EXPECT_EQ(bd->Size, 0);
        } else {
          ASSERT_FALSE(bd.ok());
          EXPECT_NE(bd.status().message().find(fname), std::string::npos) << bd.status();
        }
      }
      if (cs.fail != z::FileOp::kOpen) {
        EXPECT_EQ(fs.InjectedFaults(), 1);
      }
    }
    EXPECT_FALSE(std::filesystem::exists(fname));
  }

  // Finish() has no image to give for a writing build; CreateTable refuses
  // another name than the builder's.
  Options opts = TestOptions();
  Builder b(opts, NewFilename(8, dir.path()));
  AddKeys(&b, 10);
  EXPECT_TRUE(b.Finish().status().IsFailedPrecondition());
  Builder b2(opts, NewFilename(9, dir.path()));
  AddKeys(&b2, 10);
  EXPECT_TRUE(CreateTable(NewFilename(10, dir.path()), &b2).status().IsInvalidArgument());
  EXPECT_FALSE(std::filesystem::exists(NewFilename(9, dir.path())));
}

}  // namespace
}  // namespace vallow::table

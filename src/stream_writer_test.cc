#include "stream_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/temp_dir_testutil.h"
#include "db.h"
#include "item.h"
#include "iterator.h"
#include "level_handler.h"
#include "meta.h"
#include "txn.h"
#include "y/hex_dump.h"
#include "y/key.h"
#include "z/fault_injection_fs_testutil.h"

namespace vallow {
namespace {

namespace fs = std::filesystem;

// One record of a stream as a test writes it.
struct Rec {
  uint32_t stream = 0;
  std::string key;
  uint64_t version = 0;
  std::string value;
  uint8_t meta = 0;
  uint8_t userMeta = 0;
  uint64_t expiresAt = 0;
  bool done = false;  // a done marker: only `stream` counts
};

Rec Done(uint32_t stream) {
  Rec r;
  r.stream = stream;
  r.done = true;
  return r;
}

// The framed buffer of marshalled KV records a stream sends.
z::Buffer ToBuffer(const std::vector<Rec>& recs) {
  z::Buffer buf = z::Buffer::NewBuffer(1 << 10, "StreamWriterTest");
  for (const Rec& r : recs) {
    vallowpb4::KV kv;
    kv.set_stream_id(r.stream);
    if (r.done) {
      kv.set_stream_done(true);
    } else {
      kv.set_key(r.key);
      kv.set_value(r.value);
      kv.set_version(r.version);
      kv.set_expires_at(r.expiresAt);
      if (r.meta != 0) kv.set_meta(std::string(1, static_cast<char>(r.meta)));
      if (r.userMeta != 0) kv.set_user_meta(std::string(1, static_cast<char>(r.userMeta)));
    }
    std::string s = kv.SerializeAsString();
    buf.WriteSlice(s);
  }
  return buf;
}

// What a reader finds of one version.
struct Version {
  std::string key;
  uint64_t version;
  std::string value;
  uint8_t userMeta;
  uint64_t expiresAt;
  bool deleted;
  bool operator==(const Version&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Version& v) {
  return os << v.key << "@" << v.version << " len " << v.value.size() << " um " << int(v.userMeta)
            << " exp " << v.expiresAt << (v.deleted ? " deleted" : "");
}

// Every version of every key at read timestamp `readTs` (0: a normal
// read-only transaction), newest first within a key.
std::vector<Version> AllVersions(DB* db, uint64_t readTs = 0) {
  std::vector<Version> out;
  std::unique_ptr<Txn> txn =
      readTs == 0 ? db->NewTransaction(false) : db->NewTransactionAt(readTs, false);
  IteratorOptions io;
  io.AllVersions = true;
  io.PrefetchValues = false;
  auto it = txn->NewIterator(io);
  for (it->Rewind(); it->Valid(); it->Next()) {
    Item* item = it->Item();
    Version v{item->KeyCopy(),  item->Version(),   "",
              item->UserMeta(), item->ExpiresAt(), (item->meta() & bitDelete) != 0};
    if (!v.deleted) {
      Status s = item->ValueCopy(&v.value);
      EXPECT_TRUE(s.ok()) << s;
    }
    out.push_back(std::move(v));
  }
  EXPECT_TRUE(it->Close().ok());
  txn->Discard();
  return out;
}

constexpr int64_t kThreshold = 64;  // the tests' value threshold

class StreamWriterTest : public testing::Test {
 protected:
  // Small tables (32 x 1 KiB in the last of 7 levels) so that a load makes
  // many of them; values of 64 bytes and more go to the value log.
  Options Opts() const {
    return DefaultOptions(dir_.path())
        .WithValueThreshold(kThreshold)
        .WithBaseTableSize(1 << 10)
        .WithValueLogFileSize(1 << 20)
        .WithLogger(nullptr);
  }

  std::unique_ptr<DB> Open(const Options& o) {
    auto db = DB::Open(o);
    EXPECT_TRUE(db.ok()) << db.status();
    return db.ok() ? std::move(db).value() : nullptr;
  }

  // Every ".sst" file of the directory.
  std::vector<std::string> TableFiles() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_.path())) {
      if (e.path().extension() == ".sst") out.push_back(e.path().filename());
    }
    return out;
  }

  // A load cut after each of its sync points reopens empty or complete.
  void PowerLossDuringLoad(bool large);

  TempDir dir_;
};

// `streams` streams of `keysPerStream` keys with three versions each; the
// value of every key cycles through sizes around the value threshold.
// Returns the records in per-stream order and fills `expected` with what a
// reader must find.
std::vector<std::vector<Rec>> MakeStreams(int streams, int keysPerStream,
                                          std::vector<Version>* expected,
                                          const char* prefix = "s") {
  std::vector<std::vector<Rec>> out(streams);
  const size_t sizes[] = {0, 10, kThreshold - 1, kThreshold, 300};
  int n = 0;
  for (int s = 0; s < streams; s++) {
    for (int k = 0; k < keysPerStream; k++) {
      char key[32];
      snprintf(key, sizeof(key), "%s%02d-key%06d", prefix, s, k);
      for (uint64_t ver : {static_cast<uint64_t>(90 + k % 7), uint64_t{40}, uint64_t{4}}) {
        Rec r;
        r.stream = static_cast<uint32_t>(s + 1);
        r.key = key;
        r.version = ver;
        r.value = std::string(sizes[n % 5], static_cast<char>('a' + n % 26));
        n++;
        r.userMeta = static_cast<uint8_t>(n % 3);
        out[s].push_back(r);
        expected->push_back(Version{r.key, r.version, r.value, r.userMeta, 0, false});
      }
    }
  }
  return out;
}

// Cuts the streams into buffers of about `perBuffer` records that
// interleave all streams, each stream's records in order; the last buffer
// closes every stream.
std::vector<std::vector<Rec>> Interleave(const std::vector<std::vector<Rec>>& streams,
                                         size_t perBuffer) {
  std::vector<std::vector<Rec>> bufs;
  std::vector<size_t> pos(streams.size(), 0);
  for (bool more = true; more;) {
    more = false;
    std::vector<Rec> b;
    for (size_t s = 0; s < streams.size(); s++) {
      for (size_t i = 0; i < perBuffer / streams.size() + 1 && pos[s] < streams[s].size(); i++) {
        b.push_back(streams[s][pos[s]++]);
      }
      more = more || pos[s] < streams[s].size();
    }
    bufs.push_back(std::move(b));
  }
  for (size_t s = 0; s < streams.size(); s++) bufs.back().push_back(Done(streams[s][0].stream));
  return bufs;
}

Status Load(StreamWriter* sw, const std::vector<std::vector<Rec>>& bufs) {
  for (const auto& b : bufs) {
    z::Buffer buf = ToBuffer(b);
    Status s = sw->Write(buf);
    (void)buf.Release();
    if (!s.ok()) return s;
  }
  return sw->Flush();
}

// Many streams in parallel, in buffers that interleave them: every version
// lands in the last level, in sorted tables that share no user key, values
// at the threshold in the value log and below it inline; new transactions
// read everything, and so does a reopened database.
TEST_F(StreamWriterTest, ParallelStreamsFillTheLastLevel) {
  std::vector<Version> expected;
  const auto streams = MakeStreams(8, 300, &expected);
  uint64_t maxVersion = 0;
  for (const Version& v : expected) maxVersion = std::max(maxVersion, v.version);
  {
    auto db = Open(Opts());
    ASSERT_NE(db, nullptr);
    auto sw = db->NewStreamWriter();
    ASSERT_TRUE(sw->Prepare().ok());
    ASSERT_TRUE(Load(sw.get(), Interleave(streams, 200)).ok());
    sw.reset();

    auto tables = db->Tables();  // by id
    ASSERT_GT(tables.size(), 8u);
    std::sort(tables.begin(), tables.end(),
              [](const TableInfo& a, const TableInfo& b) { return a.Left < b.Left; });
    for (size_t i = 0; i < tables.size(); i++) {
      EXPECT_EQ(tables[i].Level, db->opt().MaxLevels - 1);
      if (i == 0) continue;
      // Sorted, disjoint, and no key's versions split across two tables.
      EXPECT_LT(y::ParseKey(tables[i - 1].Right), y::ParseKey(tables[i].Left)) << i;
    }
    EXPECT_TRUE(db->lc()->validate().ok());

    auto txn = db->NewTransaction(false);
    EXPECT_GE(txn->ReadTs(), maxVersion);
    txn->Discard();
    EXPECT_EQ(AllVersions(db.get()), expected);

    // The value-pointer bit: a value of exactly the threshold went to the
    // value log, one byte shorter stayed in the table.
    auto t = db->NewTransaction(false);
    IteratorOptions io;
    io.AllVersions = true;
    auto it = t->NewIterator(io);
    int atThreshold = 0, below = 0;
    for (it->Rewind(); it->Valid(); it->Next()) {
      Item* item = it->Item();
      std::string v;
      ASSERT_TRUE(item->ValueCopy(&v).ok());
      const int64_t size = static_cast<int64_t>(v.size());
      const bool inVlog = (item->meta() & bitValuePointer) != 0;
      if (size == kThreshold) {
        EXPECT_TRUE(inVlog);
        atThreshold++;
      }
      if (size == kThreshold - 1) {
        EXPECT_FALSE(inVlog);
        below++;
      }
    }
    EXPECT_TRUE(it->Close().ok());
    t->Discard();
    EXPECT_GT(atThreshold, 0);
    EXPECT_GT(below, 0);

    // Writes resume after the load, above its versions.
    ASSERT_TRUE(db->Update([](Txn* txn) { return txn->Set("zz-after", "v"); }).ok());
    ASSERT_TRUE(db->Close().ok());
  }
  auto db = Open(Opts());
  ASSERT_NE(db, nullptr);
  auto got = AllVersions(db.get());
  ASSERT_EQ(got.size(), expected.size() + 1);
  EXPECT_EQ(got.back().key, "zz-after");
  EXPECT_GT(got.back().version, maxVersion);
  got.pop_back();
  EXPECT_EQ(got, expected);
}

// Options under which every value stays in the tables, uncompressed, in
// blocks of 4 KiB: values of a block and more fill blocks of their own.
Options LargeValueOpts(const Options& o) {
  return o.WithValueThreshold(1 << 20).WithBlockSize(4 << 10).WithCompression(
      options::CompressionNone);
}

// `streams` streams of `keysPerStream` keys with two versions each, values
// from 10 bytes to 20 KiB (most of them 1 KiB or more).
std::vector<std::vector<Rec>> MakeLargeStreams(int streams, int keysPerStream,
                                               std::vector<Version>* expected) {
  const size_t sizes[] = {10, 1023, 1024, 4096, 20000, 100, 4095, 9000};
  std::vector<std::vector<Rec>> out(streams);
  int n = 0;
  for (int st = 0; st < streams; st++) {
    for (int k = 0; k < keysPerStream; k++) {
      char key[32];
      snprintf(key, sizeof(key), "s%d-key%05d", st, k);
      for (uint64_t ver : {uint64_t{9}, uint64_t{3}}) {
        Rec r;
        r.stream = static_cast<uint32_t>(st + 1);
        r.key = key;
        r.version = ver;
        r.value = std::string(sizes[n % 8], static_cast<char>('a' + n % 26));
        r.value[0] = static_cast<char>(n);
        r.userMeta = static_cast<uint8_t>(n % 4);
        n++;
        out[st].push_back(r);
        expected->push_back(Version{r.key, r.version, r.value, r.userMeta, 0, false});
      }
    }
  }
  return out;
}

// Large inline values are read from the caller's buffer rather than
// copied, so Write must not return while a stream task still reads it: on
// success (every buffer is overwritten and freed right after its Write, and
// the load must read back as sent, in tables that hold values of a block and
// more) and on an error met part-way through the sends (under ASan a read
// of the freed buffer would show).
TEST_F(StreamWriterTest, LargeInlineValuesAreTakenBeforeWriteReturns) {
  const Options o = LargeValueOpts(Opts());
  std::vector<Version> expected;
  const auto streams = MakeLargeStreams(3, 120, &expected);
  {
    auto db = Open(o);
    ASSERT_NE(db, nullptr);
    auto sw = db->NewStreamWriter();
    ASSERT_TRUE(sw->Prepare().ok());
    for (const auto& b : Interleave(streams, 50)) {
      z::Buffer buf = ToBuffer(b);
      ASSERT_TRUE(sw->Write(buf).ok());
      std::span<char> bytes = buf.Bytes();
      std::fill(bytes.begin(), bytes.end(), 'X');
      ASSERT_TRUE(buf.Release().ok());
    }
    ASSERT_TRUE(sw->Flush().ok());
    sw.reset();
    EXPECT_EQ(AllVersions(db.get()), expected);
    ASSERT_TRUE(db->Close().ok());
  }
  {
    auto db = Open(o);
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(AllVersions(db.get()), expected);
    ASSERT_TRUE(db->Close().ok());
  }

  // Stream 2's keys come out of order in the first buffer; its task finds
  // that while the first Write waits for it. In the second, stream 1's
  // batch is queued before stream 2's send reports that error.
  auto db = Open(o);
  ASSERT_NE(db, nullptr);
  auto sw = db->NewStreamWriter();
  ASSERT_TRUE(sw->Prepare().ok());
  auto large = [](uint32_t stream, std::string key) {
    Rec r;
    r.stream = stream;
    r.key = std::move(key);
    r.version = 1;
    r.value = std::string(8000, 'v');
    return r;
  };
  {
    z::Buffer buf = ToBuffer({large(1, "a1"), large(2, "b2"), large(2, "b1")});
    EXPECT_TRUE(sw->Write(buf).ok());
    ASSERT_TRUE(buf.Release().ok());
  }
  {
    z::Buffer buf = ToBuffer({large(1, "a2"), large(1, "a3"), large(2, "b3")});
    Status s = sw->Write(buf);
    EXPECT_NE(s.message().find("keys not in sorted order"), std::string::npos) << s;
    ASSERT_TRUE(buf.Release().ok());
  }
  sw->Cancel();
  sw.reset();
  EXPECT_TRUE(AllVersions(db.get()).empty());
  ASSERT_TRUE(db->Close().ok());
}

// Caller errors, each in a fresh database: the call that reports it, and
// that the database is empty and writable once the load is cancelled.
TEST_F(StreamWriterTest, CallerErrors) {
  auto rec = [](uint32_t stream, std::string key, uint64_t version) {
    Rec r;
    r.stream = stream;
    r.key = std::move(key);
    r.version = version;
    r.value = "v";
    return r;
  };
  struct Case {
    std::string name;
    std::vector<std::vector<Rec>> writes;
    // The first failing call's message begins with this; empty: none fails.
    std::string error;
    // Write calls that succeed before it (writes.size(): Flush fails).
    size_t failsAt;
  };
  const std::vector<Case> cases = {
      {"done marker of a stream never written", {{rec(1, "a", 1), Done(1)}, {Done(7)}}, "", 0},
      {"data after the done marker, same buffer",
       {{rec(1, "a", 1), Done(1), rec(1, "b", 1)}},
       "write performed on closed stream: 1",
       0},
      {"data after the done marker, later buffer",
       {{rec(2, "a", 1), Done(2)}, {rec(2, "b", 1)}},
       "write performed on closed stream: 2",
       1},
      {"a second done marker",
       {{rec(3, "a", 1), Done(3)}, {Done(3)}},
       "write performed on closed stream: 3",
       1},
      {"user keys descending", {{rec(1, "b", 1), rec(1, "a", 1)}}, "keys not in sorted order", 1},
      {"versions ascending", {{rec(1, "a", 1), rec(1, "a", 2)}}, "keys not in sorted order", 1},
      {"the same version twice", {{rec(1, "a", 5), rec(1, "a", 5)}}, "keys not in sorted order", 1},
      {"two streams overlap",
       {{rec(1, "a", 1), rec(2, "b", 1), rec(1, "c", 1), Done(1), Done(2)}},
       "streams 1 and 2 overlap",
       1},
      {"out of order across buffers, stream closed",
       {{rec(1, "b", 1)}, {rec(1, "a", 1), Done(1)}},
       "keys not in sorted order",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto db = Open(Opts().WithDir(dir.path()).WithValueDir(dir.path()));
    ASSERT_NE(db, nullptr);
    auto sw = db->NewStreamWriter();
    ASSERT_TRUE(sw->Prepare().ok());
    Status err;
    size_t okCalls = 0;
    for (const auto& b : c.writes) {
      z::Buffer buf = ToBuffer(b);
      err = sw->Write(buf);
      (void)buf.Release();
      if (!err.ok()) break;
      okCalls++;
    }
    if (err.ok()) err = sw->Flush();
    if (c.error.empty()) {
      EXPECT_TRUE(err.ok()) << err;
      continue;
    }
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(err.message().rfind(c.error, 0), 0u) << err;
    EXPECT_EQ(okCalls, c.failsAt) << err;
    sw->Cancel();
    EXPECT_TRUE(db->Tables().empty());
    EXPECT_TRUE(db->Update([](Txn* txn) { return txn->Set("after", "v"); }).ok());
  }
}

// The sorted-order message shows both keys as hex dumps.
TEST_F(StreamWriterTest, UnsortedKeysShowBothKeys) {
  auto db = Open(Opts());
  ASSERT_NE(db, nullptr);
  auto sw = db->NewStreamWriter();
  ASSERT_TRUE(sw->Prepare().ok());
  Rec b{1, "bb", 1, "v"}, a{1, "aa", 1, "v"};
  z::Buffer buf = ToBuffer({b, a, Done(1)});
  Status s = sw->Write(buf);
  (void)buf.Release();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.message(),
            "keys not in sorted order (last key: " + y::HexDump(y::KeyWithTs("bb", 1)) +
                ", key: " + y::HexDump(y::KeyWithTs("aa", 1)) + ")");
}

// Records are decoded as messages are: a record that is not one is refused
// with nothing loaded; unknown fields are skipped and a field given twice
// keeps its last value.
TEST_F(StreamWriterTest, MalformedRecords) {
  auto db = Open(Opts());
  ASSERT_NE(db, nullptr);
  struct Case {
    const char* name;
    std::string record;
  };
  const std::vector<Case> bad = {
      {"truncated varint", std::string("\x20\x80", 2)},
      {"length past the end", std::string("\x0a\x05"
                                          "ab",
                                          4)},
      {"field number 0", std::string("\x00\x01", 2)},
      {"group wire type", std::string("\x0b\x0c", 2)},
      {"truncated fixed64", std::string("\x39\x01\x02", 3)},
  };
  for (const Case& c : bad) {
    SCOPED_TRACE(c.name);
    auto sw = db->NewStreamWriter();
    ASSERT_TRUE(sw->Prepare().ok());
    z::Buffer buf = z::Buffer::NewBuffer(64, "MalformedRecords");
    buf.WriteSlice(c.record);
    Status s = sw->Write(buf);
    (void)buf.Release();
    EXPECT_EQ(s.message(), "while parsing a KV record of a stream: malformed record") << s;
    sw->Cancel();
    EXPECT_TRUE(db->Tables().empty());
  }

  // key "k", then value "x", an unknown fixed32 field 20, version 7, the
  // value again as "yy", stream 2.
  const std::string odd("\x0a\x01k\x12\x01x\xa5\x01\x01\x02\x03\x04\x20\x07\x12\x02yy\x50\x02", 20);
  auto sw = db->NewStreamWriter();
  ASSERT_TRUE(sw->Prepare().ok());
  z::Buffer buf = ToBuffer({Done(2)});
  z::Buffer data = z::Buffer::NewBuffer(64, "MalformedRecords");
  data.WriteSlice(odd);
  ASSERT_TRUE(sw->Write(data).ok());
  (void)data.Release();
  ASSERT_TRUE(sw->Write(buf).ok());
  (void)buf.Release();
  ASSERT_TRUE(sw->Flush().ok());
  EXPECT_EQ(AllVersions(db.get()), (std::vector<Version>{{"k", 7, "yy", 0, 0, false}}));
}

// Prepare drops what the database held (tables, memtable, value log): after
// the load only the loaded versions are there, also after a reopen. A
// read-only database refuses the drop.
TEST_F(StreamWriterTest, PrepareDropsExistingData) {
  std::vector<Version> expected;
  const auto streams = MakeStreams(2, 100, &expected);
  auto write = [](DB* db, const std::string& prefix) {
    return db->Update([&](Txn* txn) -> Status {
      for (int i = 0; i < 50; i++) {
        VALLOW_RETURN_IF_ERROR(txn->Set(prefix + std::to_string(i), std::string(i * 4, 'x')));
      }
      return Status();
    });
  };
  {
    auto db = Open(Opts());
    ASSERT_NE(db, nullptr);
    ASSERT_TRUE(write(db.get(), "s00-key000050-old").ok());
    ASSERT_TRUE(db->Close().ok());  // into a table
  }
  {
    auto db = Open(Opts());
    ASSERT_NE(db, nullptr);
    ASSERT_FALSE(db->Tables().empty());
    ASSERT_TRUE(write(db.get(), "zz-memtable").ok());
    auto sw = db->NewStreamWriter();
    ASSERT_TRUE(sw->Prepare().ok());
    ASSERT_TRUE(Load(sw.get(), Interleave(streams, 50)).ok());
    sw.reset();
    EXPECT_EQ(AllVersions(db.get()), expected);
    ASSERT_TRUE(db->Close().ok());
  }
  {
    auto db = Open(Opts());
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(AllVersions(db.get()), expected);
  }
  auto ro = Open(Opts().WithReadOnly(true));
  ASSERT_NE(ro, nullptr);
  auto sw = ro->NewStreamWriter();
  Status s = sw->Prepare();
  EXPECT_TRUE(s.Is(ErrDropReadOnly)) << s;
  EXPECT_EQ(AllVersions(ro.get()), expected);
}

// The levels that hold tables, ascending, each with its table count.
std::map<int, int> TablesPerLevel(DB* db) {
  std::map<int, int> out;
  for (const TableInfo& t : db->Tables()) out[t.Level]++;
  return out;
}

// Writes `n` keys "<prefix>NNN" (a few of them large) and closes the
// database, so that they sit in a level-0 table.
void SeedLevel0(const Options& o, const std::string& prefix, int n) {
  auto db = DB::Open(o);
  ASSERT_TRUE(db.ok()) << db.status();
  ASSERT_TRUE((*db)
                  ->Update([&](Txn* txn) -> Status {
                    for (int i = 0; i < n; i++) {
                      char key[32];
                      snprintf(key, sizeof(key), "%s%03d", prefix.c_str(), i);
                      VALLOW_RETURN_IF_ERROR(txn->Set(key, std::string(i % 3 == 0 ? 200 : 8, 'o')));
                    }
                    return Status();
                  })
                  .ok());
  ASSERT_TRUE((*db)->Close().ok());
}

// Loads on top of existing data: data only in level 0 is flattened into
// the last level and the load goes one level above it; each further load
// goes one level higher still; an empty database loads into the last
// level. Old and new data read back together, also after a reopen, and
// writes resume.
TEST_F(StreamWriterTest, PrepareIncrementalLoadsAboveExistingData) {
  const int last = Opts().MaxLevels - 1;
  {
    // An empty database behaves as after Prepare.
    TempDir empty;
    auto db = Open(Opts().WithDir(empty.path()).WithValueDir(empty.path()));
    ASSERT_NE(db, nullptr);
    std::vector<Version> expected;
    auto sw = db->NewStreamWriter();
    ASSERT_TRUE(sw->PrepareIncremental().ok());
    ASSERT_TRUE(Load(sw.get(), Interleave(MakeStreams(2, 100, &expected), 50)).ok());
    EXPECT_EQ(TablesPerLevel(db.get()).begin()->first, last);
    EXPECT_EQ(TablesPerLevel(db.get()).size(), 1u);
    EXPECT_EQ(AllVersions(db.get()), expected);
  }

  SeedLevel0(Opts(), "a-old", 60);
  std::vector<Version> expected;
  {
    auto db = Open(Opts());
    ASSERT_NE(db, nullptr);
    ASSERT_EQ(TablesPerLevel(db.get()), (std::map<int, int>{{0, 1}}));
    expected = AllVersions(db.get());
    ASSERT_EQ(expected.size(), 60u);
    // Each load's keys sort after the previous ones; loads 2 and 3 go one
    // level higher each.
    const char* prefixes[] = {"b", "c", "d"};
    for (int load = 0; load < 3; load++) {
      SCOPED_TRACE(testing::Message() << "load " << load);
      auto sw = db->NewStreamWriter();
      ASSERT_TRUE(sw->PrepareIncremental().ok());
      ASSERT_TRUE(
          Load(sw.get(), Interleave(MakeStreams(3, 150, &expected, prefixes[load]), 100)).ok());
      sw.reset();
      std::map<int, int> levels = TablesPerLevel(db.get());
      ASSERT_EQ(levels.size(), static_cast<size_t>(load + 2));
      EXPECT_EQ(levels.begin()->first, last - 1 - load);
      EXPECT_EQ(levels.rbegin()->first, last);
      EXPECT_TRUE(db->lc()->validate().ok());
      EXPECT_EQ(AllVersions(db.get()), expected);
    }
    ASSERT_TRUE(db->Update([](Txn* txn) { return txn->Set("zz-after", "v"); }).ok());
    ASSERT_TRUE(db->Close().ok());
  }
  auto db = Open(Opts());
  ASSERT_NE(db, nullptr);
  auto got = AllVersions(db.get());
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back().key, "zz-after");
  got.pop_back();
  EXPECT_EQ(got, expected);
}

// PrepareIncremental's refusals: each leaves the data as it was and the
// database writable.
TEST_F(StreamWriterTest, PrepareIncrementalErrors) {
  SeedLevel0(Opts(), "a-old", 20);
  auto db = Open(Opts());
  ASSERT_NE(db, nullptr);
  const std::vector<Version> before = AllVersions(db.get());
  ASSERT_EQ(before.size(), 20u);

  // Entries in the memtable would land above the load at their flush.
  ASSERT_TRUE(db->Update([](Txn* txn) { return txn->Set("m-memtable", "v"); }).ok());
  {
    auto sw = db->NewStreamWriter();
    Status s = sw->PrepareIncremental();
    EXPECT_EQ(s.message(), "Unable to do incremental writes because MemTable has data") << s;
    EXPECT_EQ(AllVersions(db.get()).size(), before.size() + 1);
    EXPECT_TRUE(db->Update([](Txn* txn) { return txn->Set("m-memtable2", "v"); }).ok());
  }
  ASSERT_TRUE(db->Close().ok());

  db = Open(Opts());
  ASSERT_NE(db, nullptr);
  {
    auto sw = db->NewStreamWriter();
    ASSERT_TRUE(sw->PrepareIncremental().ok());
    // A second preparation, a second loader, a flatten: all refused while
    // the load runs.
    EXPECT_EQ(sw->PrepareIncremental().message(), "StreamWriter: already prepared");
    EXPECT_EQ(sw->Prepare().message(), "StreamWriter: already prepared");
    auto other = db->NewStreamWriter();
    EXPECT_TRUE(other->PrepareIncremental().Is(ErrBlockedWrites));
    EXPECT_TRUE(db->Flatten(2).Is(ErrBlockedWrites));
    sw->Cancel();
  }
  EXPECT_EQ(AllVersions(db.get()).size(), before.size() + 2);
  EXPECT_TRUE(db->Update([](Txn* txn) { return txn->Set("m-after", "v"); }).ok());
  ASSERT_TRUE(db->Close().ok());

  auto ro = Open(Opts().WithReadOnly(true));
  ASSERT_NE(ro, nullptr);
  auto sw = ro->NewStreamWriter();
  EXPECT_TRUE(sw->PrepareIncremental().Is(ErrDropReadOnly));
  EXPECT_EQ(AllVersions(ro.get()).size(), before.size() + 3);
}

// Power lost at every sync point of an incremental load, its flatten
// included: the database reopens with its old data alone or with the old
// data and the whole load.
TEST_F(StreamWriterTest, PowerLossDuringIncrementalLoadKeepsOldData) {
  std::vector<Version> loaded;
  const auto bufs = Interleave(MakeStreams(3, 150, &loaded), 150);
  auto options = [](const std::string& dir, z::FileSystem* fs) {
    Options o = DefaultOptions(dir)
                    .WithValueThreshold(kThreshold)
                    .WithBaseTableSize(1 << 10)
                    .WithValueLogFileSize(1 << 20)
                    .WithLogger(nullptr);
    o.FS = fs;
    return o;
  };
  // Loads over a fresh seed in `dir`, power cut after `cut` sync points
  // (-1: never); returns the number of sync points passed.
  auto run = [&](const std::string& dir, int cut) {
    SeedLevel0(options(dir, nullptr), "a-old", 40);
    z::FaultInjectionFileSystem ffs(nullptr, true);
    int points = 0;
    {
      auto db = Open(options(dir, &ffs));
      EXPECT_NE(db, nullptr);
      if (db == nullptr) return 0;
      ffs.ResetCounts();
      if (cut >= 0) ffs.CutAfterSyncPoints(cut);
      auto sw = db->NewStreamWriter();
      Status s = sw->PrepareIncremental();
      if (s.ok()) s = Load(sw.get(), bufs);
      if (cut < 0) {
        EXPECT_TRUE(s.ok()) << s;
      }
      sw.reset();
      points = static_cast<int>(ffs.SyncPoints().size());
      (void)db->Close();
    }
    ffs.SetFailAllWrites(false);
    EXPECT_TRUE(ffs.DropUnsyncedData().ok());
    return points;
  };
  std::vector<Version> old, all;
  int points = 0;
  {
    TempDir dir;
    points = run(dir.path(), -1);
    auto db = Open(options(dir.path(), nullptr));
    ASSERT_NE(db, nullptr);
    all = AllVersions(db.get());
    old.assign(all.begin(), all.begin() + 40);
    ASSERT_EQ(std::vector<Version>(all.begin() + 40, all.end()), loaded);
  }
  ASSERT_GT(points, 3);
  int onlyOld = 0, complete = 0;
  for (int cut = 0; cut <= points; cut++) {
    SCOPED_TRACE(testing::Message() << "cut after sync point " << cut << " of " << points);
    TempDir dir;
    run(dir.path(), cut);
    auto db = Open(options(dir.path(), nullptr));
    ASSERT_NE(db, nullptr);
    const auto got = AllVersions(db.get());
    if (got.size() == old.size()) {
      EXPECT_EQ(got, old);
      onlyOld++;
    } else {
      EXPECT_EQ(got, all);
      complete++;
    }
    EXPECT_TRUE(db->lc()->validate().ok());
  }
  EXPECT_GT(onlyOld, 0);
  EXPECT_GT(complete, 0);
}

// Cancel after tables were written: none is left on disk or in the levels,
// and the database takes writes and reopens empty.
TEST_F(StreamWriterTest, CancelLeavesNothing) {
  std::vector<Version> expected;
  const auto streams = MakeStreams(3, 300, &expected);
  {
    auto db = Open(Opts());
    ASSERT_NE(db, nullptr);
    auto sw = db->NewStreamWriter();
    ASSERT_TRUE(sw->Prepare().ok());
    for (const auto& b : Interleave(streams, 300)) {
      z::Buffer buf = ToBuffer(b);
      ASSERT_TRUE(sw->Write(buf).ok());
      (void)buf.Release();
    }
    // The closed streams' tables are written by tasks of their own.
    for (int i = 0; i < 1000 && TableFiles().empty(); i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(TableFiles().empty());
    sw->Cancel();
    EXPECT_TRUE(TableFiles().empty());
    EXPECT_TRUE(db->Tables().empty());
    ASSERT_TRUE(db->Update([](Txn* txn) { return txn->Set("k", "v"); }).ok());
    ASSERT_TRUE(db->Close().ok());
  }
  auto db = Open(Opts());
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(AllVersions(db.get()).size(), 1u);
}

// Power lost at every sync point of a load: the database reopens either
// empty or with the whole load, never with a part of it.
TEST_F(StreamWriterTest, PowerLossDuringLoadKeepsAllOrNothing) {
  // Small values, some in the value log; and large ones kept in the
  // tables, which go out from the caller's buffer in blocks of their own.
  for (const bool large : {false, true}) {
    SCOPED_TRACE(large ? "large inline values" : "small values");
    PowerLossDuringLoad(large);
  }
}

void StreamWriterTest::PowerLossDuringLoad(bool large) {
  std::vector<Version> expected;
  const auto streams = large ? MakeLargeStreams(2, 6, &expected) : MakeStreams(3, 200, &expected);
  const auto bufs = Interleave(streams, 150);
  auto options = [large](const std::string& dir, z::FileSystem* fs) {
    Options o = DefaultOptions(dir)
                    .WithValueThreshold(kThreshold)
                    .WithBaseTableSize(1 << 10)
                    .WithValueLogFileSize(1 << 20)
                    .WithLogger(nullptr);
    if (large) o = LargeValueOpts(o);
    o.FS = fs;
    return o;
  };
  // A full run counts the sync points from Prepare on.
  int points = 0;
  {
    TempDir dir;
    z::FaultInjectionFileSystem ffs(nullptr, true);
    auto db = Open(options(dir.path(), &ffs));
    ASSERT_NE(db, nullptr);
    ffs.ResetCounts();
    auto sw = db->NewStreamWriter();
    ASSERT_TRUE(sw->Prepare().ok());
    ASSERT_TRUE(Load(sw.get(), bufs).ok());
    points = static_cast<int>(ffs.SyncPoints().size());
  }
  ASSERT_GT(points, 3);
  int empty = 0, complete = 0;
  // The small load tries every cut; the large one (whose tables are what
  // differs) every other, to keep the test short.
  const int stride = large ? 2 : 1;
  for (int cut = 0; cut <= points; cut += stride) {
    TempDir dir;
    z::FaultInjectionFileSystem ffs(nullptr, true);
    {
      auto db = Open(options(dir.path(), &ffs));
      ASSERT_NE(db, nullptr);
      ffs.ResetCounts();
      ffs.CutAfterSyncPoints(cut);
      auto sw = db->NewStreamWriter();
      Status s = sw->Prepare();
      if (s.ok()) s = Load(sw.get(), bufs);
      sw.reset();
      (void)db->Close();
    }
    ffs.SetFailAllWrites(false);
    ASSERT_TRUE(ffs.DropUnsyncedData().ok());
    SCOPED_TRACE(testing::Message() << "cut after sync point " << cut << " of " << points);
    auto db = Open(options(dir.path(), nullptr));
    ASSERT_NE(db, nullptr);
    const auto got = AllVersions(db.get());
    if (got.empty()) {
      empty++;
    } else {
      EXPECT_EQ(got, expected);
      complete++;
    }
  }
  EXPECT_GT(empty, 0);
  EXPECT_GT(complete, 0);
}

// A database with every kind of entry (several versions, deletes, expired
// and live expiries, user meta, discard-earlier-versions, large values),
// read as a stream reads it and loaded into a managed database with other
// options (ZSTD instead of Snappy, encryption on, another value threshold):
// the copy holds the same versions, compressed and encrypted.
TEST_F(StreamWriterTest, CopyIntoOtherOptionsKeepsEveryVersion) {
  const std::string marker = "plain-marker-";
  Options srcOpts = Opts().WithCompression(options::CompressionSnappy);
  auto src = Open(srcOpts);
  ASSERT_NE(src, nullptr);
  for (int round = 0; round < 3; round++) {
    ASSERT_TRUE(src->Update([&](Txn* txn) -> Status {
                     for (int k = 0; k < 400; k++) {
                       char key[16];
                       snprintf(key, sizeof(key), "k%04d", k);
                       if (round == 2 && k % 11 == 0) {
                         VALLOW_RETURN_IF_ERROR(txn->Delete(key));
                         continue;
                       }
                       std::string v = marker + std::to_string(round * 1000 + k);
                       if (k % 5 == 0) v.append(500, 'L');  // to the value log
                       Entry e = NewEntry(key, v);
                       if (k % 3 == 0) e.WithMeta(static_cast<uint8_t>(round + 1));
                       if (k % 13 == 0) e.ExpiresAt = 1;               // long expired
                       if (k % 17 == 0) e.ExpiresAt = 4102444800;      // 2100-01-01
                       if (round == 1 && k % 7 == 0) e.WithDiscard();  // hides round 0
                       VALLOW_RETURN_IF_ERROR(txn->SetEntry(std::move(e)));
                     }
                     return Status();
                   })
                    .ok());
  }

  // What a stream sends: per key its newest versions down to the first
  // deleted or expired one (excluded), stopping after a version that
  // discards the earlier ones; four streams over contiguous key ranges.
  std::vector<std::vector<Rec>> streams(4);
  std::vector<Version> sent;
  {
    auto txn = src->NewTransaction(false);
    IteratorOptions io;
    io.AllVersions = true;
    auto it = txn->NewIterator(io);
    std::string last;
    bool skipRest = false;
    int keyIndex = -1;
    for (it->Rewind(); it->Valid(); it->Next()) {
      Item* item = it->Item();
      if (item->KeyCopy() != last) {
        last = item->KeyCopy();
        skipRest = false;
        keyIndex++;
      }
      if (skipRest) continue;
      if (item->IsDeletedOrExpired()) {
        skipRest = true;
        continue;
      }
      Rec r;
      r.stream = static_cast<uint32_t>(keyIndex / 100 + 1);
      r.key = last;
      r.version = item->Version();
      ASSERT_TRUE(item->ValueCopy(&r.value).ok());
      r.userMeta = item->UserMeta();
      r.expiresAt = item->ExpiresAt();
      streams[r.stream - 1].push_back(r);
      sent.push_back(Version{r.key, r.version, r.value, r.userMeta, r.expiresAt, false});
      if (item->DiscardEarlierVersions()) skipRest = true;
    }
    ASSERT_TRUE(it->Close().ok());
    txn->Discard();
  }
  ASSERT_GT(sent.size(), 700u);

  TempDir outDir;
  Options outOpts = Opts()
                        .WithDir(outDir.path())
                        .WithValueDir(outDir.path())
                        .WithValueThreshold(256)
                        .WithCompression(options::CompressionZstd)
                        .WithEncryptionKey(std::string(32, 'K'))
                        .WithIndexCacheSize(1 << 20);
  {
    auto out = DB::OpenManaged(outOpts);
    ASSERT_TRUE(out.ok()) << out.status();
    auto sw = (*out)->NewStreamWriter();
    ASSERT_TRUE(sw->Prepare().ok());
    ASSERT_TRUE(Load(sw.get(), Interleave(streams, 100)).ok());
    sw.reset();
    const uint64_t all = std::numeric_limits<uint64_t>::max();
    EXPECT_EQ(AllVersions(out->get(), all), sent);
    LevelHandler* last = (*out)->lc()->level((*out)->opt().MaxLevels - 1);
    ASSERT_GT(last->numTables(), 0);
    {
      ReaderLock l(&last->mu());
      for (const auto& t : last->tablesLocked()) {
        EXPECT_EQ(t->CompressionType(), options::CompressionZstd);
        EXPECT_NE(t->KeyID(), 0u);
      }
    }
    ASSERT_TRUE((*out)->Close().ok());
  }
  // No value, inline or in the value log, is readable in the files.
  for (const auto& e : fs::directory_iterator(outDir.path())) {
    std::ifstream f(e.path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes.find(marker), std::string::npos) << e.path();
  }
  auto out = DB::OpenManaged(outOpts);
  ASSERT_TRUE(out.ok()) << out.status();
  EXPECT_EQ(AllVersions(out->get(), std::numeric_limits<uint64_t>::max()), sent);
}

}  // namespace
}  // namespace vallow

#include "value_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "base/temp_dir_testutil.h"
#include "meta.h"
#include "y/error.h"
#include "y/key.h"
#include "z/fault_injection_fs_testutil.h"

namespace vallow {
namespace {

namespace fs = std::filesystem;

// Stands in for the write path: builds requests, hands them to the value
// log, keeps the pointers it filled in.
class ValueLogTest : public ::testing::Test {
 protected:
  Options Opt() {
    Options o = DefaultOptions(dir_.path());
    o.Logger = nullptr;
    o.ValueThreshold = 32;
    o.ValueLogFileSize = 1 << 20;
    return o;
  }

  std::unique_ptr<ValueLog> Open(const Options& opt, KeyRegistry* reg = nullptr) {
    auto vl = std::make_unique<ValueLog>();
    Status s = vl->init(opt, reg, nullptr);
    EXPECT_TRUE(s.ok()) << s;
    s = vl->open();
    EXPECT_TRUE(s.ok()) << s;
    return vl;
  }

  // One request of entries (key, value), versioned at `ts`; returns its
  // pointers.
  std::vector<ValuePointer> Write(ValueLog* vl,
                                  const std::vector<std::pair<std::string, std::string>>& kvs,
                                  uint64_t ts = 1, uint8_t meta = 0) {
    Request* r = Request::Get();
    for (const auto& [k, v] : kvs) {
      Entry e = NewEntry(y::KeyWithTs(k, ts), v);
      e.meta = meta;
      r->entries().push_back(std::move(e));
    }
    Status s = vl->write({r});
    EXPECT_TRUE(s.ok()) << s;
    std::vector<ValuePointer> ptrs = r->ptrs();
    for (const Entry& e : r->entries()) EXPECT_EQ(e.meta, meta);  // restored
    r->Finish(Status());
    (void)r->Wait();
    return ptrs;
  }

  std::string ReadValue(ValueLog* vl, const ValuePointer& vp) {
    ValueLog::ReadResult res;
    Status s = vl->Read(vp, &res);
    EXPECT_TRUE(s.ok()) << s << " " << vp.Fid << "/" << vp.Offset;
    return std::string(res.value());
  }

  std::string Path(uint32_t fid) { return vlogFilePath(dir_.path(), fid); }

  TempDir dir_;
};

TEST_F(ValueLogTest, ThresholdDecidesWhatIsWritten) {
  auto vl = Open(Opt());
  const std::string at(32, 'a'), below(31, 'b');
  auto ptrs = Write(vl.get(), {{"k1", at}, {"k2", below}, {"k3", at + "more"}});
  ASSERT_EQ(ptrs.size(), 3u);
  EXPECT_FALSE(ptrs[0].IsZero());
  EXPECT_TRUE(ptrs[1].IsZero());
  EXPECT_EQ(ptrs[0].Fid, 1u);
  EXPECT_EQ(ptrs[0].Offset, vlogHeaderSize);
  EXPECT_EQ(ptrs[2].Offset, ptrs[0].Offset + ptrs[0].Len);
  // Header 00 00 0a 20 00: key "k1" + 8 version bytes, 32-byte value.
  EXPECT_EQ(ptrs[0].Len, 5u + 10 + 32 + 4);
  EXPECT_EQ(ReadValue(vl.get(), ptrs[0]), at);
  EXPECT_EQ(ReadValue(vl.get(), ptrs[2]), at + "more");
  EXPECT_EQ(vl->writableOffset(), ptrs[2].Offset + ptrs[2].Len);
}

TEST_F(ValueLogTest, RotationBySizeAndByEntries) {
  struct Case {
    const char* name;
    int64_t file_size;
    uint32_t max_entries;
    int requests;
    std::vector<uint32_t> want_fids;  // file of each request's one value
  };
  const std::vector<Case> cases = {
      // 100-byte values: records of 119 bytes; the third request passes 300.
      {"size", 300, 1000000, 5, {1, 1, 1, 2, 2}},
      // A new file after the third record.
      {"entries", 1 << 20, 2, 5, {1, 1, 1, 2, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Options opt = Opt();
    opt.ValueDir = dir.path();
    opt.ValueLogFileSize = c.file_size;
    opt.ValueLogMaxEntries = c.max_entries;
    auto vl = Open(opt);
    std::vector<ValuePointer> ptrs;
    for (int i = 0; i < c.requests; ++i) {
      ptrs.push_back(Write(vl.get(), {{"key" + std::to_string(i), std::string(100, 'v')}})[0]);
    }
    for (int i = 0; i < c.requests; ++i) {
      EXPECT_EQ(ptrs[i].Fid, c.want_fids[i]) << i;
      EXPECT_EQ(ReadValue(vl.get(), ptrs[i]), std::string(100, 'v'));
    }
    EXPECT_EQ(ptrs[3].Offset, vlogHeaderSize);  // a new file starts after its header
    // The finished file was cut to its data.
    EXPECT_EQ(fs::file_size(vlogFilePath(dir.path(), 1)), ptrs[2].Offset + ptrs[2].Len);
  }
}

TEST_F(ValueLogTest, AllValuesOfOneRequestStayInOneFile) {
  Options opt = Opt();
  opt.ValueLogFileSize = 300;
  auto vl = Open(opt);
  std::vector<std::pair<std::string, std::string>> kvs;
  for (int i = 0; i < 10; ++i) kvs.emplace_back("k" + std::to_string(i), std::string(100, 'x'));
  auto ptrs = Write(vl.get(), kvs);
  for (const auto& p : ptrs) EXPECT_EQ(p.Fid, 1u);
  EXPECT_EQ(Write(vl.get(), {{"next", std::string(40, 'n')}})[0].Fid, 2u);
}

TEST_F(ValueLogTest, TransactionBitsAreClearedInTheFile) {
  auto vl = Open(Opt());
  auto ptrs = Write(vl.get(), {{"k", std::string(40, 'v')}}, 7, bitTxn | bitDelete);
  ASSERT_TRUE(vl->Close().ok());
  std::ifstream f(Path(1), std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(f)), {});
  ASSERT_GT(data.size(), ptrs[0].Offset);
  EXPECT_EQ(static_cast<uint8_t>(data[ptrs[0].Offset]), bitDelete);
}

TEST_F(ValueLogTest, ReopenCutsTornTailAndStartsNewFile) {
  std::vector<ValuePointer> ptrs;
  {
    auto vl = Open(Opt());
    ptrs = Write(vl.get(), {{"a", std::string(50, 'a')}, {"b", std::string(60, 'b')}});
    ASSERT_TRUE(vl->Close().ok());
  }
  // Tear the last record: drop its final checksum byte.
  const uintmax_t full = fs::file_size(Path(1));
  fs::resize_file(Path(1), full - 1);
  {
    auto vl = Open(Opt());
    EXPECT_EQ(fs::file_size(Path(1)), ptrs[1].Offset);  // cut to the last whole record
    EXPECT_EQ(ReadValue(vl.get(), ptrs[0]), std::string(50, 'a'));
    ValueLog::ReadResult res;
    EXPECT_TRUE(vl->Read(ptrs[1], &res).Is(y::ErrEOF));
    EXPECT_EQ(vl->sortedFids().back(), 2u);  // the newest file
    EXPECT_TRUE(fs::exists(Path(2)));
    ASSERT_TRUE(vl->Close().ok());
  }
  // A tail of garbage that does not parse as a record is cut as well.
  {
    std::ofstream(Path(2), std::ios::binary | std::ios::app) << std::string("\x00\x00\x09", 3);
    auto vl = Open(Opt());
    EXPECT_EQ(fs::file_size(Path(2)), vlogHeaderSize);
    EXPECT_EQ(vl->sortedFids().back(), 3u);
  }
}

// Damage followed by sound records in the newest file: a read-only open
// refuses it naming the file and offset; a writer keeps the sound prefix
// and first copies the rest to "<name>.corrupt".
TEST_F(ValueLogTest, DamageInTheMiddleIsKeptAsideThenCut) {
  std::vector<ValuePointer> ptrs;
  {
    auto vl = Open(Opt());
    ptrs = Write(
        vl.get(),
        {{"a", std::string(50, 'a')}, {"b", std::string(50, 'b')}, {"c", std::string(50, 'c')}});
    ASSERT_TRUE(vl->Close().ok());
  }
  const uintmax_t size = fs::file_size(Path(1));
  std::string cut(size - ptrs[1].Offset, '\0');
  {
    std::fstream f(Path(1), std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(ptrs[1].Offset + 20);  // inside b's value
    f.put('X');
    f.seekg(ptrs[1].Offset);
    f.read(cut.data(), static_cast<std::streamsize>(cut.size()));
    cut.erase(cut.find_last_not_of('\0') + 1);
  }
  {
    auto vl = std::make_unique<ValueLog>();
    ASSERT_TRUE(vl->init(Opt().WithReadOnly(true), nullptr, nullptr).ok());
    Status s = vl->open();
    ASSERT_FALSE(s.ok());
    EXPECT_NE(s.message().find("corrupt record at offset " + std::to_string(ptrs[1].Offset)),
              std::string::npos)
        << s;
    EXPECT_NE(s.message().find(Path(1)), std::string::npos) << s;
    EXPECT_EQ(fs::file_size(Path(1)), size);  // nothing cut
    EXPECT_FALSE(fs::exists(Path(1) + ".corrupt"));
  }
  {
    auto vl = Open(Opt());
    EXPECT_EQ(fs::file_size(Path(1)), ptrs[1].Offset);
    std::ifstream in(Path(1) + ".corrupt", std::ios::binary);
    const std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(got, cut);
    ValueLog::ReadResult rr;
    ASSERT_TRUE(vl->Read(ptrs[0], &rr).ok());
    EXPECT_EQ(rr.value(), std::string(50, 'a'));
  }
}

TEST_F(ValueLogTest, EmptyOlderFilesAreDeletedEmptyNewestKept) {
  { auto vl = Open(Opt()); }  // 000001.vlog, header only
  { auto vl = Open(Opt()); }  // 000002.vlog; 1 is not the newest any more
  EXPECT_TRUE(fs::exists(Path(1)));
  {
    auto vl = Open(Opt());  // deletes 1 (empty, older); 2 is the newest: kept
    EXPECT_FALSE(fs::exists(Path(1)));
    EXPECT_TRUE(fs::exists(Path(2)));
    EXPECT_EQ(vl->sortedFids(), (std::vector<uint32_t>{2, 3}));
  }
  // Read-only: nothing is deleted and nothing new is made.
  Options ro = Opt();
  ro.ReadOnly = true;
  auto vl = Open(ro);
  EXPECT_TRUE(fs::exists(Path(2)));
  EXPECT_TRUE(fs::exists(Path(3)));
  EXPECT_FALSE(fs::exists(Path(4)));
  EXPECT_EQ(vl->sortedFids(), (std::vector<uint32_t>{2, 3}));
}

// A crash between creating a file and sizing it leaves it empty. A
// read-write open gives it its header; a read-only one, which may change
// nothing, leaves it alone and still opens.
TEST_F(ValueLogTest, ZeroLengthNewestFile) {
  std::vector<ValuePointer> ptrs;
  {
    auto vl = Open(Opt());
    ptrs = Write(vl.get(), {{"a", std::string(50, 'a')}});
    ASSERT_TRUE(vl->Close().ok());
  }
  std::ofstream(Path(2), std::ios::binary).close();
  Options ro = Opt();
  ro.ReadOnly = true;
  {
    auto vl = Open(ro);
    EXPECT_EQ(ReadValue(vl.get(), ptrs[0]), std::string(50, 'a'));
    EXPECT_EQ(fs::file_size(Path(2)), 0u);
  }
  {
    auto vl = Open(Opt());
    EXPECT_EQ(fs::file_size(Path(2)), vlogHeaderSize);
    EXPECT_EQ(vl->sortedFids(), (std::vector<uint32_t>{1, 2, 3}));
  }
}

// An older file whose length is the header size plus 4 GiB (damaged; a
// sparse file here) is not empty: it must not be deleted as one.
TEST_F(ValueLogTest, OnlyTrulyEmptyFilesAreDeleted) {
  { auto vl = Open(Opt()); }
  { auto vl = Open(Opt()); }
  const uint64_t size = (uint64_t{1} << 32) + vlogHeaderSize;
  std::filesystem::resize_file(Path(1), size);
  auto vl = Open(Opt());
  EXPECT_TRUE(fs::exists(Path(1)));
  EXPECT_EQ(fs::file_size(Path(1)), size);
}

TEST_F(ValueLogTest, BadPointers) {
  auto vl = Open(Opt());
  auto ptrs = Write(vl.get(), {{"k", std::string(40, 'v')}});
  const ValuePointer good = ptrs[0];
  struct Case {
    const char* name;
    ValuePointer vp;
    std::string want;  // message, or "EOF"
  };
  const uint32_t end = vl->writableOffset();
  const std::vector<Case> cases = {
      {"unknown file", {9, good.Len, good.Offset}, "file with ID: 9 not found"},
      {"at the write offset",
       {1, good.Len, end},
       fmt::format("Invalid value pointer offset: {} greater than current offset: {}", end, end)},
      {"past the data", {1, good.Len + 100, good.Offset}, "EOF"},
      {"too short for key and value", {1, 10, good.Offset}, "Invalid read: Len: 5 read at:[9:49]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ValueLog::ReadResult res;
    Status s = vl->Read(c.vp, &res);
    ASSERT_FALSE(s.ok());
    if (c.want == "EOF") {
      EXPECT_TRUE(s.Is(y::ErrEOF)) << s;
    } else {
      EXPECT_EQ(s.message(), c.want);
    }
    EXPECT_TRUE(res.value().empty());
  }
  // An older file: a pointer past its end.
  ASSERT_TRUE(vl->Close().ok());
  vl = Open(Opt());
  ValueLog::ReadResult res;
  EXPECT_TRUE(vl->Read({1, good.Len, good.Offset + good.Len}, &res).Is(y::ErrEOF));
  EXPECT_EQ(ReadValue(vl.get(), good), std::string(40, 'v'));
}

TEST_F(ValueLogTest, VerifyValueChecksum) {
  std::vector<ValuePointer> ptrs;
  {
    auto vl = Open(Opt());
    ptrs = Write(vl.get(), {{"k", std::string(40, 'v')}});
    ASSERT_TRUE(vl->Close().ok());
  }
  {
    std::fstream f(Path(1), std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(ptrs[0].Offset + ptrs[0].Len - 10);
    f.put('X');
  }
  for (bool verify : {false, true}) {
    Options opt = Opt();
    opt.VerifyValueChecksum = verify;
    opt.ReadOnly = true;  // leave the files as they are
    auto vl = Open(opt);
    ValueLog::ReadResult res;
    Status s = vl->Read(ptrs[0], &res);
    if (!verify) {
      EXPECT_TRUE(s.ok());
      continue;
    }
    ASSERT_FALSE(s.ok());
    EXPECT_TRUE(s.Is(y::ErrChecksumMismatch));
    EXPECT_EQ(s.message(), fmt::format("value corrupted for vp: {{Fid:1 Len:{} Offset:20}} error: "
                                       "checksum mismatch",
                                       ptrs[0].Len));
  }
}

TEST_F(ValueLogTest, EncryptedValues) {
  KeyRegistryOptions ko;
  ko.Dir = dir_.path();
  ko.EncryptionKey = std::string(32, 'm');
  auto reg = OpenKeyRegistry(ko);
  ASSERT_TRUE(reg.ok()) << reg.status();
  const std::string secret = "the secret value, long enough for the log";
  std::vector<ValuePointer> ptrs;
  {
    auto vl = Open(Opt(), reg->get());
    ptrs = Write(vl.get(), {{"k", secret}, {"k2", secret}});
    EXPECT_EQ(ReadValue(vl.get(), ptrs[0]), secret);
    ASSERT_TRUE(vl->Close().ok());
  }
  std::ifstream f(Path(1), std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(f)), {});
  EXPECT_EQ(data.find(secret), std::string::npos);
  Options opt = Opt();
  opt.VerifyValueChecksum = true;
  auto vl = Open(opt, reg->get());
  EXPECT_EQ(ReadValue(vl.get(), ptrs[0]), secret);
  EXPECT_EQ(ReadValue(vl.get(), ptrs[1]), secret);
}

// A ReadResult of an encrypted file keeps its value in its own buffer; the
// value must travel with it when the result is moved, also when it is short.
TEST_F(ValueLogTest, MovedReadResultKeepsItsValue) {
  KeyRegistryOptions ko;
  ko.Dir = dir_.path();
  ko.EncryptionKey = std::string(16, 'm');
  auto reg = OpenKeyRegistry(ko);
  ASSERT_TRUE(reg.ok()) << reg.status();
  Options o = Opt();
  o.ValueThreshold = 1;
  auto vl = Open(o, reg->get());
  std::vector<ValuePointer> ptrs = Write(vl.get(), {{"a", "one"}, {"b", "two"}});
  ValueLog::ReadResult first;
  ASSERT_TRUE(vl->Read(ptrs[0], &first).ok());
  ValueLog::ReadResult moved(std::move(first));
  ASSERT_TRUE(vl->Read(ptrs[1], &first).ok());  // reuses the moved-from result
  EXPECT_EQ(first.value(), "two");
  EXPECT_EQ(moved.value(), "one");
  ValueLog::ReadResult assigned;
  assigned = std::move(moved);
  moved = ValueLog::ReadResult();
  EXPECT_EQ(assigned.value(), "one");
}

TEST_F(ValueLogTest, DirectoryErrors) {
  struct Case {
    std::vector<std::string> names;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{"abc.vlog"},
       "Unable to parse log id.. Path=abc.vlog. Error=parsing \"abc\": invalid syntax"},
      {{"1.vlog", "000001.vlog"},
       "Duplicate file found. Please delete one.. Path=1.vlog. Error=<nil>"},
      {{"99999999999.vlog"},
       "Unable to parse log id.. Path=99999999999.vlog. Error=parsing \"99999999999\": value out "
       "of range"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    for (const std::string& n : c.names) std::ofstream(dir.path() + "/" + n) << "";
    Options opt = Opt();
    opt.ValueDir = dir.path();
    ValueLog vl;
    ASSERT_TRUE(vl.init(opt, nullptr, nullptr).ok());
    EXPECT_EQ(vl.open().message(), c.want);
  }
  Options opt = Opt();
  opt.ValueDir = dir_.path() + "/missing";
  ValueLog vl;
  EXPECT_FALSE(vl.init(opt, nullptr, nullptr).ok());  // no DISCARD file either
}

TEST_F(ValueLogTest, OversizedWriteFailsBeforeWriting) {
  Options opt = Opt();
  opt.ValueLogFileSize = int64_t{8} << 30;  // estimates never wrap back to 0
  auto vl = Open(opt);
  Request* r = Request::Get();
  r->entries().push_back(NewEntry(y::KeyWithTs("k", 1), std::string(1 << 20, 'v')));
  // The same request many times adds up past the 4 GiB offset limit.
  std::vector<Request*> reqs(4200, r);
  Status s = vl->write(reqs);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.message().rfind("while validating writes err: Request size offset ", 0), 0u) << s;
  EXPECT_TRUE(r->ptrs().empty());
  EXPECT_EQ(vl->writableOffset(), vlogHeaderSize);
  r->Finish(Status());
  (void)r->Wait();
}

TEST_F(ValueLogTest, DropAllAndDiscardStats) {
  auto vl = Open(Opt());
  const auto stale = Write(vl.get(), {{"a", std::string(40, 'a')}});
  ASSERT_TRUE(vl->Close().ok());
  vl = Open(Opt());  // files 1 and 2
  ASSERT_TRUE(vl->updateDiscardStats({{1, 100}, {2, 5}}).ok());
  EXPECT_EQ(vl->discard()->MaxDiscard(), (std::pair<uint64_t, int64_t>{1, 100}));
  EXPECT_EQ(vl->sortedFids(), (std::vector<uint32_t>{1, 2}));
  auto n = vl->dropAll();
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 2);
  // The next file takes a new id: file 1's id is not used again.
  EXPECT_EQ(vl->sortedFids(), (std::vector<uint32_t>{3}));
  EXPECT_FALSE(fs::exists(Path(1)));
  EXPECT_FALSE(fs::exists(Path(2)));
  EXPECT_TRUE(fs::exists(Path(3)));
  EXPECT_EQ(vl->discard()->MaxDiscard(), (std::pair<uint64_t, int64_t>{0, 0}));
  auto ptrs = Write(vl.get(), {{"b", std::string(40, 'b')}});
  EXPECT_EQ(ptrs[0].Fid, 3u);
  EXPECT_EQ(ReadValue(vl.get(), ptrs[0]), std::string(40, 'b'));
  // A pointer taken before the drop, at the very offset the new record
  // took, misses its file instead of reading the new one.
  ASSERT_EQ(stale[0].Offset, ptrs[0].Offset);
  ValueLog::ReadResult res;
  Status s = vl->Read(stale[0], &res);
  EXPECT_FALSE(s.ok()) << "read " << res.value();
  EXPECT_NE(s.message().find("file with ID: 1 not found"), std::string::npos) << s;
  // And after a reopen the ids go on from there.
  ASSERT_TRUE(vl->Close().ok());
  vl = Open(Opt());
  EXPECT_EQ(vl->sortedFids(), (std::vector<uint32_t>{3, 4}));
}

// Read results hold no lock: a caller may keep any number of them, read
// again while holding them, and Close or dropAll go ahead beside them (a
// result used to hold its file's lock, which Close waited for while holding
// the files lock that the next Read needed). Each held value stays readable
// until its result is released, even after its file was closed or deleted.
TEST_F(ValueLogTest, HeldReadResultsDoNotBlockCloseOrDropAll) {
  for (const bool drop : {false, true}) {
    SCOPED_TRACE(drop ? "dropAll" : "Close");
    TempDir dir;
    Options o = Opt();
    o.Dir = o.ValueDir = dir.path();
    o.ValueLogMaxEntries = 2;  // several files
    auto vl = Open(o);
    std::vector<std::pair<ValuePointer, std::string>> written;
    for (int i = 0; i < 6; ++i) {
      std::string v(40 + i, static_cast<char>('a' + i));
      written.emplace_back(Write(vl.get(), {{"k" + std::to_string(i), v}})[0], v);
    }
    ASSERT_GT(vl->sortedFids().size(), 2u);
    std::vector<ValueLog::ReadResult> held(written.size());
    for (size_t i = 0; i < written.size(); ++i) {
      ASSERT_TRUE(vl->Read(written[i].first, &held[i]).ok());
    }

    // Reading again while holding results.
    ValueLog::ReadResult again;
    ASSERT_TRUE(vl->Read(written[0].first, &again).ok());
    const uint32_t newest = vl->sortedFids().back();
    std::atomic<bool> finished{false};
    Status op_status;
    std::thread op([&] {
      if (drop) {
        Result<int> n = vl->dropAll();
        op_status = n.status();
      } else {
        op_status = vl->Close();
      }
      finished.store(true, std::memory_order_release);
    });
    for (int i = 0; i < 1000 && !finished.load(std::memory_order_acquire); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const bool blocked = !finished.load(std::memory_order_acquire);
    if (blocked) {
      // Lets a blocked operation end, so that the test reports instead of
      // hanging.
      held.clear();
      again.Release();
    }
    op.join();
    ASSERT_FALSE(blocked) << "the operation waited for the read results";
    EXPECT_TRUE(op_status.ok()) << op_status;
    for (size_t i = 0; i < written.size(); ++i) {
      EXPECT_EQ(held[i].value(), written[i].second) << i;
    }
    EXPECT_EQ(again.value(), written[0].second);
    held.clear();
    if (drop) {
      // One new file, with an id not used before.
      EXPECT_EQ(vl->sortedFids(), (std::vector<uint32_t>{newest + 1}));
      EXPECT_FALSE(fs::exists(vlogFilePath(dir.path(), 1)));
      EXPECT_FALSE(vl->Read(written.back().first, &again).ok());
    }
  }
}

TEST_F(ValueLogTest, EntryKeepsTheThresholdItWasFirstJudgedBy) {
  // The threshold task moves the threshold to the bucket bound of the 0.5
  // percentile; an entry measured before keeps its own.
  Options opt = Opt();
  opt.ValueThreshold = 32;
  opt.maxValueThreshold = 1024;
  opt.VLogPercentile = 0.5;
  VlogThreshold th(opt);
  th.Start();
  ValueLog vl;
  ASSERT_TRUE(vl.init(opt, nullptr, &th).ok());
  ASSERT_TRUE(vl.open().ok());
  Request* r = Request::Get();
  for (int i = 0; i < 4; ++i) {
    r->entries().push_back(
        NewEntry(y::KeyWithTs("big" + std::to_string(i), 1), std::string(900, 'b')));
  }
  ASSERT_TRUE(vl.write({r}).ok());
  th.Flush();
  EXPECT_GT(th.valueThreshold(), 800);  // most values were large
  r->Finish(Status());
  (void)r->Wait();

  Request* r2 = Request::Get();
  Entry fixed = NewEntry(y::KeyWithTs("fixed", 2), std::string(100, 'f'));
  fixed.valThreshold = 32;  // judged earlier (e.g. when the batch was sized)
  r2->entries().push_back(fixed);
  r2->entries().push_back(NewEntry(y::KeyWithTs("fresh", 2), std::string(100, 'n')));
  ASSERT_TRUE(vl.write({r2}).ok());
  EXPECT_FALSE(r2->ptrs()[0].IsZero());  // 100 >= its own 32
  EXPECT_TRUE(r2->ptrs()[1].IsZero());   // 100 < the moved threshold
  r2->Finish(Status());
  (void)r2->Wait();
  th.close();
}

TEST_F(ValueLogTest, SyncWrites) {
  for (bool sync_writes : {false, true}) {
    TempDir dir;
    Options opt = Opt();
    opt.ValueDir = dir.path();
    opt.SyncWrites = sync_writes;
    auto vl = Open(opt);
    auto ptrs = Write(vl.get(), {{"k", std::string(64, 's')}});
    EXPECT_TRUE(vl->sync().ok());
    EXPECT_EQ(ReadValue(vl.get(), ptrs[0]), std::string(64, 's'));
  }
}

TEST_F(ValueLogTest, InMemoryDoesNothing) {
  Options opt = Opt();
  opt.InMemory = true;
  opt.Dir = opt.ValueDir = "";
  ValueLog vl;
  ASSERT_TRUE(vl.init(opt, nullptr, nullptr).ok());
  ASSERT_TRUE(vl.open().ok());
  Request* r = Request::Get();
  r->entries().push_back(NewEntry("k", std::string(100, 'v')));
  EXPECT_TRUE(vl.write({r}).ok());
  r->Finish(Status());
  (void)r->Wait();
  EXPECT_TRUE(vl.Close().ok());
}

// Values a writer has published for concurrent readers to check: each
// pointer with the value it must read back.
class PublishedValues {
 public:
  void Add(const ValuePointer& vp, std::string value) {
    std::lock_guard<std::mutex> l(mu_);
    values_.emplace_back(vp, std::move(value));
  }
  // Reads one published value picked by `rng` and checks it; false when
  // nothing is published yet.
  bool ReadOneAndCheck(ValueLog* vl, std::mt19937* rng) {
    std::pair<ValuePointer, std::string> pick;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (values_.empty()) return false;
      pick = values_[(*rng)() % values_.size()];
    }
    ValueLog::ReadResult res;
    Status s = vl->Read(pick.first, &res);
    EXPECT_TRUE(s.ok()) << s;
    if (s.ok()) {
      EXPECT_EQ(res.value(), pick.second);
    }
    return true;
  }
  // REQUIRES: no concurrent Add.
  const std::vector<std::pair<ValuePointer, std::string>>& values() const { return values_; }

 private:
  std::mutex mu_;
  std::vector<std::pair<ValuePointer, std::string>> values_;
};

TEST(ValueLogConcurrentTest, ReadersWhileWriterRotates) {
  TempDir dir;
  Options opt = DefaultOptions(dir.path());
  opt.Logger = nullptr;
  opt.ValueThreshold = 16;
  opt.ValueLogFileSize = 4096;  // rotate often; growth and truncation race with reads
  opt.VerifyValueChecksum = true;
  ValueLog vl;
  ASSERT_TRUE(vl.init(opt, nullptr, nullptr).ok());
  ASSERT_TRUE(vl.open().ok());

  PublishedValues published;
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  std::atomic<int> reads{0};
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&, t] {
      std::mt19937 rng(t);
      while (!done.load(std::memory_order_acquire) || reads.load() < 2000) {
        if (published.ReadOneAndCheck(&vl, &rng)) reads.fetch_add(1);
      }
    });
  }
  for (int i = 0; i < 500; ++i) {
    Request* r = Request::Get();
    std::string v = std::string(20 + i % 200, static_cast<char>('a' + i % 26));
    r->entries().push_back(NewEntry(y::KeyWithTs("k" + std::to_string(i), i + 1), v));
    ASSERT_TRUE(vl.write({r}).ok());
    published.Add(r->ptrs()[0], v);
    r->Finish(Status());
    (void)r->Wait();
  }
  done.store(true, std::memory_order_release);
  for (auto& th : readers) th.join();
  EXPECT_GT(vl.sortedFids().size(), 3u);
}

// Large values into small files while a reader reads: files rotate every
// few requests, each finished one cut to its end while the reader may be in
// it. Every value reads back, before and after a reopen, and every file
// holds exactly its records (nothing of the grown mapping is kept).
TEST(ValueLogConcurrentTest, LargeValuesAcrossRotationsWithAReader) {
  TempDir dir;
  Options opt = DefaultOptions(dir.path());
  opt.Logger = nullptr;
  opt.ValueThreshold = 16;
  opt.ValueLogFileSize = 1 << 20;  // a 2 MiB mapping; rotates every 11 requests
  PublishedValues written;
  {
    ValueLog vl;
    ASSERT_TRUE(vl.init(opt, nullptr, nullptr).ok());
    ASSERT_TRUE(vl.open().ok());
    std::atomic<bool> done{false};
    std::thread reader([&] {
      std::mt19937 rng(7);
      while (!done.load(std::memory_order_acquire)) (void)written.ReadOneAndCheck(&vl, &rng);
    });
    for (int i = 0; i < 120; ++i) {
      Request* r = Request::Get();
      std::vector<std::string> values;
      for (int j = 0; j < 4; ++j) {
        values.push_back(std::string((24 << 10) + 100 * j, static_cast<char>('a' + (i + j) % 26)));
        r->entries().push_back(
            NewEntry(y::KeyWithTs("k" + std::to_string(i * 4 + j), i + 1), values.back()));
      }
      ASSERT_TRUE(vl.write({r}).ok());
      for (size_t j = 0; j < values.size(); ++j) written.Add(r->ptrs()[j], values[j]);
      r->Finish(Status());
      (void)r->Wait();
    }
    done.store(true, std::memory_order_release);
    reader.join();
    EXPECT_GT(vl.sortedFids().size(), 5u);
    ASSERT_TRUE(vl.Close().ok());
  }
  // Each file ends with its last record.
  std::map<uint32_t, uint64_t> ends;
  for (const auto& [vp, v] : written.values()) {
    ends[vp.Fid] = std::max<uint64_t>(ends[vp.Fid], uint64_t{vp.Offset} + vp.Len);
  }
  for (const auto& [fid, end] : ends) {
    EXPECT_EQ(fs::file_size(vlogFilePath(dir.path(), fid)), end) << fid;
  }
  ValueLog vl;
  ASSERT_TRUE(vl.init(opt, nullptr, nullptr).ok());
  ASSERT_TRUE(vl.open().ok());
  for (const auto& [vp, v] : written.values()) {
    ValueLog::ReadResult res;
    ASSERT_TRUE(vl.Read(vp, &res).ok()) << vp.Fid << "/" << vp.Offset;
    ASSERT_EQ(res.value(), v);
  }
  ASSERT_TRUE(vl.Close().ok());
}

// An injected failure of the value log's write or sync fails the write
// instead of acknowledging it; the values written before stay readable, also
// after a reopen, and the log goes on accepting writes.
TEST_F(ValueLogTest, InjectedFileFailuresFailTheWriteAndKeepTheLog) {
  using z::FileOp;
  struct Case {
    std::string name;
    FileOp op;
    bool sync_writes;
    bool offset_moves;  // the failed record's bytes reached the file
    bool torn = false;  // the failing write stores half of its bytes
  };
  const std::vector<Case> cases = {
      {"write", FileOp::kWrite, false, false},
      {"torn write", FileOp::kWrite, false, false, true},
      {"msync with SyncWrites", FileOp::kSyncMapping, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_.path());
    fs::create_directories(dir_.path());
    z::FaultInjectionFileSystem ffs;
    Options opt = Opt().WithFS(&ffs).WithSyncWrites(c.sync_writes);
    ValuePointer a, after;
    {
      auto vl = Open(opt);
      a = Write(vl.get(), {{"a", std::string(50, 'a')}})[0];
      const uint32_t end = vl->writableOffset();
      if (c.torn) {
        ffs.TearWrites(".vlog");
      } else {
        ffs.FailOn(c.op, ".vlog");
      }
      Request* r = Request::Get();
      r->entries().push_back(NewEntry(y::KeyWithTs("b", 1), std::string(50, 'b')));
      Status s = vl->write({r});
      EXPECT_TRUE(s.IsIOError()) << s;
      EXPECT_EQ(ffs.InjectedFaults(), 1);
      r->Finish(s);
      (void)r->Wait();
      EXPECT_EQ(vl->writableOffset() != end, c.offset_moves);
      after = Write(vl.get(), {{"c", std::string(50, 'c')}})[0];
      EXPECT_EQ(ReadValue(vl.get(), a), std::string(50, 'a'));
      EXPECT_EQ(ReadValue(vl.get(), after), std::string(50, 'c'));
      ASSERT_TRUE(vl->Close().ok());
    }
    auto vl = Open(opt);
    EXPECT_EQ(ReadValue(vl.get(), a), std::string(50, 'a'));
    EXPECT_EQ(ReadValue(vl.get(), after), std::string(50, 'c'));
    ASSERT_TRUE(vl->Close().ok());
  }
}

// Large writes over several files, as a bulk writer makes them: files are
// finished without a sync of their own, so sync() must make the finished
// files durable with the newest one. After a power loss right after the sync every value reads
// back; the values written after it may be lost, but nothing fails to open.
TEST_F(ValueLogTest, SyncMakesFinishedFilesDurableAfterLargeWrites) {
  z::FaultInjectionFileSystem ffs(nullptr, true);
  Options opt = Opt().WithFS(&ffs);
  opt.ValueLogFileSize = 6 << 20;  // rotates every few requests
  std::vector<std::pair<ValuePointer, std::string>> synced;
  {
    auto vl = Open(opt);
    auto value = [](int i) { return std::string(16 << 10, static_cast<char>('a' + i % 26)); };
    int n = 0;
    for (int req = 0; req < 24; req++) {  // 24 requests of 1 MiB: 4 files and more
      std::vector<std::pair<std::string, std::string>> kvs;
      for (int j = 0; j < 64; j++, n++) kvs.emplace_back("k" + std::to_string(n), value(n));
      std::vector<ValuePointer> ptrs = Write(vl.get(), kvs);
      for (size_t j = 0; j < ptrs.size(); j++) synced.emplace_back(ptrs[j], kvs[j].second);
    }
    EXPECT_GT(vl->sortedFids().size(), 3u);
    ASSERT_TRUE(vl->sync().ok());
    (void)Write(vl.get(), {{"after", value(0)}});  // unsynced: may go
    ffs.SetFailAllWrites(true);                    // the power goes
    (void)vl->Close();
  }
  ffs.SetFailAllWrites(false);
  ASSERT_TRUE(ffs.DropUnsyncedData().ok());
  auto vl = Open(Opt());
  for (size_t i = 0; i < synced.size(); i += 7) {
    ASSERT_EQ(ReadValue(vl.get(), synced[i].first), synced[i].second) << i;
  }
  ASSERT_EQ(ReadValue(vl.get(), synced.back().first), synced.back().second);
  ASSERT_TRUE(vl->Close().ok());
}

// Values are read with pread: a failing read is an I/O error that leaves
// the result empty, and the value reads again once the disk answers.
TEST_F(ValueLogTest, FailedReadIsAnErrorAndLosesNothing) {
  z::FaultInjectionFileSystem ffs;
  Options opt = Opt().WithFS(&ffs);
  auto vl = Open(opt);
  const ValuePointer vp = Write(vl.get(), {{"k", std::string(40, 'v')}})[0];
  ffs.FailOn(z::FileOp::kRead, ".vlog");
  ValueLog::ReadResult res;
  Status s = vl->Read(vp, &res);
  EXPECT_TRUE(s.IsIOError()) << s;
  EXPECT_TRUE(res.value().empty());
  EXPECT_EQ(ReadValue(vl.get(), vp), std::string(40, 'v'));
  ASSERT_TRUE(vl->Close().ok());
}

}  // namespace
}  // namespace vallow

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include "base/temp_dir_testutil.h"
#include "db.h"
#include "item.h"
#include "iterator.h"
#include "options.h"
#include "txn.h"
#include "vallow/run_tool_testutil.h"

namespace vallow::cmd {
namespace {

namespace fs = std::filesystem;
using testing::RunTool;

// Every name in `dir` with its size: what "nothing changed" compares.
std::vector<std::pair<std::string, uintmax_t>> Listing(const std::string& dir) {
  std::vector<std::pair<std::string, uintmax_t>> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    out.emplace_back(e.path().filename(), e.is_regular_file() ? e.file_size() : 0);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The checks `stream` makes before it copies anything: each fails with its
// message and status 1 and leaves the source and the output as they were.
TEST(StreamCommandTest, RefusesBadInputAndChangesNothing) {
  TempDir src, out, missingParent;
  {
    auto db = DB::Open(DefaultOptions(src.path()).WithLogger(nullptr));
    ASSERT_TRUE(db.ok()) << db.status();
    ASSERT_TRUE((*db)->Update([](Txn* t) { return t->Set("k", "v"); }).ok());
    ASSERT_TRUE((*db)->Close().ok());
  }
  // The output holds a database already.
  {
    auto db = DB::Open(DefaultOptions(out.path()).WithLogger(nullptr));
    ASSERT_TRUE(db.ok()) << db.status();
    ASSERT_TRUE((*db)->Update([](Txn* t) { return t->Set("mine", "keep"); }).ok());
    ASSERT_TRUE((*db)->Close().ok());
  }
  const std::string keyFile = missingParent.Path("key");
  {
    std::ofstream(keyFile) << std::string(32, 'k') << "\n";  // 33 bytes with the newline
  }
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"output directory holds a database",
       {"stream", "--dir", src.path(), "-o", out.path()},
       "cannot run stream tool on non-empty output directory " + out.path()},
      {"compression out of range",
       {"stream", "--dir", src.path(), "-o", missingParent.Path("new"), "--compression", "3"},
       "compression value must be one of 0 (disabled), 1 (Snappy), or 2 (ZSTD)"},
      {"key file that cannot be read",
       {"stream", "--dir", src.path(), "-e", missingParent.Path("nokey")},
       missingParent.Path("nokey")},
      {"key with its trailing newline is 33 bytes",
       {"stream", "--dir", src.path(), "-e", keyFile},
       "cannot open DB at " + src.path()},
  };
  const auto srcBefore = Listing(src.path());
  const auto outBefore = Listing(out.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = RunTool(c.args);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out << r.err;
    EXPECT_EQ(r.out.find("Done."), std::string::npos) << r.out;
  }
  EXPECT_FALSE(fs::exists(missingParent.Path("new")));  // the range check opens nothing
  EXPECT_EQ(Listing(src.path()), srcBefore);
  EXPECT_EQ(Listing(out.path()), outBefore);
  auto db = DB::Open(DefaultOptions(out.path()).WithLogger(nullptr));
  ASSERT_TRUE(db.ok()) << db.status();
  EXPECT_TRUE((*db)->View([](Txn* t) { return t->Get("mine").status(); }).ok());
}

// With neither an output directory nor a file there is nothing to do.
TEST(StreamCommandTest, NeitherOutputPrintsDone) {
  TempDir src;
  {
    auto db = DB::Open(DefaultOptions(src.path()).WithLogger(nullptr));
    ASSERT_TRUE(db.ok()) << db.status();
    ASSERT_TRUE((*db)->Close().ok());
  }
  auto r = RunTool({"stream", "--dir", src.path()});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "Done.\n") << r.err;
}

// (key, version, value) of every version, at the highest read timestamp.
std::vector<std::tuple<std::string, uint64_t, std::string>> Versions(DB* db) {
  std::vector<std::tuple<std::string, uint64_t, std::string>> out;
  auto txn = db->NewTransactionAt(std::numeric_limits<uint64_t>::max(), false);
  IteratorOptions io;
  io.AllVersions = true;
  auto it = txn->NewIterator(io);
  for (it->Rewind(); it->Valid(); it->Next()) {
    std::string v;
    EXPECT_TRUE(it->Item()->ValueCopy(&v).ok());
    out.emplace_back(it->Item()->KeyCopy(), it->Item()->Version(), v);
  }
  EXPECT_TRUE(it->Close().ok());
  txn->Discard();
  return out;
}

// A copy of an encrypted database (the key file serves the source and the
// copy) into a new one with ZSTD instead of Snappy holds every version; a
// backup onto a longer file leaves exactly the backup.
TEST(StreamCommandTest, CopiesIntoOtherOptionsAndBacksUp) {
  TempDir src, work;
  const std::string key(32, 'E');
  const Options srcOpt = DefaultOptions(src.path())
                             .WithEncryptionKey(key)
                             .WithIndexCacheSize(1 << 20)
                             .WithLogger(nullptr);
  {
    auto db = DB::Open(srcOpt);
    ASSERT_TRUE(db.ok()) << db.status();
    for (int round = 0; round < 3; round++) {
      ASSERT_TRUE((*db)
                      ->Update([&](Txn* t) -> Status {
                        for (int k = 0; k < 300; k++) {
                          std::string v = "r" + std::to_string(round) + "-" + std::to_string(k);
                          if (k % 10 == 0) v.append(3000, 'L');  // above the tool's value threshold
                          char name[16];
                          snprintf(name, sizeof(name), "key%04d", k);
                          VALLOW_RETURN_IF_ERROR(t->Set(name, v));
                        }
                        return Status();
                      })
                      .ok());
    }
    ASSERT_TRUE((*db)->Close().ok());
  }
  std::vector<std::tuple<std::string, uint64_t, std::string>> want;
  {
    auto db = DB::OpenManaged(srcOpt.WithReadOnly(true));
    ASSERT_TRUE(db.ok()) << db.status();
    want = Versions(db->get());
  }
  ASSERT_EQ(want.size(), 900u);

  const std::string keyFile = work.Path("key");
  std::ofstream(keyFile) << key;
  const std::string out = work.Path("out");
  auto r = RunTool({"stream", "--dir", src.path(), "-o", out, "--compression", "2", "-e", keyFile});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "Done.\n");
  {
    auto db = DB::OpenManaged(DefaultOptions(out)
                                  .WithEncryptionKey(key)
                                  .WithIndexCacheSize(1 << 20)
                                  .WithCompression(options::CompressionZstd)
                                  .WithLogger(nullptr));
    ASSERT_TRUE(db.ok()) << db.status();
    EXPECT_EQ(Versions(db->get()), want);
  }
  // Without the key the copy does not open.
  EXPECT_FALSE(DB::OpenManaged(DefaultOptions(out).WithLogger(nullptr)).ok());

  const std::string file = work.Path("backup");
  std::ofstream(file) << std::string(1 << 20, 'G');  // longer than the backup
  r = RunTool({"stream", "--dir", src.path(), "-f", file, "-e", keyFile});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "Done.\n");
  const std::string bytes = testing::ReadFile(file);
  size_t off = 0, records = 0;
  while (off + 8 <= bytes.size()) {
    uint64_t len = 0;
    std::memcpy(&len, bytes.data() + off, 8);  // little-endian
    ASSERT_LE(off + 8 + len, bytes.size());
    vallowpb4::KVList list;
    ASSERT_TRUE(list.ParseFromArray(bytes.data() + off + 8, static_cast<int>(len)));
    records += static_cast<size_t>(list.kv_size());
    off += 8 + len;
  }
  EXPECT_EQ(off, bytes.size());  // nothing of the old content is left
  EXPECT_EQ(records, want.size());
}

}  // namespace
}  // namespace vallow::cmd

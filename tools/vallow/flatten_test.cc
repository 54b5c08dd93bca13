// `vallow flatten` on a small database with tables in level 0 and deeper:
// it leaves one level with every key readable; bad flags, a locked database
// and a wrong key file fail with exit status 1 and change no file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/temp_dir_testutil.h"
#include "db.h"
#include "levels.h"
#include "options.h"
#include "vallow/run_tool_testutil.h"
#include "y/key.h"

namespace vallow::cmd {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::RunTool;
using testing::ToolRun;

const std::string kKey(32, 'k');

Options Small(const std::string& dir, const std::string& key = "") {
  return DefaultOptions(dir)
      .WithMemTableSize(16 << 10)
      .WithNumMemtables(2)
      .WithValueThreshold(64)
      .WithValueLogFileSize(1 << 20)
      .WithNumCompactors(0)
      .WithCompactL0OnClose(false)
      .WithIndexCacheSize(1 << 20)
      .WithEncryptionKey(key)
      .WithLogger(nullptr);
}

std::string Value(int i) {
  return "value" + std::to_string(i) + std::string(i % 2 ? 100 : 10, 'x');
}

// The tables and the manifest of `dir`, each with its bytes.
std::map<std::string, std::string> Files(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename();
    if (e.path().extension() == ".sst" || name == "MANIFEST") out[name] = ReadFile(e.path());
  }
  return out;
}

class FlattenTest : public ::testing::Test {
 protected:
  // Rounds of keys, each flushed into level 0 (the first one compacted
  // deeper), written with `key`.
  void Fill(const std::string& key = "") {
    auto db = DB::OpenManaged(Small(dir_.path(), key));
    ASSERT_TRUE(db.ok()) << db.status();
    for (int round = 0; round < 3; round++) {
      for (int i = 0; i < 900; i += 10) {
        std::vector<Entry> batch;
        for (int j = i; j < i + 10; j++) {
          batch.push_back(NewEntry(y::KeyWithTs("key" + std::to_string(1000 + j), 1 + round),
                                   Value(j + round)));
        }
        ASSERT_TRUE((*db)->batchSet(std::move(batch)).ok());
      }
      if (round == 0) {
        // Closed with a level-0 compaction: the first round goes deeper.
        ASSERT_TRUE((*db)->Close().ok());
        db = DB::OpenManaged(Small(dir_.path(), key).WithCompactL0OnClose(true));
        ASSERT_TRUE(db.ok()) << db.status();
        ASSERT_TRUE((*db)->Close().ok());
        db = DB::OpenManaged(Small(dir_.path(), key));
        ASSERT_TRUE(db.ok()) << db.status();
      }
    }
    ASSERT_TRUE((*db)->Close().ok());
  }

  std::set<int> Levels(const std::string& key = "") {
    std::set<int> out;
    auto db = DB::OpenManaged(Small(dir_.path(), key));
    EXPECT_TRUE(db.ok()) << db.status();
    if (!db.ok()) return out;
    for (const TableInfo& t : (*db)->Tables()) out.insert(t.Level);
    for (int j = 0; j < 300; j += 37) {
      auto r = (*db)->get(y::KeyWithTs("key" + std::to_string(1000 + j), 100));
      EXPECT_TRUE(r.ok() && r->found()) << j;
    }
    return out;
  }

  TempDir dir_;
};

TEST_F(FlattenTest, LeavesOneLevel) {
  Fill();
  ASSERT_GT(Levels().size(), 1u);
  ToolRun r = RunTool({"flatten", "--dir", dir_.path(), "-w", "2", "--compression", "2"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Opening vallow with options = {"), std::string::npos) << r.out;
  EXPECT_EQ(Levels().size(), 1u);
}

// An encrypted database is flattened with its key file; the key is never
// printed, and a key file with a trailing newline is a 33-byte key.
TEST_F(FlattenTest, EncryptedWithKeyFile) {
  Fill(kKey);
  const std::string keyFile = dir_.Path("../key-" + fs::path(dir_.path()).filename().string());
  std::ofstream(keyFile, std::ios::binary) << kKey << "\n";
  const auto before = Files(dir_.path());
  ToolRun bad = RunTool({"flatten", "--dir", dir_.path(), "--encryption-key-file", keyFile});
  EXPECT_EQ(bad.status, 1) << bad.out;
  EXPECT_EQ(Files(dir_.path()), before);

  std::ofstream(keyFile, std::ios::binary | std::ios::trunc) << kKey;
  ToolRun r = RunTool({"flatten", "--dir", dir_.path(), "--encryption-key-file", keyFile});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out.find(kKey), std::string::npos) << "the key was printed";
  EXPECT_EQ(Levels(kKey).size(), 1u);
  fs::remove(keyFile);
}

// Bad input: exit status 1, a clear message, and every file as it was.
TEST_F(FlattenTest, BadInputChangesNothing) {
  Fill();
  const auto before = Files(dir_.path());
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"compression",
       {"--compression", "3"},
       "compression value must be one of 0 (disabled), 1 (Snappy), or 2 (ZSTD)"},
      {"missing key file", {"--encryption-key-file", dir_.Path("no-such-key")}, "no-such-key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"flatten", "--dir", dir_.path()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ToolRun r = RunTool(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE((r.out + r.err).find(c.message), std::string::npos) << r.out << r.err;
    EXPECT_EQ(Files(dir_.path()), before);
  }
  // A database another process holds.
  {
    auto db = DB::OpenManaged(Small(dir_.path()));
    ASSERT_TRUE(db.ok()) << db.status();
    const auto held = Files(dir_.path());
    ToolRun r = RunTool({"flatten", "--dir", dir_.path()});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("Cannot acquire directory lock"), std::string::npos) << r.out;
    EXPECT_EQ(Files(dir_.path()), held);
  }
}

}  // namespace
}  // namespace vallow::cmd

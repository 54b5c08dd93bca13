// `vallow backup` and `vallow restore`: restoring crafted and damaged backup
// files, refusing an existing database, and copying databases through a file
// and through a pipe.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "backup_testutil.h"
#include "base/temp_dir_testutil.h"
#include "db.h"
#include "meta.h"
#include "options.h"
#include "txn.h"
#include "vallow/run_tool_testutil.h"

namespace vallow::cmd {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::RunTool;
using testing::ToolRun;
using ::vallow::testing::BackupRecord;
using ::vallow::testing::ListVersions;
using ::vallow::testing::MakeKV;

void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
}

Options Quiet(const std::string& dir) {
  return DefaultOptions(dir).WithNumVersionsToKeep(1 << 30).WithLogger(nullptr);
}

std::vector<std::string> ListDB(const std::string& dir, const std::string& key = "") {
  auto db = DB::Open(Quiet(dir).WithEncryptionKey(key));
  EXPECT_TRUE(db.ok()) << db.status();
  if (!db.ok()) return {"<cannot open>"};
  std::vector<std::string> out = ListVersions(db->get());
  EXPECT_TRUE((*db)->Close().ok());
  return out;
}

// Every file of `dir` with its contents.
std::map<std::string, std::string> Snapshot(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out[e.path().filename()] = ReadFile(e.path());
  return out;
}

class RestoreTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return tmp_.Path(name); }
  TempDir tmp_;
};

TEST_F(RestoreTest, LoadsABackupFileIntoANewDatabase) {
  const std::string bak = Path("in.bak");
  WriteFile(bak, BackupRecord({MakeKV("a", 7, "a7"), MakeKV("a", 5, "a5"), MakeKV("b", 3, "", 1)}) +
                     BackupRecord({MakeKV("c", 100, "c100", 0, 0x5a)}));
  ToolRun run = RunTool({"restore", "--dir", Path("db"), "-f", bak, "-w", "1"});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(ListDB(Path("db")), (std::vector<std::string>{
                                    "61@7 del=0 discard=0 um=00 exp=0 a7",
                                    "61@5 del=0 discard=0 um=00 exp=0 a5",
                                    "62@3 del=1 discard=0 um=00 exp=0 ",
                                    "63@100 del=0 discard=0 um=5a exp=0 c100",
                                }));

  // An empty backup makes an empty database.
  WriteFile(Path("empty.bak"), "");
  run = RunTool({"restore", "--dir", Path("db2"), "-f", Path("empty.bak")});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_TRUE(fs::exists(Path("db2") + "/MANIFEST"));
  EXPECT_TRUE(ListDB(Path("db2")).empty());
}

// Damaged input fails with the offset of the record it hit; what came before
// it stays, and a second restore into the partial database is refused.
TEST_F(RestoreTest, DamagedBackupFailsWithTheOffset) {
  const std::string first = BackupRecord({MakeKV("a", 1, "x")});
  const std::string second = BackupRecord({MakeKV("b", 2, "y")});
  const std::string at = "offset " + std::to_string(first.size());
  struct Case {
    const char* name;
    std::string bytes;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"cut inside a length", first + second.substr(0, 4), at + " is cut short"},
      {"cut inside a payload", first + second.substr(0, 10), at + " is cut short"},
      {"bad length", first + std::string(8, '\x7f'), at + " has a bad length"},
      {"not a KVList", first + std::string("\x02\0\0\0\0\0\0\0\xff\xff", 10),
       at + " does not parse"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string bak = tmp.Path("in.bak"), db = tmp.Path("db");
    WriteFile(bak, c.bytes);
    ToolRun run = RunTool({"restore", "--dir", db, "-f", bak});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.out.find(c.want), std::string::npos) << run.out;
    EXPECT_EQ(ListDB(db), std::vector<std::string>{"61@1 del=0 discard=0 um=00 exp=0 x"});
    run = RunTool({"restore", "--dir", db, "-f", bak});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.out.find("Cannot restore to an already existing database"), std::string::npos)
        << run.out;
  }
}

// Neither an existing database nor a missing backup file lets restore touch
// anything.
TEST_F(RestoreTest, RefusesBeforeTouchingAnything) {
  const std::string db = Path("db");
  {
    auto opened = DB::Open(Quiet(db));
    ASSERT_TRUE(opened.ok()) << opened.status();
    ASSERT_TRUE((*opened)->Update([](Txn* txn) { return txn->Set("k", "v"); }).ok());
    ASSERT_TRUE((*opened)->Close().ok());
  }
  WriteFile(Path("in.bak"), BackupRecord({MakeKV("z", 9, "z")}));
  const auto before = Snapshot(db);
  ToolRun run = RunTool({"restore", "--dir", db, "-f", Path("in.bak")});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "Cannot restore to an already existing database\n");
  EXPECT_EQ(Snapshot(db), before);

  run = RunTool({"restore", "--dir", Path("new"), "-f", Path("missing.bak")});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.out.find("missing.bak"), std::string::npos) << run.out;
  EXPECT_FALSE(fs::exists(Path("new") + "/MANIFEST"));

  run = RunTool({"restore", "--dir", Path("new"), "-f", Path("in.bak"), "-w", "0"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.out.find("--max-pending-writes"), std::string::npos) << run.out;
  EXPECT_FALSE(fs::exists(Path("new") + "/MANIFEST"));
}

}  // namespace
}  // namespace vallow::cmd

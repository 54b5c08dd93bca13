// `vallow backup` and `vallow restore`: restoring crafted and damaged backup
// files, refusing an existing database, and copying databases through a file
// and through a pipe.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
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
  return DefaultOptions(dir).WithNumVersionsToKeep(1 << 30).WithIndexCacheSize(64 << 20).WithLogger(
      nullptr);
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

// A few entries of every kind in a new database at `dir`.
void FillDB(const std::string& dir, const std::string& key) {
  auto db = DB::Open(Quiet(dir).WithEncryptionKey(key).WithValueThreshold(64));
  ASSERT_TRUE(db.ok()) << db.status();
  for (int r = 0; r < 3; r++) {
    ASSERT_TRUE((*db)
                    ->Update([&](Txn* txn) {
                      for (int i = 0; i < 50; i++) {
                        std::string k = "key" + std::to_string(i);
                        if ((i + r) % 7 == 0) {
                          if (Status s = txn->Delete(k); !s.ok()) return s;
                          continue;
                        }
                        Entry e = NewEntry(k, std::string(i % 4 == 0 ? 200 : 5, 'a' + r));
                        if (i % 3 == 0) e.WithMeta(0x40 + r);
                        if (i % 5 == 0) e.ExpiresAt = 4102444800;  // 2100
                        if (Status s = txn->SetEntry(std::move(e)); !s.ok()) return s;
                      }
                      return Status();
                    })
                    .ok());
  }
  ASSERT_TRUE((*db)->Close().ok());
}

// Runs `script` under bash; returns its standard output.
std::string Shell(const std::string& script) {
  std::string out;
  FILE* p = popen(("bash -c '" + script + "'").c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// An encrypted database copied through a backup file and through a pipe,
// with the key from a file and from the environment; the key never shows.
TEST_F(RestoreTest, BackupAndRestoreCopyADatabase) {
  const std::string key(32, 'Q');
  const std::string src = Path("src");
  FillDB(src, key);
  WriteFile(Path("key"), key + "\n");
  const std::vector<std::string> want = ListDB(src, key);
  ASSERT_FALSE(want.empty());

  ToolRun run =
      RunTool({"backup", "--dir", src, "-f", Path("out.bak"), "--enc-key-file", Path("key")});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  run = RunTool(
      {"restore", "--dir", Path("dst1"), "-f", Path("out.bak"), "--enc-key-file", Path("key")});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(ListDB(Path("dst1"), key), want);

  const std::string tool = VALLOW_TOOL_PATH;
  std::string statuses =
      Shell("export VALLOW_ENC_KEY=" + key + "; " + tool + " backup -f - --dir " + src + " 2>" +
            Path("err1") + " | " + tool + " restore -f - --dir " + Path("dst2") + " >" +
            Path("out2") + " 2>" + Path("err2") + "; echo ${PIPESTATUS[@]}");
  EXPECT_EQ(statuses, "0 0\n") << ReadFile(Path("err1")) << ReadFile(Path("err2"));
  EXPECT_EQ(ListDB(Path("dst2"), key), want);
  EXPECT_EQ(ReadFile(Path("out2")), "");

  // A failure with "-f -": the message on standard error, nothing on
  // standard output, and never the key.
  statuses = Shell(tool + " backup -f - --dir " + src + " --enc-key " + std::string(32, 'W') +
                   " >" + Path("out3") + " 2>" + Path("err3") + "; echo $?");
  EXPECT_EQ(statuses, "1\n");
  EXPECT_EQ(ReadFile(Path("out3")), "");
  EXPECT_NE(ReadFile(Path("err3")), "");
  for (const char* f : {"err1", "err2", "err3", "out2"}) {
    EXPECT_EQ(ReadFile(Path(f)).find(key), std::string::npos) << f;
    EXPECT_EQ(ReadFile(Path(f)).find(std::string(32, 'W')), std::string::npos) << f;
  }

  // An empty database backs up to an empty file, replacing what was there.
  run = RunTool({"backup", "--dir", Path("empty"), "-f", Path("out.bak")});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(ReadFile(Path("out.bak")), "");
}

}  // namespace
}  // namespace vallow::cmd

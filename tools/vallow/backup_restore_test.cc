// `vallow backup` and `vallow restore`: restoring crafted and damaged backup
// files, refusing an existing database, and copying databases through a file
// and through a pipe.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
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
#include "nlohmann/json.hpp"
#include "options.h"
#include "txn.h"
#include "vallow/run_tool_testutil.h"
#include "y/coding.h"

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

// Damaged input fails with the offset of the record it hit. A file is
// walked before the database is created, so nothing is; from standard
// input, which cannot be walked ahead, what came before the damage stays,
// and a second restore into the partial database is refused.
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
    EXPECT_FALSE(fs::exists(db + "/MANIFEST"));

    const std::string tool = VALLOW_TOOL_PATH;
    EXPECT_EQ(Shell(tool + " restore -f - --dir " + db + " <" + bak + " 2>" + tmp.Path("err") +
                    "; echo $?"),
              "1\n");
    EXPECT_NE(ReadFile(tmp.Path("err")).find(c.want), std::string::npos)
        << ReadFile(tmp.Path("err"));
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

  // An empty database backs up to a header and a trailer alone, replacing
  // what was there.
  run = RunTool({"backup", "--dir", Path("empty"), "-f", Path("out.bak")});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(ReadFile(Path("out.bak")),
            ::vallow::testing::BackupHeader(0) + ::vallow::testing::BackupTrailer(0, 0, 0, 0));

  // A key file of a valid key length is the key byte for byte, as for
  // `info` and `verify`: a binary key may end in a line feed.
  const std::string binary = std::string(31, 'b') + "\n";
  FillDB(Path("bin"), binary);
  WriteFile(Path("binkey"), binary);
  run = RunTool(
      {"backup", "--dir", Path("bin"), "-f", Path("bin.bak"), "--enc-key-file", Path("binkey")});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  run = RunTool(
      {"restore", "--dir", Path("bin2"), "-f", Path("bin.bak"), "--enc-key-file", Path("binkey")});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(ListDB(Path("bin2"), binary), ListDB(Path("bin"), binary));
}

// One round of changes to the database at `dir`: round 0 creates keys,
// later rounds overwrite some, delete some (a key deleted in one round may
// come back in the next), add new ones and set versions that discard older
// ones; every seventh key expires at `expireSoon` (0: never).
void ChangeDB(const std::string& dir, int round, uint64_t expireSoon) {
  auto db = DB::Open(Quiet(dir).WithValueThreshold(64));
  ASSERT_TRUE(db.ok()) << db.status();
  ASSERT_TRUE((*db)
                  ->Update([&](Txn* txn) {
                    for (int i = 0; i < 40 + 10 * round; i++) {
                      const std::string k = fmt::format("key{:03d}", i);
                      if (round > 0 && (i + round) % 5 == 0) {
                        if (Status s = txn->Delete(k); !s.ok()) return s;
                        continue;
                      }
                      if (round > 0 && i % 3 == 0) continue;  // unchanged this round
                      Entry e = NewEntry(
                          k, std::string(i % 4 == 0 ? 100 : 5, 'a' + round) + std::to_string(i));
                      if (i % 6 == 0) e.WithMeta(0x20 + round);
                      if (i % 7 == 0) e.ExpiresAt = expireSoon;
                      if ((i + round) % 11 == 0) e.WithDiscard();
                      if (Status s = txn->SetEntry(std::move(e)); !s.ok()) return s;
                    }
                    return Status();
                  })
                  .ok());
  ASSERT_TRUE((*db)->Close().ok());
}

// Runs `backup` with `args` and "--json"; returns the parsed JSON line and
// checks the line on standard error that names the next --since.
nlohmann::json BackupJSON(std::vector<std::string> args) {
  args.insert(args.begin(), "backup");
  args.push_back("--json");
  ToolRun run = RunTool(args);
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  nlohmann::json j = nlohmann::json::parse(run.out, nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << run.out;
  if (j.is_discarded()) return nlohmann::json::object();
  const std::string want = "To back up only what changes from now on, pass --since " +
                           std::to_string(j.value("until", 0ull));
  EXPECT_NE(run.err.find(want), std::string::npos) << run.err;
  return j;
}

// The records of a backup file, each with its length field.
std::vector<std::string> Records(const std::string& file) {
  std::vector<std::string> out;
  for (size_t off = 0; off + 8 <= file.size();) {
    uint64_t len = y::GetLittleEndian64(file.data() + off);
    out.push_back(file.substr(off, 8 + len));
    off += 8 + len;
  }
  return out;
}

// A full backup and two incremental ones, with overwrites, deletes and keys
// expiring in between, restore what one full backup of the end state
// restores, version by version. Broken chains are refused before anything
// is created.
TEST_F(RestoreTest, ChainOfIncrementalBackups) {
  const std::string src = Path("src");
  // Live when the full backup is taken, expired before the first incremental one.
  const uint64_t soon = static_cast<uint64_t>(std::time(nullptr)) + 2;
  ChangeDB(src, 0, soon);
  nlohmann::json full = BackupJSON({"--dir", src, "-f", Path("full.bak")});
  EXPECT_EQ(full.value("since", 1ull), 0u);
  EXPECT_EQ(full.value("file", ""), Path("full.bak"));
  EXPECT_EQ(full.value("bytes", 0ull), ReadFile(Path("full.bak")).size());
  EXPECT_GT(full.value("entries", 0ull), 0u);

  // The keys that were to expire soon have expired before the next backup.
  while (static_cast<uint64_t>(std::time(nullptr)) < soon) ::usleep(50000);
  ChangeDB(src, 1, soon);
  const std::string until1 = std::to_string(full.value("until", 0ull));
  nlohmann::json incr1 = BackupJSON({"--dir", src, "-f", Path("i1.bak"), "--since", until1});
  EXPECT_EQ(incr1.value("since", 0ull), full.value("until", 1ull));
  EXPECT_GT(incr1.value("until", 0ull), incr1.value("since", 0ull));

  ChangeDB(src, 2, soon);
  const std::string until2 = std::to_string(incr1.value("until", 0ull));
  nlohmann::json incr2 = BackupJSON({"--dir", src, "-f", Path("i2.bak"), "--since", until2});
  EXPECT_LT(incr2.value("entries", 0ull), full.value("entries", 0ull) * 2);

  // Nothing changed: the next since stays where it was.
  const std::string until3 = std::to_string(incr2.value("until", 0ull));
  nlohmann::json incr3 = BackupJSON({"--dir", src, "-f", Path("i3.bak"), "--since", until3});
  EXPECT_EQ(incr3.value("until", 0ull), incr2.value("until", 1ull));
  EXPECT_EQ(incr3.value("entries", 1ull), 0u);

  ToolRun run = RunTool({"backup", "--dir", src, "-f", Path("final.bak")});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  run = RunTool({"restore", "--dir", Path("once"), "-f", Path("final.bak")});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  run = RunTool({"restore", "--dir", Path("chain"), "-f", Path("full.bak"), "-f", Path("i1.bak"),
                 "--backup-file", Path("i2.bak"), "-f", Path("i3.bak")});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  const std::vector<std::string> want = ListDB(src);
  ASSERT_FALSE(want.empty());
  EXPECT_EQ(ListDB(Path("once")), want);
  EXPECT_EQ(ListDB(Path("chain")), want);

  // With "-f -" the JSON line goes to standard error, after the backup.
  const std::string tool = VALLOW_TOOL_PATH;
  EXPECT_EQ(Shell(tool + " backup --json -f - --since " + until3 + " --dir " + src + " >" +
                  Path("piped.bak") + " 2>" + Path("piped.err") + "; echo $?"),
            "0\n");
  EXPECT_EQ(ReadFile(Path("piped.bak")), ReadFile(Path("i3.bak")));
  EXPECT_NE(ReadFile(Path("piped.err")).find("\"file\":\"-\""), std::string::npos)
      << ReadFile(Path("piped.err"));

  // Damaged and misordered chains.
  const std::string fullBytes = ReadFile(Path("full.bak"));
  std::vector<std::string> records = Records(fullBytes);
  ASSERT_GE(records.size(), 3u);
  WriteFile(Path("no-trailer.bak"), fullBytes.substr(0, fullBytes.size() - records.back().size()));
  WriteFile(Path("cut.bak"), fullBytes.substr(0, fullBytes.size() - 3));
  WriteFile(Path("i1-copy.bak"), ReadFile(Path("i1.bak")));
  WriteFile(Path("legacy.bak"), BackupRecord({MakeKV("old", 7, "v7"), MakeKV("old", 5, "v5")}));
  struct Case {
    const char* name;
    std::vector<std::string> files;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"a gap",
       {"full.bak", "i2.bak"},
       "gap in the chain: " + Path("full.bak") + " ends at version " + until1},
      {"wrong order", {"full.bak", "i2.bak", "i1.bak"}, "gap in the chain"},
      {"an older one after a newer one",
       {"full.bak", "i1.bak", "i2.bak", "i1-copy.bak"},
       "wrong order: " + Path("i1-copy.bak") + " holds the versions after " + until1},
      {"a duplicate", {"full.bak", "i1.bak", "i1-copy.bak"}, "wrong order"},
      {"the same file twice", {"full.bak", "full.bak"}, Path("full.bak") + " is given twice"},
      {"no full backup first", {"i1.bak", "i2.bak"}, "a chain starts with a full backup"},
      {"an incremental alone", {"i1.bak"}, "a chain starts with a full backup"},
      {"a headerless file in a chain", {"legacy.bak", "i1.bak"}, "has no backup header"},
      {"a headerless file after a full one", {"full.bak", "legacy.bak"}, "has no backup header"},
      {"cut at a record boundary", {"no-trailer.bak"}, "backup is incomplete"},
      {"cut at a record boundary, in a chain",
       {"no-trailer.bak", "i1.bak"},
       "backup is incomplete"},
      {"cut inside a record", {"full.bak", "cut.bak"}, "is cut short"},
      {"standard input in a chain", {"full.bak", "-"}, "standard input (-f -) restores alone"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    std::vector<std::string> args = {"restore", "--dir", tmp.Path("db")};
    for (const std::string& f : c.files) {
      args.push_back("-f");
      args.push_back(f == "-" ? f : Path(f));
    }
    run = RunTool(args);
    EXPECT_EQ(run.status, 1);
    const std::string& msg = c.files.back() == "-" ? run.err : run.out;
    EXPECT_NE(msg.find(c.want), std::string::npos) << msg;
    EXPECT_FALSE(fs::exists(tmp.Path("db"))) << "restore created the database";
  }

  // Another build's backup, without header and trailer, restores alone.
  run = RunTool({"restore", "--dir", Path("legacy"), "-f", Path("legacy.bak")});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(ListDB(Path("legacy")), (std::vector<std::string>{
                                        "6f6c64@7 del=0 discard=0 um=00 exp=0 v7",
                                        "6f6c64@5 del=0 discard=0 um=00 exp=0 v5",
                                    }));
}

// A restore killed at any moment leaves either no database, which a second
// restore then makes complete, or one that a second restore refuses.
TEST_F(RestoreTest, KilledChainRestoreIsRefusedOrRedone) {
  const std::string src = Path("src");
  FillDB(src, "");
  ChangeDB(src, 0, 0);
  ToolRun run = RunTool({"backup", "--dir", src, "-f", Path("full.bak"), "--json"});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  const uint64_t until = nlohmann::json::parse(run.out).value("until", 0ull);
  ChangeDB(src, 1, 0);
  run = RunTool({"backup", "--dir", src, "-f", Path("i1.bak"), "--since", std::to_string(until)});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  const std::vector<std::string> want = ListDB(src);

  // A delay in milliseconds, or -1: as soon as the database appears, when
  // the load has just begun.
  for (int delayMs : {0, 3, 10, -1, 30}) {
    SCOPED_TRACE(delayMs);
    TempDir tmp;
    const std::string db = tmp.Path("db");
    std::vector<std::string> argvStore = {VALLOW_TOOL_PATH, "restore", "--dir",        db,   "-f",
                                          Path("full.bak"), "-f",      Path("i1.bak"), "-w", "1"};
    std::vector<char*> argv;
    for (std::string& a : argvStore) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    int wstatus = 0;
    bool reaped = false;
    if (delayMs >= 0) {
      ::usleep(static_cast<useconds_t>(delayMs) * 1000);
    } else {
      while (!fs::exists(db + "/MANIFEST") && !reaped) {
        reaped = ::waitpid(pid, &wstatus, WNOHANG) == pid;
        ::usleep(200);
      }
    }
    if (!reaped) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &wstatus, 0);
    }

    const bool existed = fs::exists(db + "/MANIFEST");
    run = RunTool({"restore", "--dir", db, "-f", Path("full.bak"), "-f", Path("i1.bak")});
    if (existed) {
      EXPECT_EQ(run.status, 1);
      EXPECT_EQ(run.out, "Cannot restore to an already existing database\n");
    } else {
      ASSERT_EQ(run.status, 0) << run.out << run.err;
      EXPECT_EQ(ListDB(db), want);
    }
  }
}

}  // namespace
}  // namespace vallow::cmd

// `vallow rotate`: the round trip on an encrypted database, bad input that
// must change nothing, keys from files and the environment, and kill -9
// during a rotation, which must leave a registry that one of the two keys
// opens.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "base/temp_dir_testutil.h"
#include "db.h"
#include "item.h"
#include "key_registry.h"
#include "txn.h"
#include "vallow/run_tool_testutil.h"

namespace vallow::cmd {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::RunTool;
using testing::ToolRun;

const std::string kKeyA(32, 'A');
const std::string kKeyB = "0123456789abcdef0123456789ABCDEF";

void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
}

// An encrypted database (key A) with small values in the tables and large
// ones in the value log, closed; key files for A, B and a wrong key.
class RotateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.Path("db");
    WriteFile(KeyFile("a"), kKeyA);
    WriteFile(KeyFile("b"), kKeyB);
    WriteFile(KeyFile("wrong"), std::string(32, 'W'));
    auto db = DB::Open(Opts(kKeyA));
    ASSERT_TRUE(db.ok()) << db.status();
    for (int i = 0; i < 200; i++) {
      ASSERT_TRUE((*db)->Update([i](Txn* txn) { return txn->Set(Key(i), Value(i)); }).ok());
    }
    ASSERT_TRUE((*db)->Close().ok());
  }

  Options Opts(const std::string& key) const {
    return DefaultOptions(dir_)
        .WithEncryptionKey(key)
        .WithIndexCacheSize(1 << 20)
        .WithValueThreshold(256)
        .WithLogger(nullptr);
  }
  static std::string Key(int i) { return "key" + std::to_string(i); }
  static std::string Value(int i) {
    return std::string(i % 3 == 0 ? 1000 : 10, static_cast<char>('a' + i % 26));
  }
  std::string KeyFile(const std::string& name) const { return tmp_.Path("key-" + name); }

  // Every file of the database with its bytes.
  std::map<std::string, std::string> Snapshot() const {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::directory_iterator(dir_)) {
      files[e.path().filename()] = ReadFile(e.path());
    }
    return files;
  }

  // Opens the database with `key` and checks every entry.
  void ExpectReadable(const std::string& key) {
    auto db = DB::Open(Opts(key));
    ASSERT_TRUE(db.ok()) << db.status();
    std::unique_ptr<Txn> txn = (*db)->NewTransaction(false);
    for (int i = 0; i < 200; i++) {
      Result<Item> item = txn->Get(Key(i));
      ASSERT_TRUE(item.ok()) << Key(i) << ": " << item.status();
      EXPECT_EQ(*item->ValueCopy(), Value(i));
    }
    txn->Discard();
    EXPECT_TRUE((*db)->Close().ok());
  }
  void ExpectMismatch(const std::string& key) {
    auto db = DB::Open(Opts(key));
    ASSERT_FALSE(db.ok());
    EXPECT_NE(db.status().message().find("Encryption key mismatch"), std::string::npos)
        << db.status();
  }

  ToolRun Rotate(std::vector<std::string> args) {
    args.insert(args.begin(), {"rotate", "--dir", dir_});
    ToolRun run = RunTool(args);
    for (const std::string* k : {&kKeyA, &kKeyB}) {
      EXPECT_EQ(run.out.find(*k), std::string::npos) << "a key was printed";
      EXPECT_EQ(run.err.find(*k), std::string::npos) << "a key was printed";
    }
    return run;
  }

  TempDir tmp_;
  std::string dir_;
};

// Only the registry changes; the new key reads everything, the old one is
// refused.
TEST_F(RotateTest, RoundTrip) {
  std::map<std::string, std::string> before = Snapshot();
  ToolRun run = Rotate({"-o", KeyFile("a"), "-n", KeyFile("b")});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.out, "");
  std::map<std::string, std::string> after = Snapshot();
  EXPECT_NE(after["KEYREGISTRY"], before["KEYREGISTRY"]);
  after.erase("KEYREGISTRY");
  before.erase("KEYREGISTRY");
  EXPECT_EQ(after, before) << "a table or log file was rewritten";
  ExpectReadable(kKeyB);
  ExpectMismatch(kKeyA);

  // Back to A, with the keys named by the "-file" flags and then by the
  // environment.
  run = Rotate({"--old-key-file", KeyFile("b"), "--new-key-file", KeyFile("a")});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  ExpectReadable(kKeyA);
  setenv("VALLOW_OLD_KEY", kKeyA.c_str(), 1);
  setenv("VALLOW_NEW_KEY", kKeyB.c_str(), 1);
  run = Rotate({});
  unsetenv("VALLOW_OLD_KEY");
  unsetenv("VALLOW_NEW_KEY");
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  ExpectReadable(kKeyB);
}

// Each refusal exits 1 with a clear message and leaves every file as it
// was.
TEST_F(RotateTest, BadInputChangesNothing) {
  WriteFile(KeyFile("short"), std::string(20, 's'));
  WriteFile(KeyFile("newline"), kKeyB + "\n");  // a key file is used byte for byte
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"wrong old key", {"-o", KeyFile("wrong"), "-n", KeyFile("b")}, "Encryption key mismatch"},
      {"no old key", {"-n", KeyFile("b")}, "Encryption key mismatch"},
      {"new key of 20 bytes",
       {"-o", KeyFile("a"), "-n", KeyFile("short")},
       "Encryption key's length should beeither 16, 24, or 32 bytes"},
      {"new key with a line break",
       {"-o", KeyFile("a"), "-n", KeyFile("newline")},
       "Encryption key's length should beeither 16, 24, or 32 bytes"},
      {"missing key file",
       {"-o", KeyFile("a"), "-n", "/nonexistent/key"},
       "while reading the encryption key file /nonexistent/key"},
      {"two different old key files",
       {"-o", KeyFile("a"), "--old-key-file", KeyFile("b"), "-n", KeyFile("b")},
       "--old-key-path and --old-key-file name different files"},
  };
  const std::map<std::string, std::string> before = Snapshot();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ToolRun run = Rotate(c.args);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.out.find(c.want), std::string::npos) << run.out;
    EXPECT_EQ(Snapshot(), before);
  }

  {
    // A running database appends data keys to the registry: rotating under
    // it would lose them.
    auto db = DB::Open(Opts(kKeyA));
    ASSERT_TRUE(db.ok()) << db.status();
    // (The open database's log files are large sparse mappings: only the
    // registry is compared.)
    const std::string reg = ReadFile(dir_ + "/KEYREGISTRY");
    ToolRun run = Rotate({"-o", KeyFile("a"), "-n", KeyFile("b")});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.out.find("Another process is using this Vallow database"), std::string::npos)
        << run.out;
    EXPECT_EQ(ReadFile(dir_ + "/KEYREGISTRY"), reg);
    EXPECT_TRUE((*db)->Close().ok());
  }

  // A damaged record: the registry is refused, not rewritten without it.
  std::string reg = ReadFile(dir_ + "/KEYREGISTRY");
  ASSERT_GT(reg.size(), 40u);
  reg[reg.size() - 1] ^= 0x01;
  WriteFile(dir_ + "/KEYREGISTRY", reg);
  const std::map<std::string, std::string> damaged = Snapshot();
  ToolRun run = Rotate({"-o", KeyFile("a"), "-n", KeyFile("b")});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.out.find("checksum mismatch"), std::string::npos) << run.out;
  EXPECT_EQ(Snapshot(), damaged);
}

// The data keys of the registry in `dir` opened with `key`, or the error.
Result<std::vector<std::string>> PlainKeys(const std::string& dir, const std::string& key) {
  KeyRegistryOptions o;
  o.Dir = dir;
  o.ReadOnly = true;
  o.EncryptionKey = key;
  auto reg = OpenKeyRegistry(o);
  if (!reg.ok()) return reg.status();
  std::vector<std::string> keys;
  for (const auto& dk : (*reg)->DataKeys()) {
    keys.push_back(std::to_string(dk->key_id()) + ":" + dk->data());
  }
  return keys;
}

// kill -9 of the tool at a random moment of a rotation, again and again:
// every time one of the two keys opens the registry with all data keys.
// VALLOW_ROTATE_KILL_CYCLES sets the number of kills (default 20).
TEST_F(RotateTest, KillDuringRotate) {
  int cycles = 20;
  if (const char* c = std::getenv("VALLOW_ROTATE_KILL_CYCLES")) cycles = std::atoi(c);
  Result<std::vector<std::string>> want = PlainKeys(dir_, kKeyA);
  ASSERT_TRUE(want.ok()) << want.status();
  std::mt19937 rng(42);
  bool isA = true;  // which key the registry is under now
  int completed = 0;
  for (int i = 0; i < cycles; i++) {
    std::vector<std::string> store = {
        VALLOW_TOOL_PATH,        "rotate", "--dir", dir_, "-o", KeyFile(isA ? "a" : "b"), "-n",
        KeyFile(isA ? "b" : "a")};
    std::vector<char*> argv;
    for (std::string& a : store) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    usleep(std::uniform_int_distribution<useconds_t>(0, 20000)(rng));
    kill(pid, SIGKILL);
    int wstatus = 0;
    ASSERT_EQ(waitpid(pid, &wstatus, 0), pid);
    if (WIFEXITED(wstatus)) {
      EXPECT_EQ(WEXITSTATUS(wstatus), 0);
      completed++;
    }

    Result<std::vector<std::string>> a = PlainKeys(dir_, kKeyA);
    Result<std::vector<std::string>> b = PlainKeys(dir_, kKeyB);
    ASSERT_NE(a.ok(), b.ok()) << "cycle " << i << ": " << a.status() << " / " << b.status();
    EXPECT_EQ(a.ok() ? *a : *b, *want);
    isA = a.ok();
  }
  ExpectReadable(isA ? kKeyA : kKeyB);
  RecordProperty("completed", completed);
}

}  // namespace
}  // namespace vallow::cmd

// `vallow bank test` and `vallow bank disect` run as the built tool: a long
// concurrent run with both copies must keep every total; the same run
// without conflict detection must be caught; a run killed part-way must
// reopen with its total intact; disect must find a planted bad commit.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/temp_dir_testutil.h"
#include "db.h"
#include "options.h"
#include "txn.h"
#include "vallow/run_tool_testutil.h"

namespace vallow::cmd {
namespace {

using testing::ReadFile;
using testing::RunTool;
using testing::ToolRun;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// How long the loaded run lasts: VALLOW_BANK_SECONDS when set, else 60
// seconds in a plain build and 3 under the sanitizers, which slow the tool
// down many times over and run every test a second and third time.
std::string LoadedRunDuration() {
  if (const char* env = std::getenv("VALLOW_BANK_SECONDS"); env != nullptr && *env != '\0') {
    return std::string(env) + "s";
  }
  return kSanitized ? "3s" : "60s";
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The sum of every account's balance at the newest state, opening the
// database normally (which replays what the memtable logs hold).
void ExpectBalanced(const std::string& dir, int64_t accounts) {
  auto db = DB::Open(DefaultOptions(dir).WithLogger(nullptr));
  ASSERT_TRUE(db.ok()) << db.status();
  uint64_t total = 0;
  Status s = (*db)->View([&](Txn* txn) -> Status {
    for (int64_t n = 0; n < accounts; n++) {
      Result<Item> item = txn->Get("account:" + std::to_string(n));
      if (!item.ok()) return item.status();
      Result<std::string> val = item->ValueCopy();
      if (!val.ok()) return val.status();
      total += std::stoull(*val);
    }
    return Status();
  });
  EXPECT_TRUE(s.ok()) << s;
  EXPECT_EQ(total, static_cast<uint64_t>(accounts) * 100);
  EXPECT_TRUE((*db)->Close().ok());
}

TEST(BankTest, ConcurrentTransfersKeepEveryCopyBalanced) {
  TempDir tmp;
  const std::string dir = tmp.Path("bank");
  ToolRun run = RunTool({"bank", "test", "--dir", dir, "--conc", "16", "--check_stream",
                         "--check_subscriber", "--duration", LoadedRunDuration()});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_TRUE(Contains(run.err, "Running with 10000 accounts, and 16 goroutines.")) << run.err;
  EXPECT_TRUE(Contains(run.err, "Test OK")) << run.err;
  EXPECT_FALSE(Contains(run.err, "Balance did NOT match up")) << run.err;
  // The subscriber's copy holds the opening balances too, so its total is
  // computed rather than stopped by an account no transfer touched.
  EXPECT_FALSE(Contains(run.err, "Error while calculating")) << run.err;
  if (!kSanitized) {
    EXPECT_TRUE(Contains(run.err, "Received stream")) << run.err;
  }
}

// Without conflict detection two transfers that read the same account both
// commit, and one of the updates is lost. A handful of accounts makes such
// overlaps certain within moments; the run stops at the first wrong sum.
TEST(BankTest, LostUpdatesWithoutConflictDetectionFailTheTest) {
  TempDir tmp;
  ToolRun run = RunTool({"bank", "test", "--dir", tmp.Path("bank"), "--accounts", "5", "--conc",
                         "16", "--check_stream", "--check_subscriber", "--detect_conflicts=false",
                         "--duration", "5m"});
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_TRUE(Contains(run.err, "Balance did NOT match up. Expected: 500.")) << run.err;
  EXPECT_TRUE(Contains(run.err, "Test FAILED")) << run.err;
  EXPECT_TRUE(Contains(run.out, "Test FAILED")) << run.out;
}

// A small run with one transfer task, encrypted, then disect with the key:
// every state sums correctly.
TEST(BankTest, SmallEncryptedRunThenDisectFindsNothing) {
  TempDir tmp;
  const std::string dir = tmp.Path("bank");
  const std::string key = "0123456789abcdef";
  ToolRun run = RunTool(
      {"bank", "test", "--dir", dir, "-a", "2", "-c", "1", "-d", "1s", "--encryption-key", key});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_TRUE(Contains(run.err, "Running with 2 accounts, and 1 goroutines.")) << run.err;
  EXPECT_FALSE(Contains(run.err, key)) << "the key must never be logged";

  ToolRun disect = RunTool({"bank", "disect", "--dir", dir, "-a", "2", "--decryption-key", key});
  EXPECT_EQ(disect.status, 0) << disect.out << disect.err;
  EXPECT_TRUE(Contains(disect.out, "opened db\n")) << disect.out;
  EXPECT_TRUE(Contains(disect.out, "No violation found at ts: ")) << disect.out;
  EXPECT_TRUE(Contains(disect.out, "Nothing found. Exiting.\n")) << disect.out;

  ToolRun nokey = RunTool({"bank", "disect", "--dir", dir, "-a", "2"});
  EXPECT_EQ(nokey.status, 1) << nokey.out;
}

// SIGKILL part-way through a run: what committed is all there (each
// transfer whole or not at all) and no past state sums wrongly.
TEST(BankTest, KilledRunReopensBalanced) {
  TempDir tmp;
  const std::string dir = tmp.Path("bank");
  const std::string errPath = tmp.Path("stderr");
  std::vector<std::string> args = {
      VALLOW_TOOL_PATH, "bank", "test", "--dir", dir, "-a", "100", "-c", "8", "-d", "10m"};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid;
  ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);

  // Wait for the transfers to start, then let them run a moment: the kill
  // must land among commits, not before them.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (!Contains(ReadFile(errPath), "Commencing test.") &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  int wstatus = 0;
  ASSERT_EQ(waitpid(pid, &wstatus, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(wstatus)) << ReadFile(errPath);
  ASSERT_TRUE(Contains(ReadFile(errPath), "Commencing test.")) << ReadFile(errPath);

  // A read-only open refuses the torn tail of the memtable log; the normal
  // open first truncates it, as an operator's reopen would.
  ExpectBalanced(dir, 100);
  ToolRun disect = RunTool({"bank", "disect", "--dir", dir, "-a", "100"});
  EXPECT_EQ(disect.status, 0) << disect.out << disect.err;
  EXPECT_TRUE(Contains(disect.out, "No violation found at ts: ")) << disect.out << disect.err;
  EXPECT_TRUE(Contains(disect.out, "Nothing found. Exiting.\n")) << disect.out << disect.err;
}

// What one commit writes: account number and balance.
using Commit = std::vector<std::pair<int, std::string>>;

// Databases made commit by commit; disect bisects their read timestamps.
TEST(BankTest, DisectFindsTheFirstBadCommit) {
  struct Case {
    const char* name;
    std::vector<Commit> commits;  // commit i gets timestamp i + 1
    std::vector<std::string> args;
    int status;
    std::vector<std::string> out;  // expected in standard output, in order
  };
  const Commit open4 = {{0, "100"}, {1, "100"}, {2, "100"}, {3, "100"}};
  const std::vector<Case> cases = {
      {"bad third commit",
       {open4, {{0, "95"}, {1, "105"}}, {{2, "90"}}, {{1, "100"}, {3, "105"}}},
       {"-a", "4", "-p", "12"},
       0,
       {"Violation at ts: 3\n", "\n", "Comparing @ts=2 with @ts=3\n",
        "Index: 2. Account [{Id:2 Bal:100}] -> [{Id:2 Bal:90}]\n", "Comparing @ts=1 with @ts=2\n",
        "Index: 0. Account [{Id:0 Bal:100}] -> [{Id:0 Bal:95}]\n",
        "Index: 1. Account [{Id:1 Bal:100}] -> [{Id:1 Bal:105}]\n"}},
      {"one previous version only",
       {open4, {{0, "95"}, {1, "105"}}, {{2, "90"}}},
       {"-a", "4", "-p", "1"},
       0,
       {"Violation at ts: 3\n", "Comparing @ts=2 with @ts=3\n"}},
      // At timestamp 1 accounts 2 and 3 do not exist yet: that state
      // counts as right, and there is nothing earlier to compare with.
      {"accounts created by the bad commit",
       {{{0, "100"}, {1, "100"}}, {{2, "100"}, {3, "101"}}},
       {"-a", "4"},
       0,
       {"Violation at ts: 2\n", "\n"}},
      {"every state sums right",
       {open4, {{0, "95"}, {1, "105"}}},
       {"-a", "4"},
       0,
       {"No violation found at ts: 2\n", "Nothing found. Exiting.\n"}},
      {"only the accounts checked count",
       {open4, {{3, "0"}}},
       {"-a", "3"},
       0,
       {"Nothing found. Exiting.\n"}},
      {"empty database", {}, {"-a", "4"}, 0, {"opened db\n", "Nothing found. Exiting.\n"}},
      {"balance that is no number", {open4, {{1, "1O0"}}}, {"-a", "4"}, 1, {"\"1O0\""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string dir = tmp.Path("bank");
    {
      auto db = DB::Open(DefaultOptions(dir).WithLogger(nullptr));
      ASSERT_TRUE(db.ok()) << db.status();
      for (const Commit& commit : c.commits) {
        Status s = (*db)->Update([&](Txn* txn) -> Status {
          for (const auto& [n, bal] : commit) {
            VALLOW_RETURN_IF_ERROR(txn->Set("account:" + std::to_string(n), bal));
          }
          return Status();
        });
        ASSERT_TRUE(s.ok()) << s;
      }
      ASSERT_TRUE((*db)->Close().ok());
    }
    std::vector<std::string> args = {"bank", "disect", "--dir", dir};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ToolRun run = RunTool(args);
    EXPECT_EQ(run.status, c.status) << run.out << run.err;
    size_t at = 0;
    for (const std::string& want : c.out) {
      size_t found = run.out.find(want, at);
      EXPECT_NE(found, std::string::npos) << "missing " << want << " in:\n" << run.out << run.err;
      if (found != std::string::npos) at = found + want.size();
    }
  }
}

}  // namespace
}  // namespace vallow::cmd

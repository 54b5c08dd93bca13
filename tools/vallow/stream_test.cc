#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/temp_dir_testutil.h"
#include "db.h"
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

}  // namespace
}  // namespace vallow::cmd

// The progress lines of the long commands as an operator sees them when
// standard error is not a terminal: plain lines ending in a final "done"
// line, never on standard output, and none at all with --quiet, which
// still lets errors through.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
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
using testing::ReadFile;
using testing::RunTool;
using testing::ToolRun;

// The lines of `text` that begin with `prefix`.
std::vector<std::string> LinesStartingWith(const std::string& text, const std::string& prefix) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    if (eol == std::string::npos) eol = text.size();
    const std::string line = text.substr(pos, eol - pos);
    if (line.starts_with(prefix)) out.push_back(line);
    pos = eol + 1;
  }
  return out;
}

// A database with small values in the tables and larger ones in the value
// log, and a backup of it made by the engine.
class ProgressCommandTest : public ::testing::Test {
 public:
  void SetUp() override {
    db_ = tmp_.Path("db");
    auto db = DB::Open(DefaultOptions(db_).WithValueThreshold(64).WithLogger(nullptr));
    ASSERT_TRUE(db.ok()) << db.status();
    for (int batch = 0; batch < 4; batch++) {
      Status st = (*db)->Update([batch](Txn* t) {
        for (int i = 0; i < 250; i++) {
          const int n = batch * 250 + i;
          Status s = t->Set("key" + std::to_string(n), std::string(n % 3 == 0 ? 200 : 20, 'v'));
          if (!s.ok()) return s;
        }
        return Status();
      });
      ASSERT_TRUE(st.ok()) << st;
    }
    backup_ = tmp_.Path("db.bak");
    std::ofstream out(backup_, std::ios::binary);
    auto written = (*db)->Backup(
        [&out](std::string_view b) {
          out.write(b.data(), static_cast<std::streamsize>(b.size()));
          return Status();
        },
        0);
    ASSERT_TRUE(written.ok()) << written.status();
    out.close();
    ASSERT_TRUE((*db)->Close().ok());
  }

  TempDir tmp_;
  std::string db_, backup_;
};

TEST_F(ProgressCommandTest, PlainLinesOnStandardErrorOnlyAndNoneWhenQuiet) {
  struct Case {
    const char* label;  // first word of the progress lines
    // The arguments; `out` is a fresh path for whatever the run creates.
    std::function<std::vector<std::string>(const std::string& out)> args;
    bool stdoutToFile = false;  // the command writes its data to standard output
  };
  const std::vector<Case> cases = {
      {"backup",
       [&](const std::string& out) {
         return std::vector<std::string>{"backup", "--dir", db_, "-f", out};
       }},
      {"backup",
       [&](const std::string&) {
         return std::vector<std::string>{"backup", "--dir", db_, "-f", "-"};
       },
       true},
      {"restore",
       [&](const std::string& out) {
         return std::vector<std::string>{"restore", "--dir", out, "-f", backup_};
       }},
      {"stream",
       [&](const std::string& out) {
         return std::vector<std::string>{"stream", "--dir", db_, "-o", out};
       }},
      {"stream",
       [&](const std::string& out) {
         return std::vector<std::string>{"stream", "--dir", db_, "-f", out};
       }},
      {"flatten",
       [&](const std::string&) {
         return std::vector<std::string>{"flatten", "--dir", db_};
       }},
      {"verify",
       [&](const std::string&) {
         return std::vector<std::string>{"verify", "--dir", db_};
       }},
      {"benchmark write",
       [&](const std::string& out) {
         return std::vector<std::string>{"benchmark", "write", "--dir", out, "-m", "0.002"};
       }},
  };
  int run = 0;
  for (const Case& c : cases) {
    for (bool quiet : {false, true}) {
      const std::string out = tmp_.Path("out" + std::to_string(run++));
      std::vector<std::string> args = c.args(out);
      std::string trace;
      for (const std::string& a : args) trace += a + " ";
      SCOPED_TRACE(trace + (quiet ? "--quiet" : ""));
      args.insert(args.end(), {"--debug-addr", ""});
      if (quiet) args.push_back("--quiet");
      const std::string data = tmp_.Path("stdout" + std::to_string(run));
      if (c.stdoutToFile) std::ofstream(data).close();
      ToolRun r = RunTool(args, c.stdoutToFile ? data.c_str() : nullptr);
      ASSERT_EQ(r.status, 0) << r.out << r.err;
      const std::string prefix = std::string(c.label) + ": ";
      const std::vector<std::string> lines = LinesStartingWith(r.err, prefix);
      if (quiet) {
        EXPECT_TRUE(lines.empty()) << r.err;
      } else {
        ASSERT_FALSE(lines.empty()) << r.err;
        EXPECT_TRUE(lines.back().starts_with(prefix + "done, ")) << lines.back();
        // Each command counts what it did (flatten may have nothing to move).
        if (std::string(c.label) != "flatten") {
          EXPECT_FALSE(lines.back().starts_with(prefix + "done, 0 ")) << lines.back();
        }
        // Not a terminal: no line is rewritten in place.
        EXPECT_EQ(r.err.find('\r'), std::string::npos) << r.err;
      }
      const std::string stdoutText = c.stdoutToFile ? ReadFile(data) : r.out;
      EXPECT_EQ(stdoutText.find(prefix), std::string::npos) << "progress on standard output";
      if (c.stdoutToFile) {
        // The backup on standard output loads back whole.
        ToolRun back = RunTool({"restore", "--dir", out, "-f", data, "--debug-addr", "", "-q"});
        EXPECT_EQ(back.status, 0) << back.out << back.err;
      }
    }
  }
}

// A failing command ends its progress as stopped; --quiet hides that line
// but never the error.
TEST_F(ProgressCommandTest, FailureSaysStoppedAndQuietKeepsTheError) {
  for (bool quiet : {false, true}) {
    SCOPED_TRACE(quiet ? "quiet" : "not quiet");
    std::vector<std::string> args = {"verify", "--dir", tmp_.Path("missing"), "--debug-addr", ""};
    if (quiet) args.push_back("--quiet");
    ToolRun r = RunTool(args);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("No such file or directory"), std::string::npos) << r.out;
    const std::vector<std::string> lines = LinesStartingWith(r.err, "verify: ");
    if (quiet) {
      EXPECT_TRUE(lines.empty()) << r.err;
    } else {
      ASSERT_FALSE(lines.empty()) << r.err;
      EXPECT_TRUE(lines.back().starts_with("verify: stopped after ")) << lines.back();
    }
  }
}

}  // namespace
}  // namespace vallow::cmd

// Runs the built vallow binary and checks what the command line does: help
// texts and defaults, the mandatory --dir, persistent flags given before or
// after the subcommand, and that every kind of bad input ends with an error
// line on standard output and status 1.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "base/temp_dir_testutil.h"
#include "vallow/run_tool_testutil.h"

namespace {

using vallow::TempDir;
using vallow::cmd::testing::ReadFile;
using vallow::cmd::testing::RunTool;
using vallow::cmd::testing::StripDiagnostics;
using vallow::cmd::testing::ToolRun;

std::string Join(const std::vector<std::string>& args) {
  std::string s = "vallow";
  for (const std::string& a : args) s += " '" + a + "'";
  return s;
}

struct Case {
  std::vector<std::string> args;
  int want_status;
  std::vector<std::string> want_out;  // each must appear in standard output
};

// Standard error holds at most the hint to the usage text: anything else
// (a sanitizer report, an uncaught exception) is a fault even when the exit
// status looks right.
void ExpectQuietStderr(const ToolRun& run) {
  std::string err = StripDiagnostics(run.err);
  // The database's own log lines ("vallow 2026/12/20 10:29:02 ERROR: ...")
  // say why an open failed; they are no fault either.
  err =
      std::regex_replace(err, std::regex("(^|\n)vallow [0-9]{4}/[0-9]{2}/[0-9]{2} [^\n]*\n"), "$1");
  if (err.rfind("Run '", 0) == 0 && err.find("' for usage.\n") == err.size() - 13) err.clear();
  EXPECT_EQ(err, "");
}

// Checks each case; a failing run (status 1) must print exactly one line.
void RunCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(Join(c.args));
    ToolRun run = RunTool(c.args);
    EXPECT_EQ(run.status, c.want_status) << run.out;
    ExpectQuietStderr(run);
    for (const std::string& want : c.want_out) {
      EXPECT_NE(run.out.find(want), std::string::npos) << "missing: " << want << "\n" << run.out;
    }
    if (c.want_status == 1) {
      EXPECT_FALSE(run.out.empty());
      EXPECT_EQ(run.out.find('\n'), run.out.size() - 1) << run.out;
    }
  }
}

TEST(ToolCommandLine, RootHelpListsEveryCommand) {
  const std::vector<std::pair<std::string, std::string>> commands = {
      {"backup", "Backup Vallow database."},
      {"restore", "Restore Vallow database."},
      {"stream", "Stream DB into another DB with different options"},
      {"flatten", "Flatten the LSM tree."},
      {"info", "Health info about Vallow database."},
      {"rotate", "Rotate encryption key."},
      {"benchmark", "Benchmark Vallow database."},
      {"bank", "Run bank test on Vallow."},
      {"help", ""},
  };
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{}, {"--help"}, {"help"}, {"--dir", "/nonexistent"}}) {
    SCOPED_TRACE(Join(args));
    ToolRun run = RunTool(args);
    EXPECT_EQ(run.status, 0);
    ExpectQuietStderr(run);
    EXPECT_EQ(run.out.rfind("Tools to manage Vallow database.\n", 0), 0u) << run.out;
    for (const auto& [name, help] : commands) {
      // Listed as "  <name> <padding><short help>".
      size_t at = run.out.find("\n  " + name + " ");
      ASSERT_NE(at, std::string::npos) << name << "\n" << run.out;
      size_t eol = run.out.find('\n', at + 1);
      EXPECT_NE(run.out.substr(at, eol - at).find(help), std::string::npos) << name;
    }
    EXPECT_NE(run.out.find("--dir string"), std::string::npos);
    EXPECT_NE(run.out.find("--vlog-dir string"), std::string::npos);
  }
}

TEST(ToolCommandLine, DirIsRequiredExceptForHelp) {
  // The whole output of a missing --dir is the one error line.
  ToolRun run = RunTool({"info"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "--dir not specified\n");

  RunCases({
      {{"backup", "--vlog-dir", "/tmp"}, 1, {"--dir not specified"}},
      {{"bank", "test", "-a", "5"}, 1, {"--dir not specified"}},
      {{"benchmark", "picktable"}, 1, {"--dir not specified"}},
      {{"help", "info"},
       0,
       {"prints information about the vallow key-value store", "--show-tables"}},
      {{"help", "benchmark", "read"}, 0, {"vallow benchmark read [flags]", "--goroutines"}},
      {{"info", "--help"}, 0, {"vallow info [flags]"}},
      {{"bank", "disect", "-h"}, 0, {"vallow bank disect [flags]"}},
      // Groups alone print their help, with or without --dir.
      {{"benchmark"}, 0, {"write ", "read ", "picktable "}},
      {{"bank", "--dir", "/tmp"}, 0, {"test ", "disect "}},
  });
}

TEST(ToolCommandLine, GroupsListTheirSubcommands) {
  RunCases({
      {{"benchmark"},
       0,
       {"This command will benchmark Vallow for different usecases.", "vallow benchmark [command]",
        "picktable Benchmark pick tables.",
        "read      Read data from Vallow randomly to benchmark read speed.",
        "write     Writes random data to Vallow to benchmark write speed."}},
      {{"bank"},
       0,
       {"vallow bank [command]", "disect Disect the bank output.",
        "test   Execute bank test on Vallow.", "-a, --accounts int"}},
  });
}

TEST(ToolCommandLine, EveryCommandRunsItsActionAfterTheDirCheck) {
  // Directories nothing else uses: a command that got past its checks by
  // mistake must not find or leave a database in a shared place.
  TempDir tmp;
  const std::string a = tmp.Path("a");
  const std::string b = tmp.Path("b");
  // Until the engine is built each action reports that it is not available;
  // reaching it shows the parse and the pre-run check passed.
  const std::vector<std::vector<std::string>> commands = {
      {"backup"},
      {"restore"},
      {"stream"},
      // `flatten` is built: a bad compression flag stops it before it opens
      // (and would create) a database.
      {"flatten", "--compression", "3"},
      {"info"},
      // (A key file that is not there: the action stops before it could
      // write a registry into whatever the directory holds.)
      {"rotate", "-o", "/nonexistent/key"},
      {"benchmark", "write"},
      {"benchmark", "read"},
      {"benchmark", "picktable"},
      // The bank commands are built: an account count they refuse stops
      // them before they open a database.
      {"bank", "test", "-a", "0"},
      {"bank", "disect", "-a", "0"},
  };
  for (const std::vector<std::string>& command : commands) {
    std::string path;
    for (const std::string& w : command) path += (path.empty() ? "" : " ") + w;
    // Built commands stop at a missing file before they open anything:
    // `info` at the manifest of the (empty) directory, `backup` at its key
    // file, `restore` at its backup file.
    std::vector<std::string> extra;
    std::string want = path + " is not available yet";
    if (path == "info") want = "open " + a + "/MANIFEST";
    if (path == "stream") want = "cannot open DB at " + a;
    if (command[0] == "rotate") want = "while reading the encryption key file /nonexistent/key";
    if (path == "flatten --compression 3") want = "compression value must be one of 0 (disabled)";
    if (command[0] == "bank") want = "--accounts must be at least";
    if (path == "backup") {
      extra = {"--enc-key-file", "/nonexistent/key"};
      want = "while reading the encryption key file";
    }
    if (path == "restore") {
      extra = {"-f", "/nonexistent/x.bak"};
      want = "open /nonexistent/x.bak";
    }
    std::vector<std::string> after = command;
    after.insert(after.end(), {"--dir", a});
    after.insert(after.end(), extra.begin(), extra.end());
    std::vector<std::string> before = {"--dir=" + a, "--vlog-dir", b};
    before.insert(before.end(), command.begin(), command.end());
    before.insert(before.end(), extra.begin(), extra.end());
    // The benchmarks refuse a flag value before they open anything.
    const std::vector<std::pair<std::string, std::vector<std::string>>> refused = {
        {"benchmark write", {"-k", "0"}},
        {"benchmark read", {"-g", "0"}},
        {"benchmark picktable", {"--sample-size", "-1"}},
    };
    for (const auto& [cmd, flags] : refused) {
      if (path != cmd) continue;
      after.insert(after.end(), flags.begin(), flags.end());
      before.insert(before.end(), flags.begin(), flags.end());
      want = flags[0];
    }
    RunCases({{after, 1, {want}}, {before, 1, {want}}});
    EXPECT_NE(access(a.c_str(), F_OK), 0) << path << " created " << a;
    EXPECT_NE(access(b.c_str(), F_OK), 0) << path << " created " << b;
  }
}

TEST(ToolCommandLine, BadInputFailsWithAMessage) {
  RunCases({
      {{"nosuch"}, 1, {"unknown command \"nosuch\""}},
      {{"benchmark", "nosuch"}, 1, {"unknown command \"nosuch\" for \"vallow benchmark\""}},
      {{"info", "--nosuch"}, 1, {"unknown flag: --nosuch"}},
      {{"--nosuch", "info"}, 1, {"unknown flag: --nosuch"}},
      {{"info", "-x", "--dir", "/tmp"}, 1, {"unknown flag: -x"}},
      {{"info", "stray", "--dir", "/tmp"}, 1, {"stray"}},
      // A second command name is not run as a second command.
      {{"info", "backup", "--dir", "/tmp"}, 1, {"backup"}},
      {{"help", "nosuch"}, 1, {"nosuch"}},
      {{"--", "info", "--dir", "/tmp"}, 1, {"info"}},
      // Values that do not parse, and values out of the flag's range.
      {{"backup", "-n", "abc", "--dir", "/tmp"}, 1, {"invalid argument \"abc\"", "num-versions"}},
      {{"backup", "-n", "9223372036854775808", "--dir", "/tmp"}, 1, {"out of range"}},
      {{"restore", "-w", "12x", "--dir", "/tmp"}, 1, {"invalid argument \"12x\""}},
      {{"stream", "--compression", "-1", "--dir", "/tmp"}, 1, {"--compression"}},
      {{"stream", "--compression", "4294967296", "--dir", "/tmp"}, 1, {"out of range"}},
      {{"info", "--external-magic", "65536", "--dir", "/tmp"}, 1, {"out of range"}},
      // One sign only: "+-5" is not -5.
      {{"backup", "-n", "+-5", "--dir", "/tmp"}, 1, {"invalid argument \"+-5\""}},
      {{"benchmark", "write", "-m", "+-1", "--dir", "/tmp"}, 1, {"invalid argument \"+-1\""}},
      {{"benchmark", "write", "-m", "ten", "--dir", "/tmp"}, 1, {"keys-mil"}},
      {{"info", "--read-only=maybe", "--dir", "/tmp"}, 1, {"read-only"}},
      {{"backup", "--backup-file"}, 1, {"backup-file"}},
      {{"--dir"}, 1, {"dir"}},
      {{""}, 1, {"unknown command"}},
  });
}

TEST(ToolCommandLine, FlagValuesInEveryForm) {
  const std::string na = "is not available yet";
  RunCases({
      // A missing key file stops `backup` before it opens anything.
      {{"backup", "--dir", "/tmp", "-n", "-1", "-f", "x.bak", "--enc-key-file", "/nonexistent/k"},
       1,
       {"encryption key file"}},
      {{"backup", "--dir", "/tmp", "--num-versions=+7", "--backup-file=x",
        "--enc-key-file=/nonexistent/k"},
       1,
       {"encryption key file"}},
      {{"info", "--dir", "/tmp", "--read-only=false", "--show-meta=0", "-s"}, 1, {"/tmp/MANIFEST"}},
      {{"info", "--dir", "/tmp", "-sl", "00ff"}, 1, {"/tmp/MANIFEST"}},
      {{"stream", "--dir", "/tmp", "-f", "out.bak", "--compression", "3"},
       1,
       {"compression value must be one of 0 (disabled), 1 (Snappy), or 2 (ZSTD)"}},
      {{"stream", "--dir", "/tmp", "-f", "out.bak", "--compression", "2"},
       1,
       {"cannot open DB at /tmp"}},
      // The write benchmark's flags parse; a key size of 0 then stops it
      // before it opens anything.
      {{"benchmark", "write", "--dir", "/tmp", "--sync", "--sync=false", "-m", "0.000004", "-k",
        "0"},
       1,
       {"--key-size"}},
      {{"benchmark", "write", "--dir", "/tmp", "--vlog-maxe", "4294967295", "-k", "0"},
       1,
       {"--key-size"}},
      // The bank's shared flag before or after the subcommand.
      {{"bank", "-a", "1", "test", "--dir", "/tmp"}, 1, {"--accounts must be at least 2"}},
      {{"bank", "disect", "--accounts", "0", "--dir", "/tmp"},
       1,
       {"--accounts must be at least 1"}},
  });
}

TEST(ToolCommandLine, DurationFlags) {
  const std::string na = "is not available yet";
  std::vector<Case> cases;
  for (const char* good : {"1h30m", "1.5h", ".5s", "300ms", "-5s", "0", "2h45m10.5s", "1us",
                           "1\u00b5s", "10ns", "-4611686018427387904ns4611686018427387904ns"}) {
    // One account is refused after the flags parse, before anything runs.
    cases.push_back({{"bank", "test", "--dir", "/tmp", "-a", "1", "-d", good},
                     1,
                     {"--accounts must be at least 2"}});
  }
  cases.push_back({{"benchmark", "write", "--dir", "/tmp", "--gc-every", "1m", "--dropall=10s",
                    "--drop-prefix", "0s", "--entry-ttl", "1h", "-k", "0"},
                   1,
                   {"--key-size"}});
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"abc", "time: invalid duration \"abc\""},
      {"10", "time: missing unit in duration \"10\""},
      {"10x", "time: unknown unit \"x\" in duration \"10x\""},
      {"", "duration"},
      {".s", "time: invalid duration"},
      {"9999999999h", "time: invalid duration"},
      // Each part fits, their sum does not: 2^63 + 2^63 must not wrap to 0.
      {"9223372036854775808ns9223372036854775808ns", "time: invalid duration"},
      {"4611686018427387904ns4611686018427387904ns", "time: invalid duration"},
  };
  for (const auto& [text, message] : bad) {
    cases.push_back({{"bank", "test", "--dir", "/tmp", "--duration=" + text}, 1, {message}});
  }
  // The read benchmark words its own duration error.
  cases.push_back({{"benchmark", "read", "--dir", "/tmp", "-d", "abc"},
                   1,
                   {"unable to parse duration", "time: invalid duration \"abc\""}});
  cases.push_back({{"benchmark", "write", "--dir", "/tmp", "-g", "5"}, 1, {"gc-every"}});
  RunCases(cases);
}

// Output that cannot be written is a failure, reported on standard error:
// a help text or report lost to a full disk must not look like success.
TEST(ToolCommandLine, UnwritableStandardOutputFails) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--help"}, {"backup", "--help"}, {"benchmark"}}) {
    SCOPED_TRACE(Join(args));
    ToolRun run = RunTool(args, "/dev/full");
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("standard output"), std::string::npos) << run.err;
  }
}

TEST(ToolCommandLine, CommandHelpShowsFlagsAndDefaults) {
  RunCases({
      {{"backup", "--help"},
       0,
       {"Backup Vallow database to a file in a version-agnostic manner.\n\n"
        "Iterates over each key-value pair, encodes it along with its metadata and\n",
        "vallow backup [flags]", "-f, --backup-file string",
        "File to backup to (default \"vallow.bak\")\n",
        // Zero defaults are not shown.
        "-n, --num-versions int", "A value <= 0 means keep all versions.\n",
        "Global Flags:", "Directory where the LSM tree files are located. (required)\n"}},
      {{"restore", "-h"},
       0,
       {"Restore creates a new database", "-w, --max-pending-writes int",
        "while restore (default 256)\n", "File to restore from (default \"vallow.bak\")"}},
      {{"stream", "--help"},
       0,
       {"\nThis command streams the contents of this DB", "  -f string ", "-o, --out string",
        "--read_only ", "read-only mode (default true)\n", "--compression uint32",
        "2 for ZSTD. (default 1)\n", "-e, --encryption-key-file string", "--num_versions int"}},
      {{"flatten", "--help"},
       0,
       {"compact all the LSM tables into one level.", "-w, --num-workers int",
        "faster compactions. (default 1)\n", "      --encryption-key-file string"}},
      {{"info", "--help"},
       0,
       {"to the Orvane team.", "-s, --show-tables", "-l, --lookup string",
        "SST. (default \"none\")\n", "--external-magic uint16",
        "Output item meta data as well (default true)\n", "--show-key option\n",
        "--enc-key-file string", "$VALLOW_ENC_KEY"}},
      {{"rotate", "--help"},
       0,
       {"Rotate will rotate the old key with new encryption key.", "-o, --old-key-path string",
        "-n, --new-key-path string"}},
      {{"benchmark", "write", "--help"},
       0,
       {"This command writes random data to Vallow", "-m, --keys-mil float",
        "in millions (default 10)\n", "-r, --gc-ratio float", "GC discard ratio. (default 0.5)\n",
        "--vlog-maxe uint32", "(default 1000000)\n", "-g, --gc-every duration",
        "-f, --force-compact", "--conficts", "Size of key (default 32)\n"}},
      {{"benchmark", "read", "--help"},
       0,
       {"using multiple go routines.", "-d, --duration duration",
        "How long to run the benchmark. (default 1m0s)\n", "-g, --goroutines int",
        "for reading. (default 16)\n", "--block-cache int"}},
      {{"benchmark", "picktable", "--help"},
       0,
       {"simulates pickTables used in iterators.", "--cpuprofile string",
        "used for lookup. (default 1000000)\n"}},
      {{"bank", "test", "--help"},
       0,
       {"-d, --duration duration", "How long to run the test. (default 3m0s)\n", "-c, --conc int",
        "-w, --check_subscriber", "-s, --check_stream", "-a, --accounts int",
        "Number of accounts in the bank. (default 10000)\n"}},
      {{"bank", "disect", "--help"},
       0,
       {"\nDisect the bank output VallowDB to find the first transaction which causes\n"
        "failure of the total invariant.\n",
        "-p, --previous int", "versions to retrieve. (default 12)\n",
        "      --decryption-key string", "-a, --accounts int"}},
  });
}

}  // namespace
